"""Global tables on three groups: inserts, updates, deletes and truncates made
on any node reach every group in the writer's transaction; a failure on one
group aborts the writer; the receiving side defers deferrable constraints."""

import os
import subprocess

import psycopg
import pytest

from crvtest.quillet_cluster import everywhere, local, make_global_cluster, on_each
from crvtest.threads import in_thread
from crvtest.server import PGBIN


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    return make_global_cluster(pg_module_factory)


def assert_identical(nodes, table, expected=None):
    rows = on_each(nodes, f"select * from {table} order by 1")
    assert rows[0] == rows[1] == rows[2]
    if expected is not None:
        assert rows[0] == expected
    return rows[0]


# Values that must travel as they are: quotes, backslashes, semicolons,
# NULLs, arrays, bytes, json and a time zone.
HOSTILE = "it's a \\ test'); drop table gt; --"


def test_writes_from_every_node_reach_every_group(nodes):
    n1, n2, n3 = nodes
    n1.sql(
        "create table gt (id int primary key, v text, n numeric(10, 2), b bytea,"
        " a int[], j jsonb, t timestamptz) with (global)"
    )
    n1.sql(
        "insert into gt values (1, %s, 1.5, '\\x00ff', '{1,2}', '{\"k\": [1]}',"
        " '2026-01-01 10:00+02'), (2, 'two', null, null, null, null, null)",
        (HOSTILE,),
    )
    n2.sql(
        "insert into gt select g, 'row ' || g, g, null, array[g], null, null"
        " from generate_series(3, 20) g"
    )
    n3.sql("update gt set v = %s, n = null where id between 3 and 5", (HOSTILE + "!",))
    # A key that changes is found on the other groups by its old value.
    n2.sql("update gt set id = 100, a = '{}' where id = 2")
    n3.sql("delete from gt where id in (6, 7) or id > 15 and id < 100")
    n1.sql("update gt set b = '\\x01', j = '[]' where id = 1")
    rows = assert_identical(nodes, "gt")
    assert [r[0] for r in rows] == [1, 3, 4, 5] + list(range(8, 16)) + [100]
    assert rows[0][1] == HOSTILE and bytes(rows[0][3]) == b"\x01" and rows[0][5] == []
    assert rows[1][1:3] == (HOSTILE + "!", None)
    assert rows[-1][4] == []
    # In one transaction with a savepoint rolled back: only what stays ships.
    with n3.connect(autocommit=False) as c:
        c.execute("insert into gt (id, v) values (200, 'kept')")
        c.execute("savepoint s")
        c.execute("insert into gt (id, v) values (201, 'gone')")
        c.execute("rollback to savepoint s")
        c.execute("delete from gt where id = 1")
        c.commit()
    rows = assert_identical(nodes, "gt")
    assert 1 not in [r[0] for r in rows] and (200, "kept") in [r[:2] for r in rows]
    assert 201 not in [r[0] for r in rows]


def test_writes_that_do_not_name_the_table_reach_every_group(nodes):
    """Views, rules, triggers, functions, MERGE, ON CONFLICT, data-modifying
    WITH and COPY write a global table through the executor, where its
    shipping triggers fire; ALTER TABLE rewrites it on every group."""
    n1, n2, _ = nodes
    n1.sql("create table gways (id int primary key, v int) with (global)")
    local(
        n2,
        "create view gways_v as select id, v from gways",
        "create table gways_ruled (id int, v int)",
        "create rule gways_ruled as on insert to gways_ruled"
        " do instead insert into gways values (new.id, new.v)",
        "create table gways_triggering (id int, v int)",
        "create function gways_write() returns trigger language plpgsql as"
        " $$ begin update gways set v = new.v where id = new.id; return null; end $$",
        "create trigger gways_write after insert on gways_triggering"
        " for each row execute function gways_write()",
        "create function gways_drop(k int) returns void language sql as"
        " $$ delete from gways where id = k $$",
    )
    for statement in (
        "insert into gways_v values (1, 1), (2, 2), (3, 3), (4, 4)",
        "insert into gways_ruled values (5, 5)",
        "update gways_v set v = 10 where id = 1",
        "insert into gways_triggering values (2, 20)",
        "select gways_drop(3)",
        "do $$ begin update gways set v = 40 where id = 4; end $$",
        "merge into gways g using (values (5, 50), (6, 6)) s (id, v) on g.id = s.id"
        " when matched then update set v = s.v when not matched then insert values (s.id, s.v)",
        "insert into gways values (6, 0) on conflict (id) do update set v = 60",
        "with gone as (delete from gways where id = 5 returning id)"
        " insert into gways select id + 2, 7 from gone",
    ):
        n2.sql(statement)
    with n2.connect() as c:
        with c.cursor().copy("copy gways from stdin") as copy:
            copy.write_row((8, 8))
    assert_identical(nodes, "gways", [(1, 10), (2, 20), (4, 40), (6, 60), (7, 7), (8, 8)])
    local(n2, "drop view gways_v", "drop rule gways_ruled on gways_ruled")
    n2.sql("alter table gways alter column v type bigint using v * 2")
    assert_identical(nodes, "gways", [(1, 20), (2, 40), (4, 80), (6, 120), (7, 14), (8, 16)])


