"""Module, action and client information: published by one session, read by
itself and by the others."""

import threading

import psycopg
import pytest

from crvtest import wait_until

from conftest import make_server


def own_fields(conn):
    module, action = conn.execute("select module, action from read_module()").fetchone()
    (client_info,) = conn.execute("select client_info from read_client_info()").fetchone()
    return module, action, client_info


def session_row(conn, pid):
    return conn.execute(
        "select pid, database_name, module, action, client_info"
        " from read_v_session() where pid = %s",
        (pid,),
    ).fetchall()


# Calls made in order in one session, and the (module, action, client
# information) it publishes afterwards.
@pytest.mark.parametrize(
    "calls, expected",
    [
        (["select set_module('billing', 'close month')"], ("billing", "close month", None)),
        # A NULL argument is written as an empty text, and empty reads as NULL.
        (["select set_module('billing', null)"], ("billing", None, None)),
        (
            ["select set_module('billing', 'x')", "select set_module(null, null)"],
            (None, None, None),
        ),
        (["select set_module('billing', 'x')", "select set_module('', '')"], (None, None, None)),
        (
            ["select set_module('billing', 'x')", "select set_action('post')"],
            ("billing", "post", None),
        ),
        (["select set_module('billing', 'x')", "select set_action(null)"], ("billing", None, None)),
        (["select set_client_info('host 7')"], (None, None, "host 7")),
        (["select set_client_info('host 7')", "select set_module('m', 'a')"], ("m", "a", "host 7")),
        (["select set_client_info('host 7')", "select set_client_info(null)"], (None, None, None)),
    ],
    ids=[
        "module+action",
        "null action",
        "nulls clear",
        "empties clear",
        "action only",
        "action null",
        "client info",
        "independent fields",
        "client info cleared",
    ],
)
def test_fields_read_back_by_the_session_and_by_another(server, calls, expected):
    with server.connect() as writer, server.connect() as reader:
        pid = writer.info.backend_pid
        for call in calls:
            assert writer.execute(call).fetchone() == (None,)
        assert own_fields(writer) == expected
        assert session_row(reader, pid) == [(pid, "postgres", *expected)]


def test_a_session_appears_at_its_first_call_and_leaves_at_exit(server):
    with server.connect() as reader:
        with server.connect() as writer:
            pid = writer.info.backend_pid
            assert session_row(reader, pid) == []
            # Reading the own record sets it up too.
            assert own_fields(writer) == (None, None, None)
            assert session_row(reader, pid) == [(pid, "postgres", None, None, None)]
            writer.execute("select set_module('m', 'a')")
        wait_until(
            lambda: session_row(reader, pid) == [], what="the row to go when its session exits"
        )


def test_database_name_is_the_sessions_database(server):
    server.sql("create database sales")
    server.sql("create extension crv_application_info", dbname="sales")
    with server.connect(dbname="sales") as writer, server.connect() as reader:
        writer.execute("select set_module('m', null)")
        pid = writer.info.backend_pid
        assert session_row(reader, pid) == [(pid, "sales", "m", None, None)]


# Fields keep their first 64 bytes; a multibyte character that would cross the
# limit is left out whole, so what is kept is still valid UTF-8.
@pytest.mark.parametrize(
    "value, kept",
    [
        ("x" * 64, "x" * 64),
        ("x" * 100, "x" * 64),
        ("é" * 40, "é" * 32),
        ("a" + "é" * 40, "a" + "é" * 31),
        ("€" * 30, "€" * 21),
        ("ab" + "😀" * 20, "ab" + "😀" * 15),
    ],
    ids=["64 ascii", "100 ascii", "2-byte", "2-byte shifted", "3-byte", "4-byte shifted"],
)
def test_texts_are_cut_at_64_bytes_on_a_character_boundary(server, value, kept):
    with server.connect() as conn:
        conn.execute("select set_module(%s, %s)", (value, value))
        conn.execute("select set_client_info(%s)", (value,))
        assert own_fields(conn) == (kept, kept, kept)
        assert len(kept.encode()) <= 64
        stored = conn.execute(
            "select convert_to(client_info, 'UTF8') from read_v_session()"
            " where pid = pg_backend_pid()"
        ).fetchone()[0]
        assert bytes(stored) == kept.encode()


def test_readers_never_see_a_half_written_record(server):
    """One session rewrites its module and action as fast as it can, with
    lengths that change every time; another reads them all along and must
    always see a pair written together."""
    with server.connect() as writer, server.connect() as reader:
        pid = writer.info.backend_pid
        writer.execute("select set_module('m0', 'a0')")
        failure = []

        def write():
            try:
                writer.execute(
                    "select set_module('m' || i || repeat('x', i % 60),"
                    " 'a' || i || repeat('x', i % 60))"
                    " from generate_series(1, 300000) i"
                )
            except Exception as exc:  # reported by the main thread
                failure.append(exc)

        thread = threading.Thread(target=write)
        thread.start()
        reads = 0
        while thread.is_alive():
            for module, action in reader.execute(
                "select module, action from read_v_session() where pid = %s", (pid,)
            ):
                assert module[1:] == action[1:], (module, action)
                reads += 1
        thread.join()
        assert not failure, failure
        assert reads > 0
        assert session_row(reader, pid)[0][2].startswith("m300000")


def test_loading_outside_shared_preload_libraries_is_refused(pg):
    with pytest.raises(psycopg.errors.ObjectNotInPrerequisiteState) as err:
        pg.sql("create extension crv_application_info")
    assert (
        err.value.diag.message_primary
        == "crv_application_info module could be loaded only on startup."
    )
    assert (
        err.value.diag.message_detail
        == "Add 'crv_application_info' to the shared_preload_libraries list."
    )


def test_shared_memory_is_rebuilt_after_a_crash(pg_factory):
    """A backend killed hard makes the postmaster rebuild shared memory:
    the tables start empty again and work as before."""
    server = make_server(pg_factory)
    with server.connect() as conn:
        conn.execute("select set_module('before', 'crash')")
        conn.execute(
            "select * from set_session_longops(null, null, 'before', 0, 0, 0, 1," " null, null)"
        )
    server.kill_backend()
    server.wait_ready()
    with server.connect() as conn:
        assert conn.execute("select count(*) from read_v_session()").fetchone() == (0,)
        assert conn.execute("select count(*) from read_v_session_longops()").fetchone() == (0,)
        conn.execute("select set_module('after', null)")
        assert own_fields(conn) == ("after", None, None)
        assert (
            conn.execute(
                "select * from set_session_longops(null, null, 'after', 0, 0, 0," " 1, null, null)"
            ).fetchone()[0]
            == 0
        )
