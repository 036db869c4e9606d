"""Transactions that write sharded rows on several groups: they commit on every
group or on none, and a deadlock through sharded rows is broken as one through
global rows is."""

import psycopg
import pytest

from crvtest.quillet_cluster import local, make_global_cluster, password_logins
from crvtest.threads import in_thread
from crvtest import wait_until

DETECTOR = {
    "quillet.monitor_deadlock_interval": 1,
    "deadlock_timeout": "200ms",
    "quillet.monitor_dxact_interval": 0,
}


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    nodes = make_global_cluster(pg_module_factory, conf={i: DETECTOR for i in (1, 2, 3)})
    nodes[0].sql(
        "create table st (id int primary key, v int)" " with (distributed_by = 'id', num_parts = 3)"
    )
    nodes[0].sql("insert into st select g, 0 from generate_series(1, 60) g")
    nodes[0].sql("create table gt (id int primary key, v int) with (global)")
    return nodes


def ids_by_group(node):
    """Group -> the ids of st whose rows it holds, as node sees the placement."""
    rows = node.sql(
        "select s.id, coalesce(r.id, current_setting('quillet.rgid')::int)"
        " from st s left join pg_foreign_table f on f.ftrelid = s.tableoid"
        " left join quillet.repgroups r on r.srvid = f.ftserver order by s.id"
    )
    groups = {}
    for id_, rgid in rows:
        groups.setdefault(rgid, []).append(id_)
    return groups


def local_partition(node):
    """The partition of st that node holds itself."""
    return node.sql1(
        "select c.oid::regclass::text from pg_inherits i"
        " join pg_class c on c.oid = i.inhrelid"
        " where i.inhparent = 'st'::regclass and c.relkind = 'r'"
    )


def values(nodes, ids):
    return nodes[0].sql("select id, v from st where id = any(%s) order by id", (ids,))


@pytest.fixture(params=[2, 3])
def refusing(nodes, request):
    """A deferred constraint trigger on one remote group's own partition
    that refuses the value 778 at commit: either group, whichever the
    remote parts happen to commit first in."""
    rgid = request.param
    node = nodes[rgid - 1]
    part = local_partition(node)
    with node.connect() as c:
        c.execute("set quillet.sync_schema = off")
        c.execute(
            "create function refuse_778() returns trigger language plpgsql as"
            " $$ begin if new.v = 778 then raise exception 'refused at commit on group %',"
            " current_setting('quillet.rgid'); end if; return new; end $$"
        )
        c.execute(
            f"create constraint trigger refuse_778 after insert or update on {part}"
            " deferrable initially deferred for each row execute function refuse_778()"
        )
        # A TRUNCATE fires no constraint trigger: its statement trigger logs
        # 778 into a local table whose own deferred trigger refuses it.
        c.execute("create table refuse_log (v int)")
        c.execute(
            "create constraint trigger refuse_778 after insert on refuse_log"
            " deferrable initially deferred for each row execute function refuse_778()"
        )
        c.execute(
            "create function log_truncate() returns trigger language plpgsql as"
            " $$ begin insert into public.refuse_log values (778); return null; end $$"
        )
        c.execute(
            f"create trigger log_truncate after truncate on {part}"
            " for each statement execute function log_truncate()"
        )
    yield rgid
    with node.connect() as c:
        c.execute("set quillet.sync_schema = off")
        c.execute(f"drop trigger log_truncate on {part}")
        c.execute("drop function log_truncate()")
        c.execute("drop table refuse_log")
        c.execute(f"drop trigger refuse_778 on {part}")
        c.execute("drop function refuse_778()")


@pytest.fixture(scope="module")
def ways_in(nodes):
    """Objects on node 1 alone through which a statement writes st without
    naming it: an updatable view, a rule, a trigger and a SQL function."""
    local(
        nodes[0],
        "create view st_v as select id, v from st",
        "create table st_ruled (id int)",
        "create rule st_ruled as on insert to st_ruled"
        " do instead update st set v = 778 where id = new.id",
        "create table st_triggering (id int)",
        "create function st_write() returns trigger language plpgsql as"
        " $$ begin update st set v = 778 where id = new.id; return null; end $$",
        "create trigger st_write after insert on st_triggering"
        " for each row execute function st_write()",
        "create function st_set(ids int[]) returns void language sql as"
        " $$ update st set v = 778 where id = any(ids) $$",
    )


