"""ALTER, DROP, index, RENAME and SET SCHEMA of sharded and global tables on
three groups: what every node's catalog shows afterwards, TRUNCATE, the
refusals, atomicity across groups, rights, hostile names and two nodes
changing one table at once."""

import psycopg
import pytest

from crvtest.quillet_cluster import make_cluster, on_each
from crvtest.threads import in_thread
from crvtest import wait_until

ROWS = 60


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    nodes = make_cluster(pg_module_factory)
    for node in nodes:
        node.psql(
            input="""
            insert into quillet.users values ('postgres'), ('carol');
            create role carol;
            create role bob login;
            create schema s2;
            create schema "we""ird.s";
            create schema "oth er""s";
            create type pair as (a int, b int);
            create table rowt (a int, b int);
        """
        )
    return nodes


def sharded(node, name, parts=6, extra=""):
    node.sql(
        f"create table {name} (id int primary key, v int, w text{extra})"
        f" with (distributed_by = 'id', num_parts = {parts})"
    )
    node.sql(f"insert into {name} select g, g, 'w' || g from generate_series(1, {ROWS}) g")


def global_table(node, name):
    node.sql(f"create table {name} (k int primary key, v int) with (global)")


def parts_of(name):
    return f"(select partrelid from quillet.parts where rel = '{name}'::regclass)"


