"""TRUNCATE of an in-memory (ramtab) table is audited and counted like any
other, whichever of the libraries hooks the statement first."""

import pytest

from audit_files import marker

ORDERS = [["ramtab", "pg_crvaudit", "crv_usage"], ["pg_crvaudit", "crv_usage", "ramtab"]]


@pytest.fixture(scope="module", params=ORDERS, ids=["ramtab-first", "ramtab-last"])
def srv(pg_module_factory, request):
    server = pg_module_factory.create(
        preload=request.param, conf={"ramtab.shared_pool_size": 128, "ramtab.undo_size": 128}
    )
    for ext in ("ramtab", "pg_crvaudit", "crv_usage"):
        server.sql(f"create extension {ext}")
    server.sql("select pg_crvaudit_set_rule('', 'ALL')")
    server.sql("create foreign table rt (k int not null, v text) server ramtab")
    server.sql("create table ht (a int)")
    server.sql("create table pt (a int) partition by range (a)")
    server.sql("create table pt1 partition of pt for values from (0) to (10)")
    server.sql("create extension postgres_fdw")
    server.sql(
        "create server loop foreign data wrapper postgres_fdw options"
        f" (host '127.0.0.1', port '{server.port}', dbname 'postgres')"
    )
    server.sql("create user mapping for postgres server loop options (user 'postgres')")
    server.sql("create table ft_base (a int)")
    server.sql("create foreign table ft (a int) server loop options (table_name 'ft_base')")
    server.sql("create role truncater login")
    server.sql("grant select on rt to truncater")
    return server


def counted(server, user, table):
    """crv_usage's truncate count of `table` for `user` (0 without a row)."""
    rows = server.sql(
        "select truncates from crv_usage() where username = %s and objname = %s", (user, table)
    )
    return rows[0][0] if rows else 0


def truncates(server, tag):
    rs = marker(server, tag)
    return [(r["object_name"], r["result"]) for r in rs if r["event"] == "TRUNCATE TABLE"]


def test_truncates_are_recorded_and_counted(srv):
    before = truncates(srv, "t-before")
    srv.sql("insert into rt values (1, 'a')")
    srv.sql("truncate rt")
    srv.sql("truncate ht, rt")
    srv.sql("truncate public.rt, ht")
    assert srv.sql("select count(*) from rt") == [(0,)]
    new = truncates(srv, "t-after")[len(before) :]
    ok = "SUCCESS"
    assert sorted(new) == sorted([("public.rt", ok)] * 3 + [("public.ht", ok)] * 2), new
    assert counted(srv, "postgres", "rt") == 3
    assert counted(srv, "postgres", "ht") == 2


def test_refused_truncate_is_recorded_as_refused_and_not_counted(srv):
    before = truncates(srv, "r-before")
    with srv.connect(user="truncater") as c:
        with pytest.raises(Exception, match="permission denied"):
            c.execute("truncate rt")
    new = truncates(srv, "r-after")[len(before) :]
    # The server refuses it after the audit saw the statement: recorded as
    # failed, never as a success.
    assert new == [("public.rt", "FAILURE")], new
    assert counted(srv, "truncater", "rt") == 0


def test_truncate_in_a_function_is_recorded_each_call(srv, request):
    srv.sql(
        "create or replace function empty_rt() returns void language plpgsql"
        " as 'begin truncate rt; end'"
    )
    before = truncates(srv, "f-before")
    before_count = counted(srv, "postgres", "rt")
    with srv.connect() as c:
        for _ in range(2):
            c.execute("insert into rt values (1, 'a')")
            c.execute("select empty_rt()")
            assert c.execute("select count(*) from rt").fetchone() == (0,)
    new = truncates(srv, "f-after")[len(before) :]
    assert new == [("public.rt", "SUCCESS")] * 2, new
    assert counted(srv, "postgres", "rt") == before_count + 2


def test_other_table_kinds_are_recorded_and_counted_once(srv):
    """A partitioned table, a foreign table the server truncates through
    its wrapper, an unlogged table: one record and one count per relation
    named, none for the partitions the server empties along."""
    srv.sql("create unlogged table if not exists ut (a int)")
    before = truncates(srv, "k-before")
    srv.sql("truncate pt, ft, ut")
    new = truncates(srv, "k-after")[len(before) :]
    ok = "SUCCESS"
    # ft_base is emptied by the wrapper's own session, a statement of its own.
    assert sorted(new) == sorted(
        [("public.pt", ok), ("public.ft", ok), ("public.ut", ok), ("public.ft_base", ok)]
    ), new
    for table in ("pt", "ft", "ut"):
        assert counted(srv, "postgres", table) == 1, table
    assert counted(srv, "postgres", "pt1") == 0