@pytest.mark.parametrize(
    "statements",
    [
        # One statement over three groups.
        ["update st set v = 778 where id in ({a}, {b}, {c})"],
        # One group at a time.
        [
            "update st set v = 778 where id = {c}",
            "update st set v = 778 where id = {b}",
            "update st set v = 778 where id = {a}",
        ],
        # Remote groups only.
        ["update st set v = 778 where id in ({b}, {c})"],
        # Not pushed down: postgres_fdw updates row by row.
        ["update st set v = 778 + (random() * 0)::int where id in ({a}, {b}, {c})"],
        # Rows routed to every group, a deletion, and a global table's row.
        [
            "insert into st select g, 778 from generate_series(1001, 1030) g",
            "delete from st where id = {a}",
            "insert into gt values (1, 1)",
        ],
        # postgres_fdw empties the foreign partitions with no executor state.
        ["truncate st"],
        # The same from a function, through SPI.
        ["do $$ begin truncate st; end $$"],
        # A TRUNCATE rolled back to its savepoint, then one of a sharded and
        # a global table together.
        ["savepoint s", "truncate st", "rollback to s", "truncate st, gt restart identity cascade"],
        # Writes that reach st without naming it.
        ["update st_v set v = 778 where id in ({a}, {b}, {c})"],
        ["insert into st_ruled values ({a}), ({b}), ({c})"],
        ["insert into st_triggering values ({a}), ({b}), ({c})"],
        ["select st_set(array[{a}, {b}, {c}])"],
        ["do $$ begin update st set v = 778 where id in ({a}, {b}, {c}); end $$"],
    ],
    ids=[
        "over-three-groups",
        "one-group-at-a-time",
        "remote-groups-only",
        "row-by-row",
        "routed-inserts-delete-and-global-row",
        "truncate",
        "truncate-in-a-do-block",
        "truncate-in-a-savepoint",
        "view",
        "rule",
        "trigger",
        "sql-function",
        "do-block",
    ],
)
def test_refusal_at_commit_on_one_group_commits_nothing(nodes, refusing, ways_in, statements):
    n1 = nodes[0]
    groups = ids_by_group(n1)
    a, b, c = groups[1][0], groups[2][0], groups[3][0]
    ids = [a, b, c]
    before = values(nodes, ids)
    total = n1.sql1("select count(*) from st")
    with n1.connect() as conn:
        conn.execute("begin")
        for statement in statements:
            conn.execute(statement.format(a=a, b=b, c=c))
        with pytest.raises(
            psycopg.errors.RaiseException, match=f"refused at commit on group {refusing}"
        ):
            conn.execute("commit")
    assert values(nodes, ids) == before
    assert n1.sql1("select count(*) from st") == total
    assert [n.sql1("select count(*) from st where id > 1000") for n in nodes] == [0, 0, 0]
    assert [n.sql1("select count(*) from gt") for n in nodes] == [0, 0, 0]
    assert [n.sql1("select count(*) from pg_prepared_xacts") for n in nodes] == [0, 0, 0]


def test_writes_on_three_groups_commit_on_every_group(nodes):
    n1 = nodes[0]
    groups = ids_by_group(n1)
    ids = [groups[1][1], groups[2][1], groups[3][1]]
    with n1.connect() as conn:
        conn.execute("begin")
        conn.execute("update st set v = v + 5 where id = any(%s)", (ids,))
        conn.execute("insert into gt values (2, 2)")
        conn.execute("savepoint s")
        conn.execute("update st set v = v + 1000 where id = any(%s)", (ids,))
        conn.execute("rollback to s")
        conn.execute("commit")
    assert values(nodes, ids) == [(i, 5) for i in sorted(ids)]
    assert [n.sql("select * from gt") for n in nodes] == [[(2, 2)]] * 3
    # Each group's own partition holds its row committed.
    for node, i in zip(nodes, ids):
        assert node.sql1(f"select v from {local_partition(node)} where id = %s", (i,)) == 5
    assert [n.sql1("select count(*) from pg_prepared_xacts") for n in nodes] == [0, 0, 0]


