"""Start-up of ramtab: preloading, its settings, and the size of the shared
segment that it makes from them."""

import psycopg
import pytest
from crvtest import ServerError

from conftest import make_ramtab_server

# Every SQL entry point of the extension, with arguments.
ENTRY_POINTS = [
    "select ramtab_page_stats()",
    "select ramtab_fsm_test(10)",
    "select set_breakpoint(1, 1)",
    "select set_breakpoint(1, 1, 2)",
    "select reset_breakpoint(1)",
    "select * from breakpoint_slots()",
    "select wait_for_breakpoint(1)",
    "select ramtab_fdw_structure(0)",
    "select ramtab_fdw_descr_structure()",
    "create foreign table t (k int not null) server ramtab options (indices 'unique (k)')",
]


@pytest.fixture(scope="module")
def unloaded(pg_module_factory):
    server = pg_module_factory.create("unloaded")
    server.sql("create extension ramtab")
    return server


@pytest.mark.parametrize("query", ENTRY_POINTS)
def test_without_preloading_every_entry_point_refuses(unloaded, query):
    with pytest.raises(
        psycopg.errors.ObjectNotInPrerequisiteState,
        match="ramtab must be loaded via shared_preload_libraries",
    ):
        unloaded.sql(query)


def test_without_preloading_no_settings_are_defined(unloaded):
    # Loading the library on demand defines nothing and reserves nothing.
    with unloaded.connect() as c:
        c.execute("load 'ramtab'")
        with pytest.raises(psycopg.errors.UndefinedObject):
            c.execute("show ramtab.shared_pool_size")
        c.execute("set ramtab.anything = 1")  # no reserved prefix either
    assert (
        unloaded.sql1("select count(*) from pg_shmem_allocations " "where name = 'ramtab_engine'")
        == 0
    )


def test_settings_defaults_and_units(pg_factory):
    server = pg_factory.create(preload=["ramtab"])
    rows = server.sql(
        "select name, setting, unit, min_val, max_val, context, short_desc "
        "from pg_settings where name like 'ramtab.%' order by name"
    )
    assert rows == [
        ("ramtab.debug_slot_number", "0", None, "0", "16", "superuser", "Number of debug slot."),
        (
            "ramtab.shared_pool_size",
            "1024",
            "8kB",
            "128",
            "2147483647",
            "postmaster",
            "Size of ramtab engine shared pool size.",
        ),
        (
            "ramtab.undo_size",
            "128",
            "8kB",
            "128",
            "2147483647",
            "postmaster",
            "Size of ramtab engine undo log size.",
        ),
    ]


