"""The router's information answers and the introspection functions that
decode them: routes, links and process channels of a waiting query as one
moment's snapshot, the exact bytes of an empty answer, the sections of the
combined answer, message statistics and their reset, an unknown request
kind (08P01: the asking channel is unlinked), and who may look: the
functions list other sessions' streams, so only roles with the privileges of
pg_read_all_stats get rows, and only the superuser resets the statistics.

The other node is a scripted peer on its transport port (test_weft_streams),
which leaves a "silent" request unanswered so that its route stays."""

import os
import re
import signal
import struct
import threading
import time

import psycopg
import pytest

from crvtest.threads import in_thread
from test_weft_flow import FloodingNode
from test_weft_streams import node_with_scripted_peer

ANSWER_FLAGS = 0x0183


@pytest.fixture(scope="module")
def inode(pg_module_factory):
    return node_with_scripted_peer(
        pg_module_factory,
        FloodingNode,
        setup=[
            "create role watcher login",
            "create role stats_watcher login in role pg_read_all_stats",
            "grant usage on schema quillet to watcher, stats_watcher",
        ],
    )


def answer(conn, kind):
    return bytes(conn.execute("select quillet_probe.weft_info_answer(%s)", (kind,)).fetchone()[0])


def test_an_empty_answer_is_its_36_bytes(inode):
    # First thing on the node: no route exists yet.
    with inode.connect() as conn:
        for kind in (0, 5):
            a = answer(conn, kind)
            magic, length, _, flags, _, channel = struct.unpack_from("<IIHHII", a)
            assert (magic, length, flags) == (0xBADC0DED, 36, ANSWER_FLAGS)
            assert channel != 0
            assert a[20:32] == bytes(12) and struct.unpack_from("<I", a, 32)[0] == 0
        with inode.connect() as other:
            assert other.execute("select count(*) from quillet.weft_routes()").fetchone()[0] == 0


def sections(payload):
    out, at = [], 0
    while len(payload) - at > 12:
        kind, length, rows = struct.unpack_from("<III", payload, at)
        out.append((kind, rows))
        at += 12 + length
    assert at == len(payload)
    return out


@pytest.fixture
def waiting(inode):
    """A session whose request the peer leaves unanswered: its route lives."""
    conn = inode.connect()
    conn.autocommit = True
    bk, pid = conn.execute("select quillet.get_backend_id(), pg_backend_pid()").fetchone()

    def wait():
        try:
            conn.execute("select * from quillet_probe.weft_remote_query(2, 'silent') as t(v text)")
        except psycopg.Error:
            pass  # the cancel at the end

    t = threading.Thread(target=wait, daemon=True)
    t.start()
    yield bk, pid
    with inode.connect() as c:
        c.execute("select pg_cancel_backend(%s)", (pid,))
    t.join(30)
    conn.close()