# A writer whose every output setting differs from the receiving sessions'.
HOSTILE_SETTINGS = {
    "datestyle": "SQL, DMY",
    "timezone": "Asia/Kathmandu",
    "intervalstyle": "sql_standard",
    "extra_float_digits": "-10",
    "bytea_output": "escape",
    "client_encoding": "LATIN1",
}


def test_values_reach_every_group_exactly_whatever_the_writers_settings(nodes):
    n1, n2, _ = nodes
    # Keys that a misread date, offset, interval or float would confuse.
    n1.sql(
        "create table gkey (d date, ts timestamptz, iv interval, f float8, v int,"
        " primary key (d, ts, iv, f)) with (global)"
    )
    n1.sql(
        "insert into gkey select d::date, ts::timestamptz, iv::interval, f, 0"
        " from unnest(array['2024-01-02', '2024-02-01']) d,"
        " unnest(array['2024-01-02 00:00+00', '2024-01-02 00:00+05:45']) ts,"
        " unnest(array['-1 days +01:00', '-1 days -01:00']) iv,"
        " unnest(array[1 / 3::float8, 0.33333]) f"
    )
    n1.sql(
        "create table gexact (id int primary key, d date, ts timestamptz, iv interval,"
        " f float8, r float4, n numeric, t text, b bytea) with (global)"
    )
    n1.sql("insert into gexact (id) select generate_series(1, 4)")
    with n2.connect() as c:
        for name, value in HOSTILE_SETTINGS.items():
            c.execute(f"set {name} = '{value}'")
        c.execute("update gkey set v = 1 where d = '2024-02-01'")
        c.execute("update gkey set v = v + 10 where ts = '2024-01-02 00:00+05:45'")
        c.execute("update gkey set v = v + 100 where iv = '-1 days -01:00'")
        c.execute("update gkey set v = v + 1000 where f = 1 / 3::float8")
        c.execute("delete from gkey where d = '2024-01-02' and v = 0")
        c.execute(
            "update gexact set d = '2024-01-02'::date + id, ts = '2024-03-31 02:30+00'::timestamptz"
            " + id * interval '1 hour', iv = make_interval(months => id, days => -id,"
            " secs => id * 1.5), f = (array[1 / 3::float8, '-0', 'NaN', '-Infinity'])[id],"
            " r = 1 / 3::float4 * id, n = 1 / 7::numeric * id, t = 'é ß ' || id,"
            " b = decode('00ff5c27', 'hex')"
        )
        # The other ways a row changes ship the same way.
        c.execute(
            "merge into gexact t using (values (1, '03/02/2020'::date)) s(id, d)"
            " on t.id = s.id when matched then update set d = s.d"
        )
        c.execute(
            "insert into gexact (id, ts) values (2, '01/02/2021 10:00')"
            " on conflict (id) do update set ts = excluded.ts"
        )
        c.execute(
            "merge into gkey t using (select 0 as v) s on t.v = s.v" " when matched then delete"
        )
    text = "select t::text from {} t order by 1"
    for table in ("gkey", "gexact"):
        copies = on_each(nodes, text.format(table))
        assert copies[0] == copies[1] == copies[2], table
    # Every key was found on every group: 15 rows remain, their counts as written.
    assert sorted(v for (v,) in n1.sql("select v from gkey")) == sorted(
        d * 1 + ts * 10 + iv * 100 + f * 1000
        for d in (0, 1)
        for ts in (0, 1)
        for iv in (0, 1)
        for f in (0, 1)
        if d or ts or iv or f
    )
    assert n1.sql("select f::text, r::text, t from gexact order by id") == [
        ("0.3333333333333333", "0.33333334", "é ß 1"),
        ("-0", "0.6666667", "é ß 2"),
        ("NaN", "1", "é ß 3"),
        ("-Infinity", "1.3333334", "é ß 4"),
    ]