# Each case: table kind, the statement (run on node 2), a query every node
# answers, the answer.  {t} is the case's own table.
CATALOG_CASES = {
    "add column": (
        "sharded",
        "alter table {t} add column extra text default 'd'",
        "select (select count(*) from {t} where extra = 'd'), (select count(*) from pg_attribute"
        " where attname = 'extra' and attrelid in " + parts_of("{t}") + ")",
        [(ROWS, 6)],
    ),
    "drop column": (
        "sharded",
        "alter table {t} drop column w",
        "select (select count(*) from {t}), (select count(*) from pg_attribute where attname = 'w'"
        " and not attisdropped and (attrelid = '{t}'::regclass or attrelid in "
        + parts_of("{t}")
        + "))",
        [(ROWS, 0)],
    ),
    "rename column": (
        "sharded",
        "alter table {t} rename column v to v2",
        "select (select sum(v2) from {t}), (select count(*) from pg_attribute where attname = 'v2'"
        " and attrelid in " + parts_of("{t}") + ")",
        [(ROWS * (ROWS + 1) // 2, 6)],
    ),
    "column type and not null": (
        "sharded",
        "alter table {t} alter column v type bigint, alter column w set not null",
        "select string_agg(distinct format_type(atttypid, atttypmod) || attnotnull::text, ',')"
        " from pg_attribute where attname in ('v', 'w') and attrelid in " + parts_of("{t}"),
        [("bigintfalse,texttrue",)],
    ),
    "create index": (
        "sharded",
        "create index {t}_v on {t} (v)",
        "select to_regclass('{t}_v') is not null, count(*) from pg_index"
        " where indrelid in " + parts_of("{t}") + " and indisprimary is false",
        [(True, 2)],
    ),
    "drop index": (
        "sharded+index",
        "drop index {t}_v",
        "select to_regclass('{t}_v') is null, count(*) from pg_index"
        " where indrelid in " + parts_of("{t}") + " and indisprimary is false",
        [(True, 0)],
    ),
    "rename table": (
        "sharded",
        "alter table {t} rename to {t}_new",
        "select s.relname, (select count(*) from {t}_new),"
        " (select count(*) from pg_class c join quillet.parts p on p.partrelid = c.oid"
        "   where p.rel = s.rel and c.relname ~ '^{t}_new_[0-9]+(_fdw)?$'),"
        " (select count(*) from pg_foreign_table f join quillet.parts p on p.partrelid = f.ftrelid"
        "   where p.rel = s.rel and 'table_name=' || replace((select relname from pg_class"
        "   where oid = f.ftrelid), '_fdw', '') = any(f.ftoptions))"
        " from quillet.sharded_tables s where s.rel = '{t}_new'::regclass",
        [("{t}_new", ROWS, 6, 4)],
    ),
    "set schema": (
        "sharded",
        "alter table {t} set schema s2",
        "select s.nspname, (select count(*) from s2.{t}), (select count(*) from pg_class c"
        "  join quillet.parts p on p.partrelid = c.oid where p.rel = s.rel"
        "  and c.relnamespace = 's2'::regnamespace),"
        " (select count(*) from pg_foreign_table f join quillet.parts p on p.partrelid = f.ftrelid"
        "  where p.rel = s.rel and 'schema_name=s2' = any(f.ftoptions))"
        " from quillet.sharded_tables s where s.rel = 's2.{t}'::regclass",
        [("s2", ROWS, 6, 4)],
    ),
    "owner": (
        "sharded",
        "alter table {t} owner to carol",
        "select count(*) from pg_class where relowner = 'carol'::regrole"
        " and (oid = '{t}'::regclass or oid in " + parts_of("{t}") + ")",
        [(7,)],
    ),
    "tablespace": (
        "sharded",
        "alter table {t} set tablespace pg_default",
        "select count(*) from {t}",
        [(ROWS,)],
    ),
    "drop table": (
        "sharded",
        "drop table {t}",
        "select to_regclass('{t}'), (select count(*) from quillet.sharded_tables"
        " where relname = '{t}'), (select count(*) from quillet.parts p where not exists"
        " (select from quillet.sharded_tables s where s.rel = p.rel))",
        [(None, 0, 0)],
    ),
    "global add column": (
        "global",
        "alter table {t} add column extra int default 7",
        "select count(*) from pg_attribute where attrelid = '{t}'::regclass"
        " and attname = 'extra'",
        [(1,)],
    ),
    "global rename": (
        "global",
        "alter table {t} rename to {t}_new",
        "select relname from quillet.global_tables where relid = '{t}_new'::regclass",
        [("{t}_new",)],
    ),
    "global set schema": (
        "global",
        "alter table {t} set schema s2",
        "select nspname from quillet.global_tables where relid = 's2.{t}'::regclass",
        [("s2",)],
    ),
    "global to local": (
        "global",
        "alter table {t} set (global = false)",
        "select to_regclass('{t}') is not null, (select count(*) from quillet.global_tables"
        " where relname = '{t}'), (select reloptions from pg_class where relname = '{t}')",
        [(True, 0, None)],
    ),
    "global drop": (
        "global",
        "drop table {t}",
        "select to_regclass('{t}'), (select count(*) from quillet.global_tables"
        " where relname = '{t}')",
        [(None, 0)],
    ),
}


@pytest.mark.parametrize("case", list(CATALOG_CASES))
def test_statement_reaches_every_catalog(nodes, case):
    kind, statement, check, expected = CATALOG_CASES[case]
    t = "c_" + "".join(ch if ch.isalnum() else "_" for ch in case)
    if kind.startswith("sharded"):
        sharded(nodes[0], t)
        if kind == "sharded+index":
            nodes[0].sql(f"create index {t}_v on {t} (v)")
    else:
        global_table(nodes[0], t)
    nodes[1].sql(statement.format(t=t))
    want = [tuple(v.format(t=t) if isinstance(v, str) else v for v in row) for row in expected]
    assert on_each(nodes, check.format(t=t)) == [want] * 3
    assert nodes[2].sql("select * from quillet.dictionary_check()") == []


def test_schema_rename_follows_its_tables(nodes):
    for node in nodes:
        node.sql("create schema ren_a")
    sharded(nodes[0], "ren_a.t")
    global_table(nodes[0], "ren_a.g")
    nodes[2].sql("alter schema ren_a rename to ren_b")
    assert (
        on_each(
            nodes,
            "select (select nspname from quillet.sharded_tables"
            "  where rel = 'ren_b.t'::regclass),"
            " (select nspname from quillet.global_tables"
            "  where relid = 'ren_b.g'::regclass),"
            " (select count(*) from ren_b.t)",
        )
        == [[("ren_b", "ren_b", ROWS)]] * 3
    )


def test_drop_schema_cascade_drops_its_tables_everywhere(nodes):
    for node in nodes:
        node.sql("create schema gone")
    sharded(nodes[0], "gone.t")
    global_table(nodes[0], "gone.g")
    nodes[1].sql("drop schema gone cascade")
    assert (
        on_each(
            nodes,
            "select to_regclass('gone.t'), to_regclass('gone.g'),"
            " (select count(*) from quillet.sharded_tables where nspname = 'gone'),"
            " (select count(*) from quillet.global_tables where nspname = 'gone')",
        )
        == [[(None, None, 0, 0)]] * 3
    )


def own_rows(nodes, table):
    """Rows each group holds in its own partitions, counted there."""
    return [
        node.sql1(
            f"select count(*) from {table} t join quillet.parts p"
            " on p.partrelid = t.tableoid where p.rgid = %s",
            (rgid,),
        )
        for rgid, node in enumerate(nodes, 1)
    ]


def test_drop_schema_sent_to_every_group_forgets_its_tables(nodes):
    """Under quillet.broadcast_ddl the schema's own drop goes out; the DROP
    TABLE run for each table then is not routed on the coordinator."""
    for node in nodes:
        node.sql("create schema gone2")
    sharded(nodes[0], "gone2.t")
    global_table(nodes[0], "gone2.g")
    with nodes[1].connect() as c:
        c.execute("set quillet.broadcast_ddl = on")
        c.execute("drop schema gone2 cascade")
    assert (
        on_each(
            nodes,
            "select to_regnamespace('gone2'),"
            " (select count(*) from quillet.sharded_tables where nspname = 'gone2'),"
            " (select count(*) from quillet.global_tables where nspname = 'gone2'),"
            " (select count(*) from quillet.parts p where not exists"
            "  (select from quillet.sharded_tables s where s.rel = p.rel))",
        )
        == [[(None, 0, 0, 0)]] * 3
    )


def test_truncate_empties_every_group(nodes):
    sharded(nodes[0], "trunc")
    assert min(own_rows(nodes, "trunc")) > 0
    nodes[2].sql("truncate trunc")
    assert own_rows(nodes, "trunc") == [0, 0, 0]
    assert on_each(nodes, "select count(*) from trunc") == [[(0,)]] * 3


@pytest.fixture(scope="module")
def refusal_setup(nodes):
    n1 = nodes[0]
    sharded(n1, "rs")
    n1.sql("create index rs_v on rs (v)")
    n1.sql("create table rg (k int primary key, v int) with (global)")
    for node in nodes:
        node.sql("create table rp (id int primary key, v int)")
        node.sql("create index rp_v on rp (v)")
    n1.sql(
        "create table rtyped (id int, p pair, r rowt) with (distributed_by = 'id',"
        " num_parts = 3)"
    )


def fingerprint(node):
    """What a refused statement must leave alone: relations, columns,
    indexes, owners and the library's catalog."""
    return node.sql1(
        """
        select md5(string_agg(x, ';' order by x)) from (
          select c.relname || ':' || c.relnamespace::regnamespace || ':' || c.relkind::text || ':'
                 || c.relowner::regrole || ':' || coalesce(c.reloptions::text, '') || ':'
                 || coalesce((select string_agg(attname || format_type(atttypid, atttypmod)
                                                || attnotnull::text, ',' order by attnum)
                              from pg_attribute where attrelid = c.oid and attnum > 0
                                and not attisdropped), '')
          from pg_class c where c.relnamespace in ('public'::regnamespace, 's2'::regnamespace)
          union all select t.typname || t.typnamespace::regnamespace from pg_type t
           where t.typname = 'pair'
          union all select srvname from pg_foreign_server
          union all select format('%s', s) from quillet.sharded_tables s
          union all select format('%s', g) from quillet.global_tables g
          union all select format('%s', p) from quillet.parts p) q(x)"""
    )


NOT_SUPPORTED = psycopg.errors.FeatureNotSupported
REFUSED = [
    # (statement, error, message)
    (
        "alter table rs enable trigger all",
        NOT_SUPPORTED,
        'unsupported command for ALTER TABLE of sharded or global relation "rs"',
    ),
    (
        "alter table rs cluster on rs_v",
        NOT_SUPPORTED,
        'unsupported command for ALTER TABLE of sharded or global relation "rs"',
    ),
    (
        "alter table rs set (fillfactor = 50)",
        NOT_SUPPORTED,
        'unsupported command for ALTER TABLE of sharded relation "rs"',
    ),
    (
        "alter table rs alter column v type bigint using v + 1",
        NOT_SUPPORTED,
        "unsupported USING clause for sharded relation's ALTER COLUMN TYPE",
    ),
    (
        "alter table rs owner to bob",
        NOT_SUPPORTED,
        'ownership rights of sharded or global relation to non-global user "bob"',
    ),
    ("alter table rs set tablespace nope", NOT_SUPPORTED, 'only to global tablespace "nope"'),
    ("alter table rs set unlogged", NOT_SUPPORTED, "sharded or global tables cannot be unlogged"),
    (
        "alter table rs_1 add column z int",
        NOT_SUPPORTED,
        "cannot ALTER partition of sharded relation rs_1 directly",
    ),
    (
        "alter table rg drop column k",
        NOT_SUPPORTED,
        'cannot drop column "k", because it is a part of global table primary key',
    ),
    (
        "alter table rg drop constraint rg_pkey",
        NOT_SUPPORTED,
        "cannot drop global table primary key",
    ),
    (
        "alter table rg set (global = false, fillfactor = 50)",
        NOT_SUPPORTED,
        "cannot convert table to local and change storage options at the same time",
    ),
    (
        "alter table rg set (global = false), add column z int",
        NOT_SUPPORTED,
        "cannot convert table to local and change storage options at the same time",
    ),
    (
        "alter table rs_1 set schema s2",
        NOT_SUPPORTED,
        'cannot ALTER SCHEMA of partition of sharded relation "rs_1"',
    ),
    ("alter table rs_v set schema s2", NOT_SUPPORTED, 'cannot ALTER SCHEMA of index "rs_v"'),
    (
        "alter table rowt set schema s2",
        NOT_SUPPORTED,
        "cannot ALTER SCHEMA of table if its rowtype used",
    ),
    (
        "alter table rowt add column z int",
        NOT_SUPPORTED,
        "cannot ALTER table if its rowtype used in sharded or global table definition",
    ),
    ("alter table rowt rename to rowt2", NOT_SUPPORTED, "failed to rename table"),
    ("alter table rowt rename column a to c", NOT_SUPPORTED, "failed to rename table column"),
    (
        "alter type pair add attribute c int",
        NOT_SUPPORTED,
        "cannot ALTER attribute of type used in sharded or global table definition",
    ),
    (
        "alter type pair rename to pair2",
        NOT_SUPPORTED,
        "cannot rename type used in sharded or global table definition",
    ),
    (
        "alter type pair rename attribute a to c",
        NOT_SUPPORTED,
        "cannot rename attribute of type used in sharded or global table definition",
    ),
    ("alter type pair set schema s2", NOT_SUPPORTED, "ALTER operation failed"),
    (
        "alter table rs_1 rename to x",
        NOT_SUPPORTED,
        'cannot rename partition of sharded relation "rs_1" directly',
    ),
    ("alter schema quillet rename to x", NOT_SUPPORTED, "cannot rename quillet service schema"),
    (
        "alter server quillet_rg_3 rename to x",
        NOT_SUPPORTED,
        'cannot RENAME foreign server "quillet_rg_3" which is a part of Quillet cluster',
    ),
    ("alter role postgres rename to x", NOT_SUPPORTED, "cannot RENAME global user postgres"),
    (
        "alter index rs_v depends on extension postgres_fdw",
        NOT_SUPPORTED,
        "cannot ALTER INDEX DEPENDS for sharded or global tables",
    ),
    ("drop table rs, rp", NOT_SUPPORTED, "cannot drop local and sharded tables at the same time"),
    (
        "drop table if exists rs, no_such",
        NOT_SUPPORTED,
        "cannot drop local and sharded tables at the same time",
    ),
    ("drop table rs_1", NOT_SUPPORTED, 'cannot drop partition "rs_1" of sharded relation'),
    ("drop table rowt cascade", NOT_SUPPORTED, "failed to drop global table"),
    (
        "drop index rs_v, rp_v",
        NOT_SUPPORTED,
        "cannot drop indexes on local and sharded/global tables at the same time",
    ),
    (
        "drop index concurrently rs_v",
        NOT_SUPPORTED,
        "cannot drop index on sharded relation concurrently",
    ),
    ("drop schema quillet cascade", NOT_SUPPORTED, "cannot drop quillet service schema"),
    (
        "drop type pair cascade",
        NOT_SUPPORTED,
        "cannot drop type used in sharded or global table definition",
    ),
    (
        "drop server quillet_rg_3 cascade",
        NOT_SUPPORTED,
        'cannot DROP foreign server "quillet_rg_3" which is a part of Quillet cluster',
    ),
    (
        "lock table rs in row exclusive mode",
        NOT_SUPPORTED,
        "cannot LOCK row on sharded or global table",
    ),
    (
        "lock table rs, rp",
        NOT_SUPPORTED,
        "cannot LOCK local and sharded/global tables simultaneously",
    ),
    ("vacuum rs, rp", NOT_SUPPORTED, "cannot VACUUM local and sharded tables at the same time"),
    ("alter system set work_mem = '1MB'", NOT_SUPPORTED, "ALTER SYSTEM is not supported"),
]


@pytest.mark.parametrize("statement,error,message", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_statement_changes_nothing(nodes, refusal_setup, statement, error, message):
    before = [fingerprint(node) for node in nodes]
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        nodes[1].sql(statement)
    assert [fingerprint(node) for node in nodes] == before


def test_remote_manual_execution_is_refused(nodes, refusal_setup):
    with nodes[0].connect() as c:
        c.execute("set quillet.manual_execution = on")
        for statement in [
            "create index on rs (w)",
            "alter table rs add column z int",
            "drop table rs",
            "alter table rg rename to rg2",
        ]:
            with pytest.raises(NOT_SUPPORTED, match="not supported for remote manual execution"):
                c.execute(statement)


def test_statement_failing_on_one_group_changes_none(nodes):
    n1, n2, n3 = nodes
    sharded(n1, "atomic")
    # Group 3 alone already has the names the statements want.
    n3.sql("create table atomic_idx_holder (v int)")
    n3.sql("create index atomic_v on atomic_idx_holder (v)")
    n3.sql("create table atomic2_5 (v int)")
    with pytest.raises(psycopg.errors.DuplicateTable, match="atomic_v"):
        n1.sql("create index atomic_v on atomic (v)")
    with pytest.raises(psycopg.errors.DuplicateTable, match="atomic2_5"):
        n2.sql("alter table atomic rename to atomic2")
    assert on_each(
        nodes,
        "select (select count(*) from pg_index where indrelid in "
        + parts_of("atomic")
        + " and not indisprimary),"
        " (select relname from quillet.sharded_tables where rel = 'atomic'::regclass),"
        " (select count(*) from pg_class where relname ~ '^atomic2_[0-9]+(_fdw)?$'),"
        " (select count(*) from atomic),"
        " (select count(*) from pg_prepared_xacts)",
    ) == [[(0, "atomic", 0, ROWS, 0)], [(0, "atomic", 0, ROWS, 0)], [(0, "atomic", 1, ROWS, 0)]]


def test_role_without_rights_is_refused_before_any_lock(nodes):
    """bob owns nothing: each statement fails on the rights check at once,
    while another session holds the table on every group."""
    n1 = nodes[0]
    sharded(n1, "guarded")
    n1.sql("create index guarded_v on guarded (v)")
    statements = [
        "alter table guarded add column z int",
        "drop table guarded",
        "alter table guarded rename to g2",
        "alter table guarded set schema s2",
        "create index on guarded (v)",
        "reindex table guarded",
        "alter table guarded rename column v to v2",
        "alter index guarded_v rename to x",
        "drop index guarded_v",
    ]
    with n1.connect(autocommit=False) as holder:
        holder.execute("lock table guarded in access exclusive mode")
        with n1.connect(user="bob") as bob:
            # Bounded: a lock taken before the check would end in a lock
            # timeout, not in the rights error.
            bob.execute("set lock_timeout = '20s'")
            for statement in statements:
                with pytest.raises(psycopg.errors.InsufficientPrivilege):
                    bob.execute(statement)
            with pytest.raises(psycopg.errors.InsufficientPrivilege), bob.transaction():
                bob.execute("lock table guarded in access exclusive mode")
        holder.rollback()
    assert on_each(nodes, "select count(*) from guarded") == [[(ROWS,)]] * 3


def test_hostile_identifiers_travel_quoted(nodes):
    n1, n2, n3 = nodes
    n1.sql(
        'create table "we""ird.s"."ta""b;le" (id int, "c""ol" int)'
        " with (distributed_by = 'id', num_parts = 3)"
    )
    n1.sql('insert into "we""ird.s"."ta""b;le" select g, g from generate_series(1, 30) g')
    n2.sql('alter table "we""ird.s"."ta""b;le" add column "x""y;drop table rowt" int default 1')
    n3.sql('create index "i""dx" on "we""ird.s"."ta""b;le" ("c""ol")')
    n2.sql('alter table "we""ird.s"."ta""b;le" rename to "ne""w; tab"')
    n3.sql('alter table "we""ird.s"."ne""w; tab" set schema "oth er""s"')
    n1.sql('alter table "oth er""s"."ne""w; tab" rename column "c""ol" to "c2""ol"')
    assert (
        on_each(
            nodes,
            'select count(*), sum("c2""ol"), sum("x""y;drop table rowt")'
            ' from "oth er""s"."ne""w; tab"',
        )
        == [[(30, 465, 30)]] * 3
    )
    assert (
        on_each(
            nodes, "select relname, nspname from quillet.sharded_tables" " where relname like 'ne%'"
        )
        == [[('ne"w; tab', 'oth er"s')]] * 3
    )
    assert on_each(nodes, "select to_regclass('rowt') is not null") == [[(True,)]] * 3
    n2.sql('drop table "oth er""s"."ne""w; tab"')
    assert (
        on_each(nodes, "select count(*) from quillet.sharded_tables" " where relname like 'ne%'")
        == [[(0,)]] * 3
    )


def test_too_long_partition_names_are_refused(nodes):
    n1 = nodes[0]
    base = "l" * 40
    n1.sql(f"create table {base} (id int) with (distributed_by = 'id', num_parts = 3)")
    longer = "m" * 60
    with pytest.raises(psycopg.errors.NameTooLong, match="would be too long"):
        n1.sql(f"alter table {base} rename to {longer}")
    assert (
        on_each(
            nodes,
            "select relname from quillet.sharded_tables"
            f" where relname like 'l%' or relname like 'm%'",
        )
        == [[(base,)]] * 3
    )


def test_two_nodes_altering_one_table_both_succeed(nodes):
    """Both statements wait for a third session; released together, each
    would hold the table on its own group and wait for the other's."""
    n1, n2, _ = nodes
    sharded(n1, "raced")
    with n1.connect(autocommit=False) as holder:
        holder.execute("lock table raced in access exclusive mode")
        workers = []
        for i, node in enumerate((n1, n2)):

            def alter(node=node, i=i):
                with node.connect() as c:
                    c.execute("set statement_timeout = '60s'")
                    c.execute(f"alter table raced add column a{i} int")

            workers.append(in_thread(alter))
        for node in (n1, n2):
            wait_until(
                lambda node=node: node.sql1(
                    "select count(*) from pg_stat_activity where wait_event_type is not null"
                    " and state = 'active' and query like 'alter table raced%%'"
                )
                == 1,
                timeout=60,
                what="both statements waiting",
            )
        holder.commit()
    for thread, box in workers:
        thread.join(90)
        assert "error" not in box, box.get("error")
    assert (
        on_each(
            nodes,
            "select count(*) from pg_attribute where attrelid = 'raced'::regclass"
            " and attname in ('a0', 'a1')",
        )
        == [[(2,)]] * 3
    )


def test_group_down_mid_statement_changes_nothing(nodes):
    n1, n2, n3 = nodes
    sharded(n1, "lonely")
    n3.stop()
    try:
        with pytest.raises(psycopg.Error, match="replication group 3|could not connect"):
            n1.sql("alter table lonely add column z int")
        with pytest.raises(psycopg.Error, match="replication group 3|could not connect"):
            n2.sql("drop table lonely")
        assert (
            on_each(
                nodes[:2],
                "select (select count(*) from pg_attribute"
                " where attrelid = 'lonely'::regclass and attname = 'z'),"
                " (select count(*) from quillet.sharded_tables"
                "  where relname = 'lonely'), (select count(*) from"
                " pg_prepared_xacts)",
            )
            == [[(0, 1, 0)]] * 2
        )
    finally:
        n3.start()
    n1.sql("alter table lonely add column z int")
    assert (
        on_each(
            nodes,
            "select count(*) from pg_attribute where attrelid = 'lonely'::regclass"
            " and attname = 'z'",
        )
        == [[(1,)]] * 3
    )


def exclusive_holders(node, table):
    return node.sql1(
        "select count(*) from pg_locks where relation = to_regclass(%s)"
        " and mode = 'AccessExclusiveLock' and granted",
        (table,),
    )


def test_lock_reaches_every_group_while_schema_sync_is_on(nodes):
    n1 = nodes[0]
    sharded(n1, "locked")
    for sync, holders in (("on", [1, 1, 1]), ("off", [1, 0, 0])):
        with n1.connect(autocommit=False) as c:
            c.execute(f"set quillet.sync_schema = {sync}")
            c.execute("lock table locked in access exclusive mode")
            assert [exclusive_holders(node, "locked") for node in nodes] == holders
            c.rollback()


def test_index_statements_reach_the_groups_of_their_table(nodes):
    n1 = nodes[0]
    global_table(n1, "gidx")
    for node in nodes:
        node.sql("create table pidx (v int)")
    # Outside a transaction block on every group.
    n1.sql("create index concurrently gidx_v on gidx (v)")
    n1.sql("create index pidx_v on pidx (v)")
    assert on_each(
        nodes, "select to_regclass('gidx_v') is not null," " to_regclass('pidx_v') is not null"
    ) == [[(True, True)], [(True, False)], [(True, False)]]
    n1.sql("reindex table concurrently gidx")
    nodes[2].sql("drop index concurrently gidx_v")
    assert on_each(nodes, "select to_regclass('gidx_v')") == [[(None,)]] * 3


def test_cluster_settings_and_mappings_are_not_changed_by_hand(nodes):
    n1 = nodes[0]
    n1.sql(
        "create server ext_srv foreign data wrapper postgres_fdw"
        " options (extended_features 'true')"
    )
    with n1.connect() as c:
        for statement, message in [
            ("alter system set work_mem = '1MB'", "ALTER SYSTEM is not supported"),
            (
                "create user mapping for bob server ext_srv",
                "CREATE USER MAPPING is not supported for this server",
            ),
        ]:
            with pytest.raises(NOT_SUPPORTED, match=message):
                c.execute(statement)
        c.execute("set quillet.sync_schema = off")
        c.execute("alter system set work_mem = '1MB'")
        c.execute("alter system reset work_mem")
        c.execute("create user mapping for bob server ext_srv")
