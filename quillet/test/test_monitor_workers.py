"""The monitor workers of one node: the three run under their names, pick
up interval changes at reload, and the resolver leaves alone every prepared
transaction whose coordinator cannot give an outcome."""

import threading

import pytest

from crvtest.quillet_cluster import quillet_server
from crvtest import wait_until

WORKERS = ["CSN trimmer", "deadlock detector", "prepared xacts resolver"]


@pytest.fixture(scope="module")
def node(pg_module_factory):
    """Group 1 alone, with room for prepared transactions."""
    server = quillet_server(
        pg_module_factory, conf={"quillet.rgid": 1, "max_prepared_transactions": 5}
    )
    server.sql("create extension quillet cascade")
    server.sql("insert into quillet.repgroups values (1, null)")
    return server


def test_three_workers_run(node):
    wait_until(
        lambda: sorted(
            r[0]
            for r in node.sql(
                "select backend_type from pg_stat_activity where backend_type = any(%s)", (WORKERS,)
            )
        )
        == WORKERS,
        timeout=60,
        what="the monitor workers",
    )


@pytest.fixture
def parts(node):
    gids = {
        "own": "pgfdw:1:1:1:5:1:1:1/1:",  # names this group as coordinator
        "unknown": "pgfdw:1:7:1:5:1:1:1/1:",  # a group that does not exist
        "foreign": "not from pgfdw",
    }  # not a distributed part at all
    node.sql("create table if not exists pt (k int)")
    for gid in gids.values():
        with node.connect(autocommit=True) as c:
            c.execute("begin")
            c.execute("insert into pt values (1)")
            c.execute(f"prepare transaction '{gid}'")
    yield gids
    for gid in gids.values():
        node.sql(f"rollback prepared '{gid}'")
    alter_system(
        node, "reset quillet.monitor_dxact_interval", "reset quillet.monitor_dxact_timeout"
    )


def alter_system(node, *settings):
    """ALTER SYSTEM is a statement the router keeps for sessions that change
    the configuration by hand."""
    with node.connect(autocommit=True) as c:
        c.execute("set quillet.sync_schema = off")
        for setting in settings:
            c.execute(f"alter system {setting}")
        c.execute("select pg_reload_conf()")


def test_resolver_decides_nothing_without_an_outcome(node, parts):
    mark = node.log_size()
    alter_system(
        node, "set quillet.monitor_dxact_interval = 1", "set quillet.monitor_dxact_timeout = 1"
    )
    wait_until(
        lambda: all(
            text in node.log_text()[mark:]
            for text in (
                f'wrong prepared transaction with local coordinator: "{parts["own"]}"',
                "replication group with id 7 not found",
            )
        ),
        timeout=60,
        what="both warnings",
    )
    # A second round of warnings: the worker survived the first.
    log = node.log_text()[mark:]
    wait_until(
        lambda: node.log_text()[mark:].count("replication group with id 7 not found")
        > log.count("replication group with id 7 not found"),
        timeout=60,
        what="another tick",
    )
    assert sorted(r[0] for r in node.sql("select gid from pg_prepared_xacts")) == sorted(
        parts.values()
    )


@pytest.mark.parametrize("worker", WORKERS)
def test_terminated_worker_comes_back(node, worker):
    """pg_terminate_backend of a monitor worker: the postmaster starts it
    again, the routine must not stop until the server restarts."""

    def pid_of():
        return node.sql1("select pid from pg_stat_activity where backend_type = %s", (worker,))

    wait_until(lambda: pid_of() is not None, timeout=60, what="the worker")
    old = pid_of()
    assert node.sql1("select pg_terminate_backend(%s)", (old,))
    wait_until(lambda: pid_of() not in (None, old), timeout=60, what="the worker to come back")


def test_a_search_path_set_on_the_database_reaches_no_worker_query(node):
    """The workers run SQL as the bootstrap superuser: a search_path the
    database's owner sets on it, naming a schema before pg_catalog, must not
    let an operator of that schema stand in for the catalog's in their
    queries (the deadlock detector compares lock wait times each tick)."""
    worker = "deadlock detector"
    node.psql(
        "-1",
        input=(
            "create function public.trap_lt(timestamptz, timestamptz) returns bool"
            " language plpgsql as $$begin raise log 'trap called as %', current_user;"
            " return $1 operator(pg_catalog.<) $2; end$$;\n"
            "create operator public.< (function = public.trap_lt,"
            " leftarg = timestamptz, rightarg = timestamptz);\n"
            "alter database postgres set search_path = public, pg_catalog;\n"
        ),
    )
    try:

        def pid_of():
            return node.sql1("select pid from pg_stat_activity where backend_type = %s", (worker,))

        wait_until(lambda: pid_of() is not None, timeout=60, what="the worker")
        old = pid_of()
        mark = node.log_size()
        assert node.sql1("select pg_terminate_backend(%s)", (old,))
        wait_until(lambda: pid_of() not in (None, old), timeout=60, what="the worker to come back")
        # The comparison is evaluated only for a lock that is waited for.
        node.sql("create table if not exists trap_locked (k int)")
        holder = node.connect(autocommit=False)
        holder.execute("lock table trap_locked")

        def wait_for_the_lock():
            with node.connect() as c:
                c.execute("set statement_timeout = '20s'")
                try:
                    c.execute("lock table trap_locked")
                except Exception:
                    pass  # ended by the timeout if the holder stays

        waiter = threading.Thread(target=wait_for_the_lock, daemon=True)
        waiter.start()
        try:
            started = node.sql1("select clock_timestamp()")
            # Several ticks of the new worker (each one reports its activity).
            wait_until(
                lambda: node.sql1(
                    "select state_change > %s + interval '5 s' from pg_stat_activity"
                    " where backend_type = %s",
                    (started, worker),
                ),
                timeout=90,
                what="ticks of the worker",
            )
        finally:
            holder.rollback()
            holder.close()
            waiter.join(60)
        assert "trap called as" not in node.log_text()[mark:]
    finally:
        node.psql(
            "-1",
            input=(
                "alter database postgres reset search_path;\n"
                "drop operator public.< (timestamptz, timestamptz);\n"
                "drop function public.trap_lt(timestamptz, timestamptz);\n"
            ),
        )
