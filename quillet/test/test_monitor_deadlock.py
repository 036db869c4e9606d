"""The distributed deadlock detector's cycle search (through
quillet.find_deadlock_in_graph) and quillet.vxid_current."""

import pytest


def cycle(node, graph):
    found = node.sql1("select quillet.find_deadlock_in_graph(%s)", (graph,))
    return None if found is None else found.strip().split('" "')


def names(parts):
    return [p.strip('"') for p in parts]


@pytest.mark.parametrize(
    "graph, members",
    [
        # Two groups waiting for each other.
        ('"1 3/10" -> "2 4/20";"2 4/20" -> "1 3/10"', {"1 3/10", "2 4/20"}),
        # A waiter outside the cycle is not part of it.
        ('"3 9/9" -> "1 1/1";"1 1/1" -> "2 2/2";"2 2/2" -> "1 1/1"', {"1 1/1", "2 2/2"}),
        # A cycle inside group 1 shares nodes with one that crosses groups:
        # only the crossing one counts, whatever order the search takes.
        (
            '"1 1/1" -> "1 2/2";"1 2/2" -> "1 1/1";"1 2/2" -> "2 5/5";"2 5/5" -> "1 1/1"',
            {"1 1/1", "1 2/2", "2 5/5"},
        ),
        # Three groups in a ring, with a branch that leads nowhere.
        (
            '"1 1/1" -> "2 2/2";"2 2/2" -> "3 3/3";"3 3/3" -> "1 1/1";"2 2/2" -> "3 7/7"',
            {"1 1/1", "2 2/2", "3 3/3"},
        ),
        # Local ids above 2^31 are read unsigned.
        ('"1 1/4294967295" -> "2 2/2";"2 2/2" -> "1 1/4294967295"', {"1 1/4294967295", "2 2/2"}),
    ],
)
def test_cycles_across_groups_are_found(qnode, graph, members):
    parts = names(cycle(qnode, graph))
    assert parts[0] == parts[-1]
    assert set(parts) == members and len(parts) == len(members) + 1


@pytest.mark.parametrize(
    "graph",
    [
        '"1 3/10" -> "1 4/20";"1 4/20" -> "1 3/10"',  # one group: the server's own
        '"1 1/1" -> "2 2/2";"2 2/2" -> "3 3/3"',  # a chain
        '"1 1/1" -> "2 2/2";"3 3/3" -> "2 2/2"',  # two waiters, one holder
        '',
    ],
)
def test_no_cycle_across_groups(qnode, graph):
    assert cycle(qnode, graph) is None


def test_queue_of_waiters_for_one_lock(qnode):
    """Sessions queued for one self-conflicting lock (pg_advisory_lock,
    LOCK TABLE) each wait for every one ahead of them: 2^n paths through a
    graph without a cycle.  The search must end; it used to walk them all,
    deaf to cancels."""
    n = 60
    graph = ";".join(
        f'"{i % 3 + 1} {i}/1" -> "{j % 3 + 1} {j}/1"' for i in range(n) for j in range(i)
    )
    with qnode.connect() as c:
        c.execute("set statement_timeout = '120s'")
        assert (
            c.execute("select quillet.find_deadlock_in_graph(%s)", (graph,)).fetchone()[0] is None
        )
        # Closing the queue into a ring makes one cycle across groups.
        ring = graph + f';"1 0/1" -> "{(n - 1) % 3 + 1} {n - 1}/1"'
        assert (
            c.execute("select quillet.find_deadlock_in_graph(%s)", (ring,)).fetchone()[0]
            is not None
        )


def test_null_graph(qnode):
    assert qnode.sql1("select quillet.find_deadlock_in_graph(null)") is None


@pytest.mark.parametrize(
    "graph, line",
    [
        ('"1 1/1" -> "2 2/2";junk', "junk"),
        ('"1 1/1" -> "2 x/2"', '"1 1/1" -> "2 x/2"'),
        ('"1 1/1"', '"1 1/1"'),
    ],
)
def test_unreadable_graph(qnode, graph, line):
    with pytest.raises(Exception, match="cannot parse lock graph line") as e:
        qnode.sql1("select quillet.find_deadlock_in_graph(%s)", (graph,))
    assert line in str(e.value)


def test_vxid_current(qnode):
    with qnode.connect() as c:
        own, locked = c.execute(
            "select quillet.vxid_current(pg_backend_pid()), (select virtualtransaction from"
            " pg_locks where locktype = 'virtualxid' and pid = pg_backend_pid())"
        ).fetchone()
        assert own == locked
    assert qnode.sql1("select quillet.vxid_current(0)") == " "
    with pytest.raises(Exception, match="invalid argument 0"):
        qnode.sql1("select quillet.vxid_current(null)")