def test_a_group_that_changes_other_rows_fails_the_statement(nodes):
    n1, _, n3 = nodes
    n1.sql("create table gcnt (id int primary key, v int) with (global)")
    n1.sql("insert into gcnt values (1, 0), (2, 0), (3, 0)")
    # Group 3 loses row 2 behind quillet's back (no trigger fires as replica,
    # which a session allows itself with schema sync off).
    with n3.connect() as c:
        c.execute("set quillet.sync_schema = off")
        c.execute("set session_replication_role = replica")
        c.execute("delete from gcnt where id = 2")
    for write, counts in (
        ("update gcnt set v = 1 where id = 2", "0 rows .* changed 1"),
        ("delete from gcnt where id > 1", "1 rows .* changed 2"),
    ):
        with pytest.raises(psycopg.errors.DataCorrupted, match="group 3 changed " + counts):
            n1.sql(write)
    assert n1.sql("select * from gcnt order by 1") == [(1, 0), (2, 0), (3, 0)]


def test_large_statements_are_shipped_in_batches(nodes):
    n1, n2, _ = nodes
    n2.sql("create table gbig (id int primary key, pad text) with (global)")
    with n2.connect() as c:
        c.execute("set quillet.gt_batch_size = 1000")
        c.execute("set quillet.weft_tracelog = on")
        c.execute("set quillet.weft_tracelog_categories = 'query'")
        start = n2.log_size()
        # 3,000 rows of about 110 bytes: far more than one batch of 1,000 bytes.
        c.execute("insert into gbig select g, repeat('x', 100) from generate_series(1, 3000) g")
        copies = n2.log_text()[start:].count('COPY public.gbig FROM STDIN BINARY on external')
        c.execute("delete from gbig where id % 3 = 0")
        c.execute("reset quillet.weft_tracelog")
    # Every batch went to both other groups; about 110 bytes a row.
    assert copies >= 2 * 250
    assert (
        on_each(
            nodes, "select count(*), sum(id), md5(string_agg(pad, '' order by id))" " from gbig"
        )
        == [
            [
                (
                    2000,
                    sum(i for i in range(1, 3001) if i % 3),
                    n1.sql1("select md5(string_agg(pad, '' order by id))" " from gbig"),
                )
            ]
        ]
        * 3
    )
    # An empty insert ships nothing and fails nowhere.
    n1.sql("insert into gbig select 1, 'x' where false")


def test_truncate_ships_its_options(nodes):
    n1, n2, n3 = nodes
    n1.sql("create table gparent (id serial primary key)" " with (global)")
    n1.sql("create table gchild (id int primary key, p int references gparent) with (global)")
    n2.sql("insert into gparent values (default), (default)")
    n2.sql("insert into gchild values (1, 1)")
    # Without CASCADE every group refuses, as the local one does.
    with pytest.raises(psycopg.errors.FeatureNotSupported):
        n3.sql("truncate gparent")
    n3.sql("truncate gparent restart identity cascade")
    assert (
        on_each(nodes, "select (select count(*) from gparent) + (select count(*) from gchild)")
        == [[(0,)]] * 3
    )
    # The identity restarted on every group: the next row gets 1 wherever it is made.
    assert n2.sql1("insert into gparent values (default) returning id") == 1
    assert_identical(nodes, "gparent", [(1,)])


