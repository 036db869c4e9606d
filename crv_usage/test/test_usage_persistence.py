"""crv_usage: the statistics file across clean restarts, crashes and bad
files."""

import datetime
import os
import struct

import pytest

from usagetest import counts, make_roles, run_as, usage_server

MAGIC = 0x30330509
VERSION = 1700
ENTRY = struct.Struct("=4I6q5q5qBxxxxxxx")  # key, grants + 5 counters, 5 resets, 5 times, spinlock
assert ENTRY.size == 152
KIND_RELATION = 42
KIND_FUNCTION = 19
STAT_FILE = os.path.join("pg_stat", "crv_usage.stat")
PG_EPOCH = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc)


def stat_path(server):
    return os.path.join(server.datadir, STAT_FILE)


def read_stat_file(server):
    with open(stat_path(server), "rb") as f:
        data = f.read()
    magic, version, n = struct.unpack_from("=IIi", data, 0)
    entries = [ENTRY.unpack_from(data, 12 + i * ENTRY.size) for i in range(n)]
    (last_reset,) = struct.unpack_from("=q", data, 12 + n * ENTRY.size)
    assert len(data) == 12 + n * ENTRY.size + 8
    return magic, version, entries, last_reset


def stat_file(magic, version, entries, last_reset=0):
    return (
        struct.pack("=IIi", magic, version, len(entries))
        + b"".join(ENTRY.pack(*e) for e in entries)
        + struct.pack("=q", last_reset)
    )


def micros(ts):
    delta = ts - PG_EPOCH
    return (delta.days * 86400 + delta.seconds) * 1_000_000 + delta.microseconds


@pytest.fixture
def db(pg_factory):
    server = usage_server(pg_factory)
    make_roles(server, "alice")
    server.sql("create table t(i int)")
    server.sql("create function f() returns int language plpgsql as 'begin return 1; end'")
    server.sql("grant all on t to alice")
    return server


def oids(server):
    return server.sql(
        "select 'alice'::regrole::oid, "
        "(select oid from pg_database where datname = current_database()), "
        "'t'::regclass::oid, 'f'::regproc::oid"
    )[0]


def test_clean_restart_keeps_counters_in_the_file_format(db):
    run_as(db, "alice", "select * from t", "select * from t")
    db.sql("select crv_usage_reset(false)")
    run_as(db, "alice", "select * from t", "select f()", "insert into t values (1)")
    before = (
        counts(db, "alice", "t"),
        counts(db, "alice", "t", full=True),
        counts(db, "alice", "f"),
    )
    assert before[0][:2] == (1, 1) and before[1][:2] == (3, 1)
    last_reset = db.sql1("select crv_usage_get_last_reset_time()")
    alice, dbid, t, f = oids(db)

    db.stop(mode="fast")
    magic, version, entries, saved_reset = read_stat_file(db)
    assert (magic, version) == (MAGIC, VERSION)
    assert saved_reset == micros(last_reset)
    by_key = {e[:4]: e for e in entries}
    t_entry = by_key[(alice, dbid, t, KIND_RELATION)]
    #             grants reads ins upd del trunc | reset: reads ins upd del trunc
    assert t_entry[4:15] == (0, 3, 1, 0, 0, 0, 2, 0, 0, 0, 0)
    assert t_entry[15] > 0 and t_entry[16] > 0 and t_entry[17:20] == (0, 0, 0)
    f_entry = by_key[(alice, dbid, f, KIND_FUNCTION)]
    assert f_entry[5] == 1 and f_entry[15] > 0

    db.start()
    assert not os.path.exists(stat_path(db)), "the file is read once"
    assert (
        counts(db, "alice", "t"),
        counts(db, "alice", "t", full=True),
        counts(db, "alice", "f"),
    ) == before
    assert db.sql1("select crv_usage_get_last_reset_time()") == last_reset


def crash(server):
    """SIGKILLs a backend and waits until the server has re-initialised."""
    start = server.log_size()
    server.kill_backend()
    server.wait_for_log("database system is ready to accept connections", start=start)
    server.wait_ready()


def test_crash_loses_the_counters(db):
    run_as(db, "alice", "select * from t")
    db.restart(mode="fast")
    assert counts(db, "alice", "t")[0] == 1
    run_as(db, "alice", "select * from t")
    crash(db)
    # Neither the counts since the restart nor those it restored come back.
    assert counts(db, "alice", "t", full=True) is None
    assert not os.path.exists(stat_path(db))
    # The server still counts and saves after the crash.
    run_as(db, "alice", "select * from t")
    db.restart(mode="fast")
    assert counts(db, "alice", "t")[0] == 1


def test_nothing_is_saved_with_save_off(db):
    run_as(db, "alice", "select * from t")
    db.set_conf(crv_usage__save=False)
    start = db.log_size()
    db.reload()
    db.wait_for_log('parameter "crv_usage.save" changed to "off"', start=start)
    db.stop(mode="fast")
    assert not os.path.exists(stat_path(db))
    db.start()
    assert counts(db, "alice", "t") is None


def test_dropped_database_takes_its_entries(db):
    db.sql("create database other")
    db.sql("create table t2(i int)", dbname="other")
    db.sql("grant select on t2 to alice", dbname="other")
    with db.connect(dbname="other", user="alice") as c:
        c.execute("select * from t2")
    other = db.sql1("select oid from pg_database where datname = 'other'")
    run_as(db, "alice", "select * from t")
    db.sql("drop database other")
    db.stop(mode="fast")
    _, _, entries, _ = read_stat_file(db)
    dbids = {e[1] for e in entries}
    assert dbids and other not in dbids


def good_file_bytes(db):
    """A file the server wrote itself, for the tests to spoil."""
    run_as(db, "alice", "select * from t", "select f()")
    db.stop(mode="fast")
    with open(stat_path(db), "rb") as f:
        return f.read()


@pytest.mark.parametrize(
    "spoil, message",
    [
        (lambda b: struct.pack("=I", MAGIC + 1) + b[4:], "ignoring invalid data in file"),
        (
            lambda b: b[:4] + struct.pack("=I", VERSION - 100) + b[8:],
            "ignoring invalid data in file",
        ),
        (lambda b: b[: 12 + ENTRY.size // 2], "could not read file"),
        (lambda b: b[:6], "could not read file"),
    ],
    ids=["magic", "version", "cut-in-an-entry", "cut-in-the-header"],
)
def test_a_bad_file_is_logged_and_deleted(db, spoil, message):
    data = good_file_bytes(db)
    with open(stat_path(db), "wb") as f:
        f.write(spoil(data))
    start = db.log_size()
    db.start()
    db.wait_for_log(message + ' "pg_stat/crv_usage.stat"', start=start)
    assert not os.path.exists(stat_path(db))
    assert counts(db, "alice", "t") is None


def test_more_records_than_the_limit(pg_factory):
    db = usage_server(pg_factory, **{"crv_usage.max": 100})
    dbid = db.sql1("select oid from pg_database where datname = current_database()")
    db.stop(mode="fast")
    records = [(10, dbid, 900000 + i, KIND_RELATION) + (0,) * 16 + (0,) for i in range(101)]
    with open(stat_path(db), "wb") as f:
        f.write(stat_file(MAGIC, VERSION, records))
    start = db.log_size()
    db.start()
    db.wait_for_log('too many stats records in file "pg_stat/crv_usage.stat"', start=start)
    assert not os.path.exists(stat_path(db))