@pytest.mark.parametrize("application_name", ["app", "pgfdw:2"])
def test_application_advisory_lock_is_no_coordinator_mark(qnode, application_name):
    """An application's shared advisory lock whose keys have the form of a
    coordinator's mark (first key negative, as hashtext gives) must not make
    its session another group's remote session in the wait-for graph: such
    phantom edges can close a cycle and cancel an innocent transaction.  The
    keys here name group 1; a session of group 2's coordinator is not it."""
    with qnode.connect(autocommit=True) as c:
        c.execute("set application_name = %s" % ("'" + application_name + "'"))
        c.execute("begin")
        c.execute("select pg_advisory_xact_lock_shared(-2147221504, 7)")
        assert qnode.sql("select * from quillet.lock_graph") == []
        c.execute("rollback")


# -- the detector on three groups ------------------------------------------------

from crvtest.quillet_cluster import make_global_cluster  # noqa: E402
from crvtest.threads import in_thread  # noqa: E402
from crvtest import wait_until  # noqa: E402

DETECTOR = {
    "quillet.monitor_deadlock_interval": 1,
    "deadlock_timeout": "200ms",
    "quillet.monitor_dxact_interval": 0,
}


@pytest.fixture(scope="module")
def gnodes(pg_module_factory):
    nodes = make_global_cluster(pg_module_factory, conf={i: DETECTOR for i in (1, 2, 3)})
    nodes[0].sql("create table gt (id int primary key, v int) with (global)")
    nodes[0].sql("insert into gt values (1, 0), (2, 0)")
    return nodes


def sqlstate(box):
    e = box.get("error")
    return None if e is None else getattr(e, "sqlstate", None)


def crossing_updates(n1, n2, table, statement_timeout=None):
    """Rows 1 and 2 of `table` updated from n1 and n2 in crossing order, a
    cycle through both groups; returns the sorted outcomes of the two second
    updates (a SQLSTATE, or "ok")."""
    a = n1.connect(autocommit=False)
    b = n2.connect(autocommit=False)
    if statement_timeout:
        for c in (a, b):
            c.execute(f"set statement_timeout = '{statement_timeout}'")
    a.execute(f"update {table} set v = v + 1 where id = 1")
    b.execute(f"update {table} set v = v + 10 where id = 2")

    def second(c, row):
        c.execute(f"update {table} set v = v + 100 where id = {row}")
        c.commit()

    ta, boxa = in_thread(lambda: second(a, 2))
    tb, boxb = in_thread(lambda: second(b, 1))
    ta.join(150)
    tb.join(150)
    assert not ta.is_alive() and not tb.is_alive()
    for c in (a, b):
        c.rollback()
        c.close()
    return sorted([sqlstate(boxa) or "ok", sqlstate(boxb) or "ok"])


def test_opposite_order_updates_of_global_rows(gnodes):
    """Two nodes update two global rows in opposite order: each waits on the
    other's group.  Exactly one of them gets 40P01, the other commits."""
    n1, n2, n3 = gnodes
    # An operator a schema owner put on the search_path matches text || xid
    # better than the built-in one: the detector, a superuser, must not run it.
    for n in gnodes:
        with n.connect() as c:
            c.execute("set quillet.broadcast_ddl = off")
            c.execute(
                "create function public.trap_cat(text, xid) returns text language plpgsql"
                " as $$begin raise log 'trap called as %', current_user;"
                " return $1 || $2::text; end$$"
            )
            c.execute(
                "create operator public.|| (function = public.trap_cat,"
                " leftarg = text, rightarg = xid)"
            )
    marks = [n.log_size() for n in gnodes]
    states = crossing_updates(n1, n2, "gt")
    assert states == ["40P01", "ok"]
    # The survivor's two updates are on every group; the victim's on none.
    rows = [n.sql("select id, v from gt order by id") for n in gnodes]
    assert rows[0] == rows[1] == rows[2]
    assert rows[0] in ([(1, 1), (2, 100)], [(1, 100), (2, 10)])
    logs = [n.log_text()[m:] for n, m in zip(gnodes, marks)]
    assert sum(log.count("distributed deadlock detected") for log in logs) == 1, logs
    assert not any("trap called as" in log for log in logs), logs
    # The report names, for each edge, the statement, the awaited lock's
    # mode and the relation of the row.
    (log,) = [log for log in logs if "distributed deadlock detected" in log]
    report = log[log.index("distributed deadlock detected") :]
    assert "waiting for ShareLock on transaction " in report, report
    assert "(a row of relation public.gt)" in report, report
    for row in (1, 2):
        assert f'executed query "update gt set v = v + 100 where id = {row}"' in report, report