def test_a_failure_on_one_group_aborts_the_writer(nodes):
    n1, n2, n3 = nodes
    n1.sql("create table gfail (id int primary key, v text) with (global)")
    n1.sql("insert into gfail values (1, 'one')")
    # Group 3 alone refuses some rows (a trigger of its own, not broadcast).
    n3.sql(
        "create function refuse_bad() returns trigger language plpgsql as $$"
        " begin if new.v = 'bad' then raise exception 'group 3 refuses %', new.id; end if;"
        " return new; end $$"
    )
    n3.sql(
        "create trigger refuse_bad before insert or update on gfail"
        " for each row execute function refuse_bad()"
    )
    writes = [
        (n1, "insert into gfail values (2, 'good'), (3, 'bad')"),
        (n2, "update gfail set v = 'bad' where id = 1"),
    ]
    for node, write in writes:
        with pytest.raises(psycopg.errors.RaiseException, match="group 3 refuses"):
            node.sql(write)
        # Earlier work of the same transaction goes too.
        with node.connect(autocommit=False) as c:
            c.execute("insert into gfail values (10, 'before')")
            with pytest.raises(psycopg.errors.RaiseException):
                c.execute(write)
            c.rollback()
        assert_identical(nodes, "gfail", [(1, "one")])
    # A group that cannot be reached fails the write; nothing stays anywhere.
    n3.stop()
    try:
        with pytest.raises(psycopg.errors.Error):
            n1.sql("insert into gfail values (4, 'four')")
        assert [n.sql("select * from gfail order by 1") for n in (n1, n2)] == [[(1, "one")]] * 2
        assert n2.sql1("select count(*) from pg_prepared_xacts") == 0
    finally:
        n3.start()
    n2.sql("insert into gfail values (4, 'four')")
    assert_identical(nodes, "gfail", [(1, "one"), (4, "four")])


def test_receiving_groups_defer_deferrable_constraints(nodes):
    n1 = nodes[0]
    n1.sql(
        "create table gswap (id int primary key, rank int,"
        " constraint gswap_rank unique (rank) deferrable) with (global)"
    )
    n1.sql("insert into gswap values (1, 1), (2, 2)")
    # Shipped row by row, the swap passes through a duplicate rank.
    n1.sql("update gswap set rank = 3 - rank")
    assert_identical(nodes, "gswap", [(1, 2), (2, 1)])
    # A deferrable key cannot find its rows by the old key mid-statement:
    # changing it is refused before anything ships.
    n1.sql("create table gkswap (k int primary key deferrable, v text) with (global)")
    n1.sql("insert into gkswap values (1, 'a'), (2, 'b')")
    with pytest.raises(psycopg.errors.FeatureNotSupported, match="deferrable primary key"):
        n1.sql("update gkswap set k = 3 - k")
    n1.sql("update gkswap set v = 'c' where k = 2")
    assert_identical(nodes, "gkswap", [(1, "a"), (2, "c")])


def test_many_columns_and_keyless_tables(nodes):
    n1, n2, _ = nodes
    columns = ", ".join(f"c{i} int" for i in range(1, 141))
    n1.sql(f"create table gwide (id int primary key, {columns}) with (global)")
    n1.sql("insert into gwide (id) values (1)")
    n2.sql("update gwide set c2 = 2, c130 = 130, c140 = 140 where id = 1")
    assert_identical(nodes, "gwide")
    assert n1.sql("select c2, c130, c140 from gwide") == [(2, 130, 140)]
    # Without a primary key inserts still ship; updates and deletes cannot
    # name their row on the other groups and are refused.
    n1.sql("create table gnokey (v int) with (global)")
    n2.sql("insert into gnokey values (1), (1)")
    assert on_each(nodes, "select count(*) from gnokey") == [[(2,)]] * 3
    for write in ("update gnokey set v = 2", "delete from gnokey"):
        with pytest.raises(psycopg.errors.FeatureNotSupported, match="has no primary key"):
            n1.sql(write)
    assert on_each(nodes, "select sum(v) from gnokey") == [[(2,)]] * 3


@pytest.mark.parametrize(
    "statement",
    [
        "drop trigger quillet_gt_update on gtrig",
        "drop trigger if exists quillet_gt_truncate on public.gtrig",
        "drop trigger quillet_gt_insert on gtrig cascade",
        "alter table gtrig disable trigger quillet_gt_update",
        "alter table gtrig disable trigger all",
        # Fired only in the replica role, it would no longer ship.
        "alter table gtrig enable replica trigger quillet_gt_insert",
        "create or replace trigger quillet_gt_update after update on gtrig"
        " for each row execute function own()",
        "alter trigger quillet_gt_insert on gtrig rename to mine",
        # A dependency would drop the trigger with the extension.
        "alter trigger quillet_gt_insert on gtrig depends on extension pg_trgm",
    ],
)
def test_shipping_triggers_stay(nodes, statement):
    n1, n2, _ = nodes
    n1.sql("create table if not exists gtrig (id int primary key, v int) with (global)")
    n2.sql(
        "create or replace function own() returns trigger language plpgsql"
        " as $$ begin return new; end $$"
    )
    n2.sql(
        "create or replace trigger own before insert on gtrig for each row execute function own()"
    )
    n2.sql("create extension if not exists pg_trgm")
    with pytest.raises(psycopg.errors.FeatureNotSupported, match="gtrig"):
        n2.sql(statement)
    # A trigger of the user's own goes as stock lets it.
    n2.sql("drop trigger own on gtrig")
    n2.sql("insert into gtrig values (1, 1) on conflict (id) do update set v = gtrig.v + 1")
    assert_identical(nodes, "gtrig")


