"""The monitor workers of one node: the three run under their names, pick
up interval changes at reload, and the resolver leaves alone every prepared
transaction whose coordinator cannot give an outcome."""
import pytest

from conftest import quillet_server
from crvtest import wait_until

WORKERS = ["CSN trimmer", "deadlock detector", "prepared xacts resolver"]


@pytest.fixture(scope="module")
def node(pg_module_factory):
    """Group 1 alone, with room for prepared transactions."""
    server = quillet_server(pg_module_factory,
                            conf={"quillet.rgid": 1, "max_prepared_transactions": 5})
    server.sql("create extension quillet cascade")
    server.sql("insert into quillet.repgroups values (1, null)")
    return server


def test_three_workers_run(node):
    wait_until(lambda: sorted(r[0] for r in node.sql(
        "select backend_type from pg_stat_activity where backend_type = any(%s)",
        (WORKERS,))) == WORKERS, timeout=60, what="the monitor workers")


@pytest.fixture
def parts(node):
    gids = {"own": "pgfdw:1:1:1:5:1:1:1/1:",       # names this group as coordinator
            "unknown": "pgfdw:1:7:1:5:1:1:1/1:",   # a group that does not exist
            "foreign": "not from pgfdw"}           # not a distributed part at all
    node.sql("create table if not exists pt (k int)")
    for gid in gids.values():
        with node.connect(autocommit=True) as c:
            c.execute("begin")
            c.execute("insert into pt values (1)")
            c.execute(f"prepare transaction '{gid}'")
    yield gids
    for gid in gids.values():
        node.sql(f"rollback prepared '{gid}'")
    alter_system(node, "reset quillet.monitor_dxact_interval",
                 "reset quillet.monitor_dxact_timeout")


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
    alter_system(node, "set quillet.monitor_dxact_interval = 1",
                 "set quillet.monitor_dxact_timeout = 1")
    wait_until(lambda: all(text in node.log_text()[mark:] for text in (
        f'wrong prepared transaction with local coordinator: "{parts["own"]}"',
        "replication group with id 7 not found")), timeout=60, what="both warnings")
    # A second round of warnings: the worker survived the first.
    log = node.log_text()[mark:]
    wait_until(lambda: node.log_text()[mark:].count("replication group with id 7 not found")
               > log.count("replication group with id 7 not found"),
               timeout=60, what="another tick")
    assert sorted(r[0] for r in node.sql("select gid from pg_prepared_xacts")) == \
        sorted(parts.values())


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