def test_merge_into_a_sharded_table_is_refused(nodes):
    """The server runs no MERGE on foreign partitions: it is refused before
    any group's rows change."""
    n1 = nodes[0]
    before = n1.sql("select id, v from st order by id")
    with pytest.raises(psycopg.errors.FeatureNotSupported, match="cannot execute MERGE"):
        n1.sql(
            "merge into st using generate_series(1, 60) g on st.id = g"
            " when matched then update set v = 778"
        )
    assert n1.sql("select id, v from st order by id") == before


def sqlstate(box):
    e = box.get("error")
    return None if e is None else getattr(e, "sqlstate", None)


def test_opposite_order_updates_of_sharded_rows_are_broken(nodes):
    """Two sessions on node 1 update rows of groups 2 and 3 in opposite
    orders: one of them gets 40P01, the other commits."""
    n1 = nodes[0]
    groups = ids_by_group(n1)
    x, y = groups[2][2], groups[3][2]
    a = n1.connect(autocommit=False)
    b = n1.connect(autocommit=False)
    a.execute("update st set v = v + 1 where id = %s", (x,))
    b.execute("update st set v = v + 10 where id = %s", (y,))

    def second(c, row):
        c.execute("update st set v = v + 100 where id = %s", (row,))
        c.commit()

    ta, boxa = in_thread(lambda: second(a, y))
    tb, boxb = in_thread(lambda: second(b, x))
    ta.join(60)
    tb.join(60)
    hung = ta.is_alive() or tb.is_alive()
    if hung:
        # Leave nothing behind for the later tests.
        for node in nodes[1:]:
            node.sql(
                "select pg_cancel_backend(pid) from pg_stat_activity"
                " where wait_event_type = 'Lock' and backend_type = 'client backend'"
            )
        ta.join(30)
        tb.join(30)
    assert not hung, "the deadlock was not broken"
    states = sorted([sqlstate(boxa) or "ok", sqlstate(boxb) or "ok"])
    assert states == ["40P01", "ok"], (boxa, boxb)
    for c in (a, b):
        c.rollback()
        c.close()
    # The survivor's two updates, none of the victim's.
    assert dict(values(nodes, [x, y])) in ({x: 1, y: 100}, {x: 100, y: 10})
    wait_until(
        lambda: all(n.sql1("select count(*) from pg_locks where not granted") == 0 for n in nodes)
    )


def remote_partition(node, table, rgid):
    """The foreign partition of table that node reaches group rgid through."""
    return node.sql1(
        "select c.oid::regclass::text from pg_inherits i"
        " join pg_class c on c.oid = i.inhrelid"
        " join pg_foreign_table f on f.ftrelid = c.oid"
        " join quillet.repgroups r on r.srvid = f.ftserver"
        " where i.inhparent = %s::regclass and r.id = %s",
        (table, rgid),
    )


@pytest.fixture(scope="module")
def colocated(nodes):
    nodes[0].sql(
        "create table st2 (id int primary key, w int)"
        " with (distributed_by = 'id', num_parts = 3)"
    )
    nodes[0].sql("insert into st2 select g, g from generate_series(1, 60) g")
    return "st2"


@pytest.mark.parametrize("partitionwise", [False, True])
def test_pushed_down_join_update_counts_as_a_write(nodes, refusing, colocated, partitionwise):
    """An UPDATE ... FROM whose join postgres_fdw sends to the group whole
    (a direct modification over a foreign join) is a write on that group:
    with a write on another group it commits in two phases."""
    n1 = nodes[0]
    groups = ids_by_group(n1)
    b, c = groups[2][3], groups[3][3]
    target = refusing
    other = c if target == 2 else b
    mine = b if target == 2 else c
    ids = [b, c]
    before = values(nodes, ids)
    if partitionwise:
        update = (
            f"update st set v = 778 from st2 where st2.id = st.id and st.id = {mine}"
            f" and st2.id = {mine}"
        )
    else:
        part = remote_partition(n1, "st", target)
        part2 = remote_partition(n1, "st2", target)
        update = (
            f"update {part} p set v = 778 from {part2} q where q.id = p.id" f" and p.id = {mine}"
        )
    with n1.connect() as conn:
        conn.execute(f"set enable_partitionwise_join = {'on' if partitionwise else 'off'}")
        plan = "\n".join(r[0] for r in conn.execute("explain (verbose) " + update))
        assert "Foreign Update" in plan and "FROM" in plan.split("Remote SQL:")[-1], plan
        conn.execute("begin")
        conn.execute(f"update st set v = 778 where id = {other}")
        conn.execute(update)
        with pytest.raises(
            psycopg.errors.RaiseException, match=f"refused at commit on group {target}"
        ):
            conn.execute("commit")
    assert values(nodes, ids) == before
    assert [n.sql1("select count(*) from pg_prepared_xacts") for n in nodes] == [0, 0, 0]


