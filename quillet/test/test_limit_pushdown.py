"""LIMIT pushed below appends of foreign partitions: the remote SQL carries
the limit where a partition can apply it to its own rows, and every query
gives the same rows with quillet.enable_limit_pushdown on and off."""

import psycopg
import pytest

from crvtest.quillet_cluster import make_global_cluster


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    nodes = make_global_cluster(pg_module_factory)
    n1 = nodes[0]
    n1.sql(
        "create table lp (k int primary key, v text, w int)"
        " with (distributed_by = 'k', num_parts = 6)"
    )
    # Rows go in against the key order, so a partition that returned its
    # first rows unsorted would show in the results.
    n1.sql("insert into lp select g, 'v' || (g % 97), g % 7" " from generate_series(1000, 1, -1) g")
    n1.sql("create table lp_local (k int primary key, v text) partition by hash (k)")
    for r in range(3):
        n1.sql(
            f"create table lp_local_{r} partition of lp_local"
            f" for values with (modulus 3, remainder {r})"
        )
    n1.sql("insert into lp_local select g, 'v' || g from generate_series(300, 1, -1) g")
    # Not shippable: postgres_fdw sends only built-in functions, and a
    # PL/pgSQL body is never inlined into one.
    n1.sql(
        "create function lp_flip(int) returns int language plpgsql immutable"
        " as 'begin return -$1; end'"
    )
    # PL/pgSQL hands its variable to the plan as a parameter.
    n1.sql(
        "create function lp_first(n bigint) returns setof int language plpgsql"
        " as 'begin return query select k from lp order by k limit n; end'"
    )
    for node in nodes:
        node.sql("analyze")
    return nodes


def run(node, pushdown, statements):
    """The rows of the last statement, run in one transaction that is then
    rolled back; the error instead when one is raised."""
    with node.connect(autocommit=False) as conn:
        conn.execute(f"set quillet.enable_limit_pushdown = {'on' if pushdown else 'off'}")
        try:
            cur = None
            for statement, params in statements:
                cur = conn.execute(statement, params)
            return cur.fetchall() if cur.description else cur.rowcount
        except psycopg.Error as e:
            return (type(e).__name__, e.diag.message_primary)
        finally:
            conn.rollback()


def remote_sql(node, query, pushdown=True, params=None, setup=()):
    with node.connect() as conn:
        conn.execute(f"set quillet.enable_limit_pushdown = {'on' if pushdown else 'off'}")
        for statement in setup:
            conn.execute(statement)
        plan = [r[0] for r in conn.execute("explain (verbose, costs off) " + query, params)]
    return plan, [line.split("Remote SQL:", 1)[1].strip() for line in plan if "Remote SQL:" in line]


def test_order_by_limit_reaches_every_foreign_partition(nodes):
    plan, remote = remote_sql(nodes[0], "select * from lp order by k limit 10")
    assert len(remote) == 4, plan
    assert all(sql.endswith("ORDER BY k ASC NULLS LAST LIMIT 10::bigint") for sql in remote), plan
    assert plan[0].lstrip().startswith("Limit"), plan
    _, remote_off = remote_sql(nodes[0], "select * from lp order by k limit 10", pushdown=False)
    assert len(remote_off) == 4 and not any("LIMIT" in sql for sql in remote_off)


def test_limit_parameter_of_a_generic_plan(nodes):
    # A bigint parameter is the count itself; an int one is cast, which is
    # no longer a parameter node and stays local (in the table below).
    setup = (
        "set plan_cache_mode = force_generic_plan",
        "prepare lim(bigint) as select k, v from lp order by k limit $1",
    )
    plan, remote = remote_sql(nodes[0], "execute lim(3)", setup=setup)
    assert len(remote) == 4 and all(sql.endswith("LIMIT $1::bigint") for sql in remote), plan
    for pushdown in (True, False):
        rows = run(nodes[0], pushdown, [(s, None) for s in setup] + [("execute lim(3)", None)])
        assert rows == [(1, "v1"), (2, "v2"), (3, "v3")]
        assert run(
            nodes[0], pushdown, [(s, None) for s in setup] + [("execute lim(null)", None)]
        ) == run(nodes[0], pushdown, [("select k, v from lp order by k", None)])