# Under session_replication_role = replica the shipping triggers do not
# fire: every way of writing a global table is refused there.
REPLICA_WRITES = [
    "insert into grep values (10, 10)",
    "update grep set v = 5",
    "delete from grep",
    "merge into grep using (select 1 as id) s on grep.id = s.id when matched then delete",
    "with w as (insert into grep values (11, 11) returning id) select count(*) from w",
    "truncate grep",
    "copy grep from stdin",
    # Through SPI.
    "do $$ begin insert into grep values (13, 13); end $$",
    "do $$ begin truncate grep; end $$",
]


@pytest.mark.parametrize("statement", REPLICA_WRITES)
def test_writes_under_replica_role_are_refused(nodes, statement):
    n1 = nodes[0]
    n1.sql("create table if not exists grep (id int primary key, v int) with (global)")
    n1.sql("insert into grep values (1, 1) on conflict do nothing")
    with n1.connect() as c:
        c.execute("set session_replication_role = replica")
        with pytest.raises(
            psycopg.errors.FeatureNotSupported,
            match='global table "grep" .* session_replication_role',
        ):
            if statement.startswith("copy"):
                with c.cursor().copy(statement) as copy:
                    copy.write("12\t12\n")
            else:
                c.execute(statement)
        # A plain table still takes the write.
        c.execute("set quillet.sync_schema = off")
        c.execute("create table if not exists plain_rep (k int)")
        c.execute("set quillet.sync_schema = on")
        c.execute("insert into plain_rep values (1)")
    assert_identical(nodes, "grep")
    assert on_each(nodes, "select count(*) from grep") == [[(1,)]] * 3


def test_no_truncate_cascades_into_a_global_table_under_replica_role(nodes):
    """TRUNCATE ... CASCADE empties the tables that reference the named one
    without naming them, and in the replica role no shipping trigger fires.
    A global table references only global tables, which are named and so
    refused; a key to a local table is refused when added later too."""
    n1 = nodes[0]
    everywhere(nodes, "create table lref (id int primary key)", "insert into lref values (1)")
    n1.sql("create table gcascade (id int primary key, r int) with (global)")
    n1.sql("insert into gcascade values (1, 1)")
    with pytest.raises(psycopg.errors.FeatureNotSupported, match="should reference global table"):
        n1.sql("alter table gcascade add foreign key (r) references lref")
    n1.sql(
        "create table gcascade_child (id int primary key, p int references gcascade) with (global)"
    )
    n1.sql("insert into gcascade_child values (1, 1)")
    with n1.connect() as c:
        c.execute("set session_replication_role = replica")
        c.execute("truncate lref cascade")
        with pytest.raises(
            psycopg.errors.FeatureNotSupported,
            match='global table "gcascade" .* session_replication_role',
        ):
            c.execute("truncate gcascade cascade")
    assert (
        on_each(
            nodes, "select (select count(*) from gcascade), (select count(*) from gcascade_child)"
        )
        == [[(1, 1)]] * 3
    )