def test_read_then_alter_then_insert(gnodes):
    """Node 1 reads a global table in a transaction, node 2 alters it, node 1
    then inserts: the ALTER waits on group 1 for the reader, the insert on
    group 2 for the ALTER.  One of them ends with 40P01, the other goes on."""
    n1, n2, n3 = gnodes
    n1.sql("create table gt2 (id int primary key) with (global)")
    a = n1.connect(autocommit=False)
    a.execute("set statement_timeout = '120s'")
    a.execute("select count(*) from gt2")
    b = n2.connect()
    b.execute("set statement_timeout = '120s'")
    tb, boxb = in_thread(lambda: b.execute("alter table gt2 add column x int"))
    wait_until(
        lambda: n1.sql1(
            "select count(*) from pg_locks l join pg_class c"
            " on c.oid = l.relation where c.relname = 'gt2'"
            " and not l.granted"
        )
        == 1,
        timeout=60,
        what="the ALTER to wait on group 1",
    )

    def insert():
        a.execute("insert into gt2 values (1)")
        a.commit()

    marks = [n.log_size() for n in gnodes]
    ta, boxa = in_thread(insert)
    ta.join(150)
    tb.join(150)
    states = sorted([sqlstate(boxa) or "ok", sqlstate(boxb) or "ok"])
    assert states == ["40P01", "ok"], (boxa, boxb)
    # Both lock waits of the cycle are named, with their modes.
    (log,) = [
        log
        for log in (n.log_text()[m:] for n, m in zip(gnodes, marks))
        if "distributed deadlock detected" in log
    ]
    report = log[log.index("distributed deadlock detected") :]
    assert "waiting for AccessExclusiveLock on relation public.gt2," in report, report
    assert "waiting for RowExclusiveLock on relation public.gt2," in report, report
    for c in (a, b):
        c.close()
    columns = [
        n.sql1("select count(*) from information_schema.columns" " where table_name = 'gt2'")
        for n in gnodes
    ]
    rows = [n.sql1("select count(*) from gt2") for n in gnodes]
    assert len(set(columns)) == 1 and len(set(rows)) == 1
    assert (columns[0], rows[0]) in ((2, 0), (1, 1))


@pytest.fixture(scope="module")
def proven_gnodes(pg_module_factory):
    """Groups that share quillet.cluster_uuid: their connections prove
    themselves remote parts."""
    uuid = {"quillet.cluster_uuid": "0b5e7d2a-3c4f-4a1b-9d8e-7f6a5b4c3d2e"}
    return make_global_cluster(pg_module_factory, conf={i: {**DETECTOR, **uuid} for i in (1, 2, 3)})


def test_a_cycle_through_parts_that_unlocked_all_advisory_locks(proven_gnodes):
    """A trigger group 1 runs for group 2's coordinator releases every
    advisory lock of the remote part's session (pg_advisory_unlock_all): the
    part is still its coordinator's, and the cycle through it is found."""
    gnodes = proven_gnodes
    n1, n2, n3 = gnodes
    n1.sql("create table gt3 (id int primary key, v int) with (global)")
    n1.sql("insert into gt3 values (1, 0), (2, 0)")
    n1.sql(
        "create function unlock_all_trg() returns trigger language plpgsql"
        " as $$begin perform pg_advisory_unlock_all(); return new; end$$"
    )
    n1.sql(
        "create trigger unlock_all before update on gt3"
        " for each row execute function unlock_all_trg()"
    )
    marks = [n.log_size() for n in gnodes]
    # The statement timeout only bounds the unmended case, where nothing
    # breaks the cycle.
    assert crossing_updates(n1, n2, "gt3", statement_timeout="120s") == ["40P01", "ok"]
    logs = [n.log_text()[m:] for n, m in zip(gnodes, marks)]
    assert sum(log.count("distributed deadlock detected") for log in logs) == 1, logs
    rows = [n.sql("select id, v from gt3 order by id") for n in gnodes]
    assert rows[0] == rows[1] == rows[2]


def test_pgbench_with_crossing_updates_on_three_nodes(gnodes, tmp_path):
    """Clients on every node move a unit between two random global rows, in
    either order: cycles across groups come and go.  Every run finishes
    (deadlock victims are retried), and every group has the same rows with
    the same total."""
    import os
    import subprocess
    from crvtest.server import PGBIN

    n1 = gnodes[0]
    n1.sql("create table accounts (id int primary key, v int not null) with (global)")
    n1.sql("insert into accounts select g, 0 from generate_series(1, 6) g")
    script = tmp_path / "move.sql"
    script.write_text(
        "\\set a random(1, 6)\n"
        "\\set b random(1, 6)\n"
        "begin;\n"
        "update accounts set v = v - 1 where id = :a;\n"
        "update accounts set v = v + 1 where id = :b;\n"
        "commit;\n"
    )
    clients, transactions = 2, 15

    def bench(node):
        return subprocess.Popen(
            [
                os.path.join(PGBIN, "pgbench"),
                "-n",
                "-c",
                str(clients),
                "-t",
                str(transactions),
                "--max-tries",
                "1000",
                "-f",
                str(script),
                "-h",
                node.host,
                "-p",
                str(node.port),
                "-U",
                "postgres",
                "postgres",
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )

    runs = [bench(node) for node in gnodes]
    for run in runs:
        out, err = run.communicate(timeout=900)
        assert run.returncode == 0, out + err
        assert f"actually processed: {clients * transactions}/" in out, out
        assert "number of failed transactions: 0 " in out, out
    rows = [n.sql("select id, v from accounts order by id") for n in gnodes]
    assert rows[0] == rows[1] == rows[2]
    assert sum(v for _, v in rows[0]) == 0
    for node in gnodes:
        assert node.sql1("select count(*) from pg_prepared_xacts") == 0