@pytest.fixture(scope="module")
def copier(nodes):
    """A global user with no more than the rights to write st's columns; it logs in
    (and postgres_fdw connects for it) with its password."""
    password_logins(nodes, "copier")
    nodes[0].sql("create role copier login in role global password 'Copier-Pw-1'")
    nodes[0].sql("grant select, insert (id, v) on st to copier")
    return "copier"


@pytest.fixture(scope="module")
def st_view(nodes):
    """A view on node 1 whose rows an INSTEAD OF trigger inserts into st."""
    local(
        nodes[0],
        "create view st_ins as select id, v from st",
        "create function st_ins() returns trigger language plpgsql as"
        " $$ begin insert into st values (new.id, new.v); return new; end $$",
        "create trigger st_ins instead of insert on st_ins"
        " for each row execute function st_ins()",
    )
    return "st_ins"


COPY_FORMS = {
    "text": ["copy st (id, v) from stdin"],
    "binary": ["copy st (id, v) from stdin (format binary)"],
    "where": ["copy st (id, v) from stdin where v = 778"],
    "view": ["copy st_ins (id, v) from stdin"],
    "two in one transaction": ["copy st (id, v) from stdin", "copy st (id, v) from stdin"],
    # Through SPI, from a program that prints the same rows.
    "in a DO block": [
        "do $$ begin execute 'copy st (id, v) from program"
        " ''seq 2001 2030 | sed \"s/$/,778/\"'' (format csv)'; end $$"
    ],
}


@pytest.mark.parametrize(
    "form, as_plain_role",
    [
        ("text", False),
        ("text", True),
        ("binary", False),
        ("where", False),
        ("view", False),
        ("two in one transaction", False),
        ("in a DO block", False),
    ],
)
def test_copy_into_several_groups_refused_by_one_commits_nothing(
    nodes, refusing, copier, st_view, form, as_plain_role
):
    """COPY routes rows to foreign partitions without the executor's start
    and end: its writes still count, and a refusal at commit on one group
    leaves nothing on the others, in every form of COPY FROM and for a plain
    role writing through its own user mappings."""
    n1 = nodes[0]
    login = {"user": copier, "password": "Copier-Pw-1"} if as_plain_role else {}
    statements = COPY_FORMS[form]
    chunks = [range(2001 + k, 2031, len(statements)) for k in range(len(statements))]
    with psycopg.connect(
        host="127.0.0.1",
        port=n1.port,
        dbname="postgres",
        autocommit=True,
        **({"user": "postgres"} | login),
    ) as conn:
        conn.execute("begin")
        for statement, ids in zip(statements, chunks):
            if "stdin" not in statement:
                conn.execute(statement)
                continue
            with conn.cursor().copy(statement) as copy:
                if "binary" in statement:
                    copy.set_types(["int4", "int4"])
                for i in ids:
                    copy.write_row((i, 778))
        with pytest.raises(
            psycopg.errors.RaiseException, match=f"refused at commit on group {refusing}"
        ):
            conn.execute("commit")
    left = [n.sql1("select count(*) from st where id > 2000") for n in nodes]
    n1.sql("delete from st where id > 2000")
    assert left == [0, 0, 0]
    assert [n.sql1("select count(*) from pg_prepared_xacts") for n in nodes] == [0, 0, 0]