TRIGGER_MISUSE = [
    # (trigger definition, statement, error, message)
    (
        "before insert on misuse for each row execute function quillet.gt_modify('2', 'id')",
        "insert into misuse values (1, null)",
        psycopg.errors.FeatureNotSupported,
        "only as a after trigger",
    ),
    (
        "after update on misuse for each statement execute function quillet.gt_modify('2', 'id')",
        "update misuse set v = 1",
        psycopg.errors.FeatureNotSupported,
        "only for TRUNCATE, INSERT or DELETE",
    ),
    (
        "after truncate on misuse execute function quillet.gt_modify('2', 'id')",
        "truncate misuse",
        psycopg.errors.FeatureNotSupported,
        "incorrect number of arguments for gt_modify",
    ),
    (
        "after delete on misuse execute function quillet.gt_modify('2')",
        "delete from misuse",
        psycopg.errors.FeatureNotSupported,
        "incorrect number of arguments for gt_modify",
    ),
    (
        "after delete on misuse execute function quillet.gt_modify()",
        "delete from misuse",
        psycopg.errors.FeatureNotSupported,
        "list of replication groups",
    ),
    (
        "after delete on misuse referencing old table as o for each statement"
        " execute function quillet.gt_modify('2,x', 'id')",
        "delete from misuse",
        psycopg.errors.SyntaxError,
        "first argument must be",
    ),
    (
        "after delete on misuse referencing old table as o for each statement"
        " execute function quillet.gt_modify('2', 'id,\"')",
        "delete from misuse",
        psycopg.errors.SyntaxError,
        "second argument must be",
    ),
    (
        "after delete on misuse referencing old table as o for each statement"
        " execute function quillet.gt_modify('2', 'gone')",
        "delete from misuse",
        psycopg.errors.InternalError,
        "attribute gone is missing",
    ),
    (
        "after delete on misuse referencing old table as o for each statement"
        " execute function quillet.gt_modify('2', 'v')",
        "delete from misuse",
        psycopg.errors.InternalError,
        "NULL value cannot be part of a primary key",
    ),
    (
        "after insert on misuse execute function quillet.gt_constraints()",
        "insert into misuse values (2, 2)",
        psycopg.errors.FeatureNotSupported,
        "gt_constraints is not expected",
    ),
]


@pytest.mark.parametrize("definition,statement,error,message", TRIGGER_MISUSE)
def test_misused_triggers_are_refused(nodes, definition, statement, error, message):
    n1 = nodes[0]
    with n1.connect(autocommit=False) as c:
        c.execute("create table misuse (id int, v int)")
        c.execute("insert into misuse values (1, null)")
        c.execute(f"create trigger t {definition}")
        with pytest.raises(error, match=message):
            c.execute(statement)
        c.rollback()


def test_manual_execution_and_rights(nodes):
    n1, n2, _ = nodes
    n1.sql("create table gright (id int primary key) with (global)")
    with n1.connect() as c:
        c.execute("set quillet.manual_execution = on")
        with pytest.raises(
            psycopg.errors.FeatureNotSupported, match="not supported for remote manual execution"
        ):
            c.execute("insert into gright values (1)")
    # A role without rights on the table is refused before anything ships.
    with pytest.raises(psycopg.errors.InsufficientPrivilege):
        n2.sql("insert into gright values (2)", user="bob")
    assert on_each(nodes, "select count(*) from gright") == [[(0,)]] * 3