@pytest.mark.parametrize(
    "query",
    [
        "select * from lp order by k limit 10",
        "select k from lp order by k desc limit 7",
        "select * from lp order by k limit 0",
        "select * from lp order by k limit 10 offset 5",
        "select * from lp order by w, k limit 10",
        "select * from lp order by w fetch first 3 rows with ties",
        "select * from lp order by k limit (select 4)",
        "select * from lp order by k limit -1",
        "select * from lp order by k limit null",
        "select count(*) from (select * from lp limit 25) s",
        "select k from lp where v = 'v3' order by k limit 5",
        "select * from lp order by lp_flip(k) limit 5",
        "select * from lp order by v collate \"C\", k limit 5",
        "select * from lp order by k limit 2 for update",
        "select * from lp order by k limit 2::int",
        "select * from lp order by k limit (select 4::bigint)",
        "select k, lp_flip(k), k * 2, lp from lp order by k limit 5",
        "select * from lp order by k limit 3 for update skip locked",
        "select * from lp_local l, lateral (select * from lp where lp.w = l.k"
        " order by k limit 2) q where l.k < 4 order by l.k, q.k",
        "select * from lp_first(4)",
        "select * from lp_first(null)",
        "select * from lp_local order by k limit 5",
        "select * from lp join lp_local using (k) order by k limit 5",
        "select * from (select * from lp order by k limit 20) s order by k desc limit 3",
        "update lp set w = w + 1 where k in (select k from lp order by k limit 3) returning k, w",
        "delete from lp where k in (select k from lp order by k desc limit 2) returning k",
    ],
)
def test_same_rows_with_pushdown_on_and_off(nodes, query):
    on = run(nodes[0], True, [(query, None)])
    off = run(nodes[0], False, [(query, None)])
    assert on == off
    assert on != [] or "limit 0" in query


@pytest.mark.parametrize(
    "query",
    [
        "select * from lp order by k limit 10 offset 5",
        "select * from lp order by w fetch first 3 rows with ties",
        "select * from lp order by k limit (select 4)",
        # Partitions cannot order by the function: a LIMIT without their own
        # ORDER BY would keep arbitrary rows.
        "select * from lp order by lp_flip(k) limit 5",
        "select * from lp order by v collate \"C\", k limit 5",
    ],
)
def test_limits_a_partition_cannot_apply_stay_local(nodes, query):
    plan, remote = remote_sql(nodes[0], query)
    assert remote and not any("LIMIT" in sql for sql in remote), plan


def test_plans_without_foreign_partitions_or_rows_to_limit_are_unchanged(nodes):
    for query in (
        "select * from lp_local order by k limit 5",
        "update lp set w = 0 where k = 5",
        "delete from lp where k < 3",
    ):
        assert remote_sql(nodes[0], query)[0] == remote_sql(nodes[0], query, pushdown=False)[0]


def test_for_update_keeps_the_row_locks(nodes):
    plan, remote = remote_sql(nodes[0], "select * from lp order by k limit 1 for update")
    nodes_only = [line.strip() for line in plan if line == plan[0] or "->" in line]
    assert nodes_only[:3] == ["Limit", "->  LockRows", "->  Merge Append"], plan
    assert all("FOR UPDATE" in sql for sql in remote), plan
    assert any("LIMIT 1::bigint" in sql for sql in remote), plan
    # The row is locked where it lives: a second locker waits there until
    # its statement times out.
    n1 = nodes[0]
    with n1.connect(autocommit=False) as holder:
        assert holder.execute("select k from lp order by k limit 1 for update").fetchall() == [(1,)]
        with n1.connect(autocommit=False) as other:
            other.execute("set statement_timeout = '1s'")
            with pytest.raises(psycopg.errors.QueryCanceled):
                other.execute("select k from lp where k = 1 for update").fetchall()
            other.rollback()
            assert other.execute("select k from lp where k = 2 for update").fetchall() == [(2,)]
        holder.rollback()


@pytest.mark.parametrize(
    "fetches",
    [
        ("fetch all from c",),
        ("fetch 3 from c", "fetch backward 2 from c"),
        ("fetch last from c", "fetch prior from c"),
    ],
)
def test_cursors_read_the_same_rows(nodes, fetches):
    statements = [("declare c scroll cursor for select k, v from lp order by k limit 6", None)]
    statements += [(f, None) for f in fetches]
    assert run(nodes[0], True, statements) == run(nodes[0], False, statements) != []


def test_partitionwise_joins_take_the_limit_with_them(nodes):
    query = "select a.k, b.v from lp a join lp b using (k) order by a.k limit 5"
    setup = ("set enable_partitionwise_join = on",)
    plan, remote = remote_sql(nodes[0], query, setup=setup)
    assert remote and all("JOIN" in sql and sql.endswith("LIMIT 5::bigint") for sql in remote), plan
    statements = [(s, None) for s in setup] + [(query, None)]
    assert run(nodes[0], True, statements) == run(nodes[0], False, statements) != []