def test_copy_into_partitions_reloaded_meanwhile_still_commits_as_one(nodes, refusing):
    """Another session's ANALYZE reloads the foreign partitions' definitions
    after the COPY started and before its rows reach them: as on stock the COPY goes
    on, and its writes still count at commit."""
    n1 = nodes[0]
    parts = n1.sql(
        "select c.oid::regclass::text from pg_inherits i join pg_class c"
        " on c.oid = i.inhrelid where i.inhparent = 'st'::regclass"
        " and c.relkind = 'f'"
    )
    # Node 1's own rows first: their partition's lock makes the COPY read the
    # other session's invalidations before any row reaches a foreign one.
    remainder = n1.sql1(
        "select (regexp_match(pg_get_expr(relpartbound, oid),"
        " 'remainder (\\d+)'))[1]::int from pg_class where oid = %s::regclass",
        (local_partition(n1),),
    )
    ids = [
        i
        for (i,) in n1.sql(
            "select g from generate_series(3001, 3030) g order by"
            " not satisfies_hash_partition('st'::regclass, 3, %s, g), g",
            (remainder,),
        )
    ]
    with n1.connect() as conn:
        conn.execute("begin")
        with conn.cursor().copy("copy st (id, v) from stdin") as copy:
            with n1.connect() as other:
                other.execute("set statement_timeout = '10s'")
                for (part,) in parts:
                    other.execute(f"analyze {part}")
            for i in ids:
                copy.write_row((i, 778))
        with pytest.raises(
            psycopg.errors.RaiseException, match=f"refused at commit on group {refusing}"
        ):
            conn.execute("commit")
    left = [n.sql1("select count(*) from st where id > 3000") for n in nodes]
    n1.sql("delete from st where id > 3000")
    assert left == [0, 0, 0]
    assert [n.sql1("select count(*) from pg_prepared_xacts") for n in nodes] == [0, 0, 0]


def test_copy_failing_midway_in_a_savepoint_keeps_only_the_later_rows(nodes):
    """A COPY that sent rows to every group fails midway inside a savepoint;
    after the rollback to it (and another session's ANALYZE of the
    partitions) a second COPY commits on every group, and only its rows
    are there."""
    n1 = nodes[0]
    parts = n1.sql(
        "select c.oid::regclass::text from pg_inherits i join pg_class c"
        " on c.oid = i.inhrelid where i.inhparent = 'st'::regclass"
        " and c.relkind = 'f'"
    )
    with n1.connect() as conn:
        conn.execute("begin")
        conn.execute("savepoint s")
        with pytest.raises(psycopg.errors.InvalidTextRepresentation):
            with conn.cursor().copy("copy st (id, v) from stdin") as copy:
                for i in range(4001, 4031):
                    copy.write_row((i, 1))
                copy.write(b"not a number\t1\n")
        conn.execute("rollback to savepoint s")
        for (part,) in parts:
            n1.sql(f"analyze {part}")
        with conn.cursor().copy("copy st (id, v) from stdin") as copy:
            for i in range(4101, 4131):
                copy.write_row((i, 2))
        conn.execute("commit")
    try:
        assert n1.sql("select count(*), min(id), min(v), max(v) from st where id > 4000") == [
            (30, 4101, 2, 2)
        ]
        held = sum(
            n.sql1(
                "select count(*) from st where id > 4000 and" " tableoid = %s::regclass",
                (local_partition(n),),
            )
            for n in nodes
        )
        assert held == 30
        assert [n.sql1("select count(*) from pg_prepared_xacts") for n in nodes] == [0, 0, 0]
    finally:
        n1.sql("delete from st where id > 4000")


def test_copy_by_a_role_without_rights_is_refused_before_waiting_on_partitions(nodes):
    """As on stock, a role that may not insert into st is refused at once:
    its COPY does not queue for the locks of st's partitions."""
    n1 = nodes[0]
    part = n1.sql1(
        "select c.oid::regclass::text from pg_inherits i join pg_class c"
        " on c.oid = i.inhrelid where i.inhparent = 'st'::regclass"
        " and c.relkind = 'f' limit 1"
    )
    with n1.connect() as holder:
        holder.execute("begin")
        holder.execute("set quillet.sync_schema = off")
        holder.execute(f"alter foreign table {part} options (add fetch_size '77')")
        with n1.connect(user="bob") as conn:
            conn.execute("set statement_timeout = '5s'")
            with pytest.raises(psycopg.errors.InsufficientPrivilege):
                with conn.cursor().copy("copy st (id, v) from stdin") as copy:
                    copy.write_row((5001, 1))
        holder.execute("rollback")