def test_concurrent_writers_on_three_nodes(nodes, tmp_path):
    n1 = nodes[0]
    n1.sql("create table gcount (id int primary key, n int not null) with (global)")
    n1.sql("insert into gcount select g, 0 from generate_series(1, 30) g")
    clients, transactions = 3, 30
    procs = []
    for i, node in enumerate(nodes):
        # Each node's clients share ten rows: the node's own lock queue
        # orders them; the other groups see one writer per row.
        script = tmp_path / f"node{i}.sql"
        script.write_text(
            f"\\set k random({i * 10 + 1}, {i * 10 + 10})\n"
            "update gcount set n = n + 1 where id = :k;\n"
        )
        procs.append(
            subprocess.Popen(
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
        )
    for proc in procs:
        out, err = proc.communicate(timeout=600)
        assert proc.returncode == 0, out + err
        assert "number of failed transactions: 0 " in out, out
    per_node = clients * transactions
    assert (
        on_each(nodes, "select (id - 1) / 10, sum(n) from gcount group by 1 order by 1")
        == [[(0, per_node), (1, per_node), (2, per_node)]] * 3
    )
    assert_identical(nodes, "gcount")


def test_writers_on_three_nodes_sharing_rows(nodes):
    """Nodes update the same rows at once: a write that meets another node's
    (a wait across groups no single server sees) times out and rolls back
    everywhere; every write that commits is on every copy."""
    n1 = nodes[0]
    n1.sql("create table gshared (id int primary key, n int not null) with (global)")
    n1.sql("insert into gshared select g, 0 from generate_series(1, 4) g")
    rounds = 12

    def writer(node, seed):
        done = [0] * 5
        with node.connect() as c:
            c.execute("set statement_timeout = '3s'")
            for i in range(rounds):
                k = (seed + i) % 4 + 1
                try:
                    c.execute("update gshared set n = n + 1 where id = %s", (k,))
                    done[k] += 1
                except (
                    psycopg.errors.QueryCanceled,
                    psycopg.errors.LockNotAvailable,
                    psycopg.errors.DeadlockDetected,
                    psycopg.errors.SerializationFailure,
                ):
                    pass
        return done

    threads = [
        in_thread(lambda node=node, seed=seed: writer(node, seed))
        for node in nodes
        for seed in (0, 1)
    ]
    for t, _ in threads:
        t.join(600)
        assert not t.is_alive()
    boxes = [box for _, box in threads]
    assert all("result" in box for box in boxes), boxes
    committed = [sum(box["result"][k] for box in boxes) for k in range(1, 5)]
    assert sum(committed) > 0
    assert_identical(nodes, "gshared", [(k, committed[k - 1]) for k in range(1, 5)])
    assert on_each(nodes, "select count(*) from pg_prepared_xacts") == [[(0,)]] * 3


def local_partition(node, parent):
    """The name of the partition of `parent` this group holds itself."""
    return node.sql1(
        "select c.relname from pg_inherits i join pg_class c on c.oid = i.inhrelid"
        " where i.inhparent = %s::regclass and c.relkind = 'r'",
        (parent,),
    )


AUDIT = (
    "create function au_write() returns trigger language plpgsql as"
    " $$ begin insert into public.au_log (id, v) values (new.id, new.v); return null; end $$"
)

# Ways a group's remote part writes a global table beside what the
# coordinator ships: each would leave that group with rows no other has.
REMOTE_PART_WRITES = {
    # An audit trigger cloned onto every partition fires again where
    # postgres_fdw updates a partition.
    "partition-trigger": (
        lambda nodes: everywhere(
            nodes, "create trigger au after update on au_s for each row execute function au_write()"
        ),
        "update au_s set v = v + 1",
    ),
    # A rule's action runs beside postgres_fdw's update as a statement of
    # its own.
    "partition-rule": (
        lambda nodes: local(
            nodes[1],
            f"create rule au as on update to {local_partition(nodes[1], 'au_s')}"
            " do also insert into public.au_log (id, v) values (new.id, new.v)",
        ),
        "update au_s set v = v + 1",
    ),
    # A trigger of the global table itself fires again for the shipped
    # update, on every group.
    "global-table-trigger": (
        lambda nodes: everywhere(
            nodes, "create trigger au after update on au_g for each row execute function au_write()"
        ),
        "update au_g set v = v + 1",
    ),
}


@pytest.fixture
def audited(nodes):
    n1 = nodes[0]
    # Keyless: inserts alone ship, and a row written twice shows.
    n1.sql("create table au_log (id int, v int) with (global)")
    n1.sql("create table au_g (id int primary key, v int) with (global)")
    n1.sql(
        "create table au_s (id int primary key, v int) with (distributed_by = 'id', num_parts = 3)"
    )
    everywhere(nodes, AUDIT)
    n1.sql("insert into au_s select g, 0 from generate_series(1, 12) g")
    n1.sql("insert into au_g select g, 0 from generate_series(1, 3) g")
    yield nodes
    n1.sql("drop table au_s, au_g, au_log")
    everywhere(nodes, "drop function au_write()")


@pytest.mark.parametrize("way", REMOTE_PART_WRITES)
def test_a_global_table_written_inside_a_remote_part_is_refused(audited, way):
    nodes = audited
    n1, n2, _ = nodes
    define, statement = REMOTE_PART_WRITES[way]
    define(nodes)
    before = assert_identical(nodes, "au_s")
    with pytest.raises(
        psycopg.errors.FeatureNotSupported, match="inside another group's remote part"
    ):
        n1.sql(statement)
    assert on_each(nodes, "select count(*) from au_log") == [[(0,)]] * 3
    assert assert_identical(nodes, "au_s") == before


def test_a_trigger_that_skips_remote_parts_records_every_row_once(audited):
    """The coordinator fires a partitioned table's trigger on its foreign
    partitions too: a trigger that writes a global table and skips remote
    parts records each row once, on every group."""
    nodes = audited
    n1, n2, _ = nodes
    everywhere(
        nodes,
        "create trigger au after update on au_s for each row"
        " when (current_setting('quillet.remote_part_proof') = '') execute function au_write()",
    )
    n2.sql("update au_s set v = 7 where id <= 6")
    logged = on_each(nodes, "select id, v from au_log order by id")
    assert logged == [[(i, 7) for i in range(1, 7)]] * 3


def test_a_plain_roles_sync_lists_push_nothing_that_changes_who_a_group_session_is(nodes):
    """quillet.sync_cluster_settings_blacklist and _forcelist are any role's
    to set: whatever bob puts in them, the group's session his write ships
    through keeps its own identity and transaction; a setting any role may
    set still travels (so the session shows what was sent)."""
    n1, n2, n3 = nodes
    n1.sql("create table gpush (id int primary key) with (global)")
    n1.sql("grant all on gpush to bob")
    for server in ("quillet_rg_2", "quillet_rg_3"):
        local(
            n1,
            f"create user mapping for bob server {server}"
            " options (user 'bob', password_required 'false')",
        )
    seen = "current_user, current_setting('role'), current_setting('statement_timeout')"
    for node in (n2, n3):
        local(
            node,
            "create table pushed (u text, r text, st text)",
            "grant insert on pushed to bob",
            "create function record_session() returns trigger language plpgsql as"
            f" $$ begin insert into public.pushed select {seen}; return null; end $$",
            "create trigger record after insert on gpush for each row"
            " execute function record_session()",
        )
    with n1.connect(user="bob") as c:
        c.execute("set quillet.sync_cluster_settings_blacklist = ''")
        c.execute("reset quillet.sync_cluster_settings_blacklist")
        c.execute("set quillet.sync_cluster_settings_forcelist = 'role, session_authorization'")
        c.execute("set role bob")
        c.execute("set statement_timeout = '4321s'")
        c.execute("insert into gpush values (1)")
    for node in (n2, n3):
        assert node.sql("select * from pushed") == [("bob", "none", "4321s")]


# ALTER TABLE that fills a global table's stored rows from an expression
# each group would evaluate apart: (statement, what the error names).
MUTABLE_FILLS = {
    "default-now": ("add column x timestamptz default now()", "a default"),
    "default-random": ("add column x float8 default random()", "a default"),
    "default-uuid": ("add column x uuid default gen_random_uuid()", "a default"),
    "domain-default": ("add column x gfill_stamp", "its domain's default"),
    "identity": ("add column x int generated always as identity", "identity"),
    "using-volatile": ("alter column v type text using v || random()::text", "a USING expression"),
    "stable-coercion": ("alter column t type text", "its type's coercion"),
}


@pytest.fixture
def gfill(nodes):
    nodes[0].sql("create table gfill (id int primary key, v int, t timestamptz) with (global)")
    nodes[0].sql("insert into gfill values (1, 1, '2026-01-02 03:04Z'), (2, 2, null)")
    everywhere(nodes, "create domain gfill_stamp as timestamptz default clock_timestamp()")
    yield nodes
    nodes[0].sql("drop table gfill")
    everywhere(nodes, "drop domain gfill_stamp")


@pytest.mark.parametrize("case", MUTABLE_FILLS)
def test_alter_table_filling_a_global_table_from_a_mutable_expression_is_refused(gfill, case):
    nodes = gfill
    statement, what = MUTABLE_FILLS[case]
    before = assert_identical(nodes, "gfill")
    with pytest.raises(psycopg.errors.FeatureNotSupported, match=what):
        nodes[1].sql(f"alter table gfill {statement}")
    assert assert_identical(nodes, "gfill") == before


def test_alter_table_filling_a_global_table_from_immutable_expressions_runs(gfill):
    nodes = gfill
    nodes[2].sql("alter table gfill add column c int default 7, alter column v type bigint")
    nodes[2].sql("alter table gfill alter column v type numeric(6, 1) using v * 1.5")
    nodes[2].sql("alter table gfill add column s timestamptz, alter column s set default now()")
    rows = assert_identical(nodes, "gfill")
    assert [(r[0], r[1], r[3], r[4]) for r in rows] == [(1, 1.5, 7, None), (2, 3.0, 7, None)]