# Statements that truncate a foreign partition along with its partitioned
# table, and what they leave: the partitioned table's record and count only,
# and none at all when the statement is refused or fails.
ALONG_CASES = [
    # (id, user, statement, records expected, counts of pf expected)
    ("parent", "postgres", "truncate pf", [("public.pf", "SUCCESS")], 1),
    ("fails-after", "postgres", "truncate pf, fk_parent", None, 0),
    ("refused-after", "truncater", "truncate pf, ht", None, 0),
]


@pytest.mark.parametrize("case", ALONG_CASES, ids=[c[0] for c in ALONG_CASES])
def test_foreign_partition_emptied_along_with_its_table(srv, case):
    name, user, statement, expected, pf_count = case
    srv.sql("create table if not exists pf (a int) partition by range (a)")
    srv.sql("create table if not exists pf1 partition of pf for values from (0) to (10)")
    srv.sql("create table if not exists pf2_base (a int)")
    if not srv.sql("select 1 from pg_class where relname = 'pf2'"):
        srv.sql(
            "create foreign table pf2 partition of pf for values from (10) to (20)"
            " server loop options (table_name 'pf2_base')"
        )
    srv.sql("create table if not exists fk_parent (a int primary key)")
    srv.sql("create table if not exists fk_child (a int references fk_parent)")
    srv.sql("grant truncate on pf to truncater")
    srv.sql("insert into pf values (15)")
    before = truncates(srv, f"a-{name}-before")
    before_pf = counted(srv, user, "pf")
    if expected is None:
        with pytest.raises(Exception):
            srv.sql(statement, user=user)
    else:
        srv.sql(statement, user=user)
    new = truncates(srv, f"a-{name}-after")[len(before) :]
    own = [r for r in new if r[0] != "public.pf2_base"]
    if expected is None:
        assert [r for r in own if r[1] == "SUCCESS"] == [], own
        assert srv.sql("select count(*) from pf2_base") == [(1,)]
    else:
        assert own == expected, own
    assert counted(srv, user, "pf2") == 0
    assert counted(srv, user, "pf") - before_pf == pf_count
    srv.sql("truncate pf2_base")


# TRUNCATEs by every way a statement can run: one record and one count of
# the table each; none, and its rows kept, when the statement fails.
EVERY_WAY_CASES = [
    # (id, user, statement, table, succeeds)
    ("named-twice", "postgres", "truncate rt, public.rt", "rt", True),
    ("heap-named-twice", "postgres", "truncate ht, public.ht", "ht", True),
    ("do-execute", "postgres", "do $$ begin execute 'truncate rt'; end $$", "rt", True),
    ("fails-after", "truncater", "truncate rt, fk_parent", "rt", False),
    ("refused-after", "truncater", "truncate rt, ht", "rt", False),
]


@pytest.mark.parametrize("case", EVERY_WAY_CASES, ids=[c[0] for c in EVERY_WAY_CASES])
def test_truncate_every_way(srv, case):
    name, user, statement, table, succeeds = case
    srv.sql("create table if not exists fk_parent (a int primary key)")
    srv.sql("create table if not exists fk_child (a int references fk_parent)")
    srv.sql("grant truncate on rt, fk_parent to truncater")
    srv.sql("truncate rt")
    srv.sql(f"insert into {table} values (1)")
    before = truncates(srv, f"w-{name}-before")
    before_count = counted(srv, user, table)
    if succeeds:
        srv.sql(statement, user=user)
    else:
        with pytest.raises(Exception):
            srv.sql(statement, user=user)
    new = truncates(srv, f"w-{name}-after")[len(before) :]
    mine = [r for r in new if r[0] == f"public.{table}"]
    if succeeds:
        assert mine == [(f"public.{table}", "SUCCESS")], new
        assert counted(srv, user, table) - before_count == 1
    else:
        assert (f"public.{table}", "SUCCESS") not in mine, new
        assert counted(srv, user, table) == before_count
        assert srv.sql(f"select count(*) from {table}") == [(1,)]