def fsm_bytes(pages):
    leaves = -(-pages // 32)
    leaves = -(-leaves // 16) * 16
    counters, n = 0, leaves
    if leaves > 16:
        while True:
            counters = (counters + 1) * 16
            t = n + 15
            n = t // 16
            if t <= 271:
                break
    return -(-4 * (leaves + counters) // 128) * 128


def expected_segment_size(pool_blocks, undo_blocks, entries):
    pool = pool_blocks * 8192
    undo = undo_blocks * 8192
    txn = -(-entries * 3112 // 128) * 128
    return fsm_bytes(pool // 1024) + txn + pool + 128 + undo + 28 + 16 * 196


# Process counts fixed so that the transaction array's length is known:
# max_prepared_transactions + backends (connections, autovacuum workers,
# the autovacuum launcher and the slot-sync worker, background workers, WAL
# senders) + 7.
PROCESSES = {
    "max_connections": 20,
    "autovacuum_max_workers": 3,
    "max_worker_processes": 8,
    "max_wal_senders": 5,
}


@pytest.mark.parametrize(
    "conf, pool_blocks, undo_blocks, prepared",
    [
        ({"ramtab.shared_pool_size": 128, "ramtab.undo_size": 128}, 128, 128, 0),
        # Sizes in memory units, and a pool that needs a second counter level.
        (
            {
                "ramtab.shared_pool_size": "9MB",
                "ramtab.undo_size": "2MB",
                "max_prepared_transactions": 4,
            },
            1152,
            256,
            4,
        ),
    ],
)
def test_segment_size_follows_the_settings(pg_factory, conf, pool_blocks, undo_blocks, prepared):
    server = pg_factory.create(preload=["ramtab"], conf={**PROCESSES, **conf})
    assert (
        server.sql1(
            "select setting::int from pg_settings " "where name = 'ramtab.shared_pool_size'"
        )
        == pool_blocks
    )
    backends = 20 + 3 + 2 + 8 + 5
    size = server.sql1("select size from pg_shmem_allocations where name = 'ramtab_engine'")
    assert size == expected_segment_size(pool_blocks, undo_blocks, prepared + backends + 7)

    server.sql("create extension ramtab")
    pages = pool_blocks * 8
    assert server.sql("select * from ramtab_page_stats()") == [(2, pages - 2, pages)]


@pytest.mark.parametrize(
    "name, value, default",
    [
        ("ramtab.shared_pool_size", 127, 1024),
        ("ramtab.undo_size", 100, 128),
    ],
)
def test_sizes_below_the_minimum_are_refused(pg_factory, name, value, default):
    # The server's setting machinery refuses the file's value with a warning
    # and keeps the default.
    server = pg_factory.create(preload=["ramtab"], conf={name: value})
    assert f'{value} 8kB is outside the valid range for parameter "{name}"' in server.log_text()
    assert server.sql1("select setting::int from pg_settings where name = %s", (name,)) == default


def test_pool_beyond_32_bit_page_numbers_stops_the_server(pg_factory):
    # Page numbers are 32-bit: 2^32 pages and more would wrap around and hand
    # out pages twice.  The check comes before any memory is asked for.
    server = pg_factory.create(
        preload=["ramtab"], start=False, conf={"ramtab.shared_pool_size": 2**29}
    )
    with pytest.raises(ServerError):
        server.start()
    assert "ramtab.shared_pool_size is too large" in server.log_text()


def test_unknown_setting_under_the_prefix_is_refused(pg_factory):
    server = pg_factory.create(preload=["ramtab"], conf={"ramtab.shared_pool_size": 128})
    with pytest.raises(psycopg.errors.InvalidName) as err:
        server.sql("set ramtab.no_such_setting = 1")
    assert err.value.diag.message_detail == '"ramtab" is a reserved prefix.'


def test_debug_slot_number_is_per_session_and_superuser_only(ramtab_db):
    with ramtab_db.connect() as a, ramtab_db.connect() as b:
        a.execute("set ramtab.debug_slot_number = 16")
        assert a.execute("show ramtab.debug_slot_number").fetchone()[0] == "16"
        assert b.execute("show ramtab.debug_slot_number").fetchone()[0] == "0"
        for bad in (-1, 17):
            with pytest.raises(psycopg.errors.InvalidParameterValue):
                a.execute("set ramtab.debug_slot_number = %s" % bad)

    ramtab_db.sql("create role plain_user login")
    with ramtab_db.connect(user="plain_user") as c:
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            c.execute("set ramtab.debug_slot_number = 1")


def test_crash_restart_makes_a_new_segment(pg_factory):
    server = make_ramtab_server(pg_factory)
    server.kill_backend()
    server.wait_ready()
    assert server.sql("select * from ramtab_page_stats()") == [(2, 1022, 1024)]


def test_plain_transactions_are_unaffected(pg_factory):
    # The engine's transaction callback runs at every commit, abort and
    # prepare; a transaction that never touched an in-memory table must go
    # through all of them untouched, two-phase commit included.
    server = make_ramtab_server(pg_factory, conf={"max_prepared_transactions": 2})
    server.sql("create table t(x int)")
    with server.connect(autocommit=False) as c:
        c.execute("insert into t values (1)")
        c.execute("savepoint a")
        c.execute("insert into t values (2)")
        c.execute("rollback to savepoint a")
        c.commit()
        c.execute("insert into t values (3)")
        c.rollback()
        c.execute("insert into t values (4)")
        c.execute("prepare transaction 'p1'")
        c.commit()
    server.sql("commit prepared 'p1'")
    assert server.sql("select x from t order by x") == [(1,), (4,)]