def wait_rows(conn, query, args=(), timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        rows = conn.execute(query, args).fetchall()
        if rows or time.monotonic() > deadline:
            return rows
        time.sleep(0.05)


def test_routes_links_and_channels_of_a_waiting_query(inode, waiting):
    bk, pid = waiting
    peer = inode.peer
    with inode.connect() as conn:
        routes = wait_rows(
            conn,
            "select route_hash, host(origin_ip), origin_port, cn_index,"
            " pending_bytes, pending_messages, cn_refs"
            " from quillet.weft_routes() where backend_id = %s",
            (bk,),
        )
        assert len(routes) == 1
        rhash, ip, port, cn_index, pbytes, pmsgs, refs = routes[0]
        assert (ip, port, cn_index, pbytes, pmsgs) == ("127.0.0.1", inode.wport, -1, 0, 0)
        assert len(refs) == 1
        link = conn.execute(
            "select link, host(reg_ip), reg_port, outgoing, state, blocked_by,"
            " blocks, route_hashes from quillet.weft_connects()"
            " where link = %s",
            (refs[0],),
        ).fetchone()
        assert link[1:] == ("127.0.0.1", peer.port, True, "connected", None, [], [rhash])
        channel = conn.execute(
            "select pid, attached, is_worker, blocked_by, route_hashes"
            " from quillet.weft_backends() where channel = %s",
            (bk,),
        ).fetchone()
        assert channel == (pid, True, False, None, [rhash])
        routing = conn.execute(
            "select bk_pid, bk_route_hashes, cn_link, cn_reg_port, cn_state"
            " from quillet.weft_routing() where route_hash = %s",
            (rhash,),
        ).fetchone()
        assert routing == (pid, [rhash], refs[0], peer.port, "connected")
        # One moment's state, decoded later; the routing kind is not in it.
        snap = conn.execute("select quillet.weft_rbc_snap()").fetchone()[0]
        assert (
            conn.execute(
                "select count(*) from quillet.weft_routes(%s) where route_hash = %s", (snap, rhash)
            ).fetchone()[0]
            == 1
        )
        assert (
            conn.execute(
                "select count(*) from quillet.weft_connects(%s) where link = %s", (snap, refs[0])
            ).fetchone()[0]
            == 1
        )
        assert (
            conn.execute(
                "select count(*) from quillet.weft_backends(%s) where channel = %s", (snap, bk)
            ).fetchone()[0]
            == 1
        )
        assert (
            conn.execute("select count(*) from quillet.weft_routing(%s)", (snap,)).fetchone()[0]
            == 0
        )
        # Not a snapshot: no section of the kind, no rows.
        assert (
            conn.execute("select count(*) from quillet.weft_routes('\\x0102'::bytea)").fetchone()[0]
            == 0
        )
    with inode.connect() as probe:
        a = answer(probe, 7)
        got = sections(a[36:])
        assert [k for k, _ in got] == [0, 2, 1]
        assert struct.unpack_from("<I", a, 32)[0] == sum(r for _, r in got)


def test_a_snapshot_that_lies_about_its_rows_is_refused(inode, waiting):
    with inode.connect() as conn:
        wait_rows(conn, "select 1 from quillet.weft_routes() where backend_id = %s", (waiting[0],))
        snap = bytes(conn.execute("select quillet.weft_rbc_snap()").fetchone()[0])
        # A section that claims a million rows, and one whose array count
        # claims more elements than it holds.
        kind, length, rows = struct.unpack_from("<III", snap, 0)
        lying_rows = struct.pack("<III", kind, length, 1000000) + snap[12:]
        lying_array = snap[: 12 + 34] + struct.pack(">I", 0x7FFFFFFF) + snap[12 + 38 :]
        for bad in (lying_rows, lying_array):
            with pytest.raises(psycopg.errors.ProtocolViolation):
                conn.execute("select count(*) from quillet.weft_routes(%s)", (bad,))


def test_statistics_count_messages_and_reset(inode):
    with inode.connect() as conn:
        before = conn.execute(
            "select router_pid, registered from quillet.weft_get_statinfo()"
        ).fetchone()
        conn.execute("select quillet.weft_statinfo_reset()")
        row = conn.execute(
            "select router_pid, registered, bytes_by_type, messages_by_type,"
            " largest_by_type, context_bytes > 0, top_context_bytes > 0,"
            " sort_count from quillet.weft_get_statinfo()"
        ).fetchone()
        assert row == (before[0], before[1], "{}", "{}", "{}", True, True, 0)
        pid = re.findall(r"weftroad started\.\.\. MyProcPid=(\d+)", inode.log_text())[-1]
        assert int(pid) == before[0]
    with inode.connect() as conn:
        assert conn.execute(
            "select * from quillet_probe.weft_remote_query(2, 'params', %s)" " as t(v text)",
            (["x"],),
        ).fetchall() == [("x",)]
    with inode.connect() as conn:
        counts = conn.execute(
            "select messages_by_type::json, largest_by_type::json"
            " from quillet.weft_get_statinfo()"
        ).fetchone()
        assert counts[0]["mt_spi"] == 1 and counts[0]["mt_tuples"] >= 1
        assert counts[1]["mt_spi"] > 34


def test_an_unknown_request_kind_unlinks_the_asking_channel(inode):
    with inode.connect() as conn:
        bk = conn.execute("select quillet.get_backend_id()").fetchone()[0]
        with pytest.raises(psycopg.Error):
            answer(conn, 99)
    assert f"unexpected weftinfo request 99 from bk {bk}" in inode.log_text()


def test_who_may_look(inode, waiting):
    with inode.connect() as conn:
        wait_rows(conn, "select 1 from quillet.weft_routes() where backend_id = %s", (waiting[0],))
    with inode.connect(user="watcher") as conn:
        for fn in (
            "weft_routes()",
            "weft_connects()",
            "weft_backends()",
            "weft_routing()",
            "weft_pending_jobs()",
            "weft_get_statinfo()",
        ):
            assert conn.execute(f"select count(*) from quillet.{fn}").fetchone()[0] == 0, fn
        assert conn.execute("select quillet.weft_rbc_snap()").fetchone()[0] is None
        assert conn.execute("select quillet.weft_get_state()").fetchone()[0] == "idle"
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            conn.execute("select quillet.weft_statinfo_reset()")
    with inode.connect(user="stats_watcher") as conn:
        assert (
            conn.execute(
                "select count(*) from quillet.weft_routes() where backend_id = %s", (waiting[0],)
            ).fetchone()[0]
            == 1
        )
        assert conn.execute("select count(*) from quillet.weft_get_statinfo()").fetchone()[0] == 1


def test_an_answer_longer_than_the_largest_message_arrives_whole(inode):
    # A thousand routes take about 42 kB to list, more than one message of
    # the network may hold here (32 kB): the router's own answer still
    # arrives whole.
    with inode.connect() as sender:
        sender.execute(
            "select quillet_probe.weft_send(%s, 64, 0) from generate_series(1, 1000)",
            (inode.peer.port,),
        )
        bk = sender.execute("select quillet.get_backend_id()").fetchone()[0]
        with inode.connect() as conn:
            count, distinct = wait_rows(
                conn,
                "select count(*), count(distinct channel) from quillet.weft_routes()"
                " where backend_id = %s having count(*) >= 1000",
                (bk,),
            )[0]
            assert (count, distinct) == (1000, 1000)
            routes = conn.execute(
                "select count(*) from quillet.weft_routing()" " where backend_id = %s", (bk,)
            ).fetchone()[0]
            assert routes == 1000


@pytest.mark.parametrize("attached", [False, True], ids=["new-session", "attached-session"])
@pytest.mark.parametrize("ending", ["statement_timeout", "cancel"])
def test_a_stopped_router_does_not_hold_a_session_for_ever(inode, ending, attached):
    # A request (a new session's first, or a later one) meets a router that
    # does not answer (stopped here): its wait ends like any other
    # statement's, and once the router goes on the session asks again.
    pid = int(re.findall(r"weftroad started\.\.\. MyProcPid=(\d+)", inode.log_text())[-1])
    with inode.connect() as conn:
        if attached:
            conn.execute("select count(*) from quillet.weft_connects()")
        os.kill(pid, signal.SIGSTOP)
        try:
            if ending == "statement_timeout":
                conn.execute("set statement_timeout = '1s'")
            else:
                backend = conn.info.backend_pid
                threading.Timer(
                    1, lambda: inode.sql(f"select pg_cancel_backend({backend})")
                ).start()
            t, box = in_thread(lambda: conn.execute("select count(*) from quillet.weft_connects()"))
            t.join(15)
            ended = not t.is_alive()
            os.kill(pid, signal.SIGCONT)
            t.join(30)
            assert ended, "the session waited past its end"
            assert box["error"].diag.sqlstate == "57014"
            conn.execute("set statement_timeout = 0")
            assert (
                conn.execute(
                    "select count(*) from quillet.weft_get_statinfo()" " where router_pid = %s",
                    (pid,),
                ).fetchone()[0]
                == 1
            )
        finally:
            os.kill(pid, signal.SIGCONT)
