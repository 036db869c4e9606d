"""Global sequences on three groups: values unique across the cluster however
many sessions on however many nodes take them, blocks reserved from one
interval, and their DDL from any node."""

import os
import subprocess
import threading
import time

import psycopg
import pytest

from crvtest.quillet_cluster import local, make_global_cluster, on_each
from crvtest.server import PGBIN

INT8_MAX = 9223372036854775807


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    return make_global_cluster(pg_module_factory)


def catalog(nodes, name):
    """(seqmin, seqmax, seqblk) of the sequence on every group, and each
    group's seqend."""
    rows = on_each(
        nodes,
        "select seqmin, seqmax, seqblk, seqend from quillet.sequence"
        " where seqns = 'public' and seqname = %s",
        (name,),
    )
    return [r[0][:3] if r else None for r in rows], [r[0][3] if r else None for r in rows]


def run_pgbench(nodes, clients, transactions, script):
    """pgbench with the script on every node at once (clients[i] on node i);
    every transaction must succeed."""
    procs = [
        subprocess.Popen(
            [
                os.path.join(PGBIN, "pgbench"),
                "-n",
                "-c",
                str(count),
                "-t",
                str(transactions),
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
        for node, count in zip(nodes, clients)
    ]
    for proc in procs:
        out, err = proc.communicate(timeout=600)
        assert proc.returncode == 0, out + err
        assert "number of failed transactions: 0 " in out, out


@pytest.mark.parametrize(
    "call,expected",
    [
        ("select quillet.create_sequence('create sequence d8')", (1, INT8_MAX, 65536)),
        ("select quillet.create_sequence('create sequence d4 as integer')", (1, 2147483647, 8192)),
        (
            "select quillet.create_sequence('create sequence d2 as smallint maxvalue 300', true, 7)",
            (1, 300, 7),
        ),
        (
            "select quillet.create_sequence('create sequence d5 minvalue 5 no cycle cache 1',"
            " block_size => 100)",
            (5, INT8_MAX, 100),
        ),
    ],
)
def test_create_registers_the_sequence_on_every_group(nodes, call, expected):
    nodes[1].sql(call)
    name = call.split("create sequence ")[1].split()[0].rstrip("')")
    ranges, ends = catalog(nodes, name)
    assert ranges == [expected] * 3 and ends == [0] * 3
    assert on_each(nodes, "select to_regclass(%s) is not null", (name,)) == [[(True,)]] * 3


def test_blocks_are_reserved_in_turn(nodes):
    n1, n2, n3 = nodes
    n1.sql("select quillet.create_sequence('create sequence turns', block_size => 10)")
    assert [n.sql1("select nextval('turns')") for n in (n1, n2, n3, n1, n2)] == [1, 11, 21, 2, 12]
    ranges, ends = catalog(nodes, "turns")
    assert ranges == [(31, INT8_MAX, 10)] * 3 and ends == [10, 20, 30]
    # The eleventh value of group 1 reserves its next block after group 3's.
    assert n1.sql1("select max(nextval('turns')) from generate_series(1, 9)") == 31
    assert catalog(nodes, "turns")[1] == [40, 20, 30]
    # currval gives what nextval handed out; a plain sequence stays plain.
    with n2.connect() as c:
        assert c.execute("select nextval('turns'), currval('turns')").fetchone() == (13, 13)
    n2.sql("create sequence plain_s")
    assert n2.sql1("select nextval('plain_s')") == 1


# Paths that draw a sequence's value without naming nextval in the query.
DRAWING_PATHS = {
    "inlined sql function": "select next_inlined() from generate_series(1, 12)",
    "sql function": "select g, next_sql() from generate_series(1, 12) g",
    "plpgsql": "select next_plpgsql() from generate_series(1, 12)",
    "default in insert": "insert into drawn select from generate_series(1, 12) returning v",
    "prepared": "select nextval('paths') from generate_series(1, 12)",
    "merge insert": "merge into drawn using generate_series(1, 12) g on false"
    " when not matched then insert values (nextval('paths')) returning v",
    "merge default": "merge into drawn using generate_series(1, 12) g on false"
    " when not matched then insert default values returning v",
    "merge update": "merge into matched m using (select 1) s on true"
    " when matched then update set v = nextval('paths') returning m.v",
    "merge inlined": "merge into drawn using generate_series(1, 12) g on false"
    " when not matched then insert values (next_inlined()) returning v",
    "on conflict": "insert into matched select g from generate_series(1, 12) g"
    " on conflict (k) do update set v = nextval('paths') returning v",
    "returning": "insert into drawn select from generate_series(1, 12)"
    " returning nextval('paths')",
    "trigger": "insert into triggered select from generate_series(1, 12) returning v",
    "update moving a row": "update moved set k = 2, v = nextval('paths') where k = 1 returning v",
    "named at run time": "select nextval(format('%s', 'paths')) from generate_series(1, 12)",
}


def test_every_path_draws_from_the_blocks(nodes):
    nodes[0].sql("select quillet.create_sequence('create sequence paths', block_size => 5)")
    for node in nodes:
        node.psql(
            input="""
            create function next_inlined() returns bigint language sql
                as $$ select nextval('paths') $$;
            create function next_sql() returns setof bigint language sql
                as $$ select nextval('paths') $$;
            create function next_plpgsql() returns bigint language plpgsql
                as $$ begin return nextval('paths'); end $$;
            create table drawn (v bigint default nextval('paths'));
            create table matched (k int primary key, v bigint);
            insert into matched select g, 0 from generate_series(1, 12) g;
            create table triggered (v bigint);
            create function draw_in_trigger() returns trigger language plpgsql
                as $$ begin new.v := nextval('paths'); return new; end $$;
            create trigger draws before insert on triggered
                for each row execute function draw_in_trigger();
            create table moved (k int, v bigint) partition by list (k);
            create table moved_1 partition of moved for values in (1);
            create table moved_2 partition of moved for values in (2);
            insert into moved select 1, 0 from generate_series(1, 12);"""
        )
    values = []
    for name, query in DRAWING_PATHS.items():
        for node in nodes:
            with node.connect() as c:
                rows = c.execute(query, prepare=True).fetchall()
            values += [row[-1] for row in rows]
        assert len(values) == len(set(values)), name
    # COPY fills defaults without planning: a default it would take from a
    # global sequence is refused; given values, or a plain default, load.
    n1 = nodes[0]
    n1.sql("create table copied (v bigint default nextval('paths'), w int default 0)")
    # A domain's default is the column's when the column names none.
    n1.sql("create domain drawn_id as bigint default nextval('paths')")
    n1.sql("create table copied_dom (v drawn_id, w int)")
    # An old-style default names its sequence by text, resolved when it runs.
    n1.sql("create table copied_txt (v bigint default nextval('paths'::text), w int)")
    with n1.connect() as c:
        for statement in (
            "copy copied (w) from stdin",
            "copy copied from stdin (default '?')",
            "copy copied_dom (w) from stdin",
            "copy copied_txt (w) from stdin",
        ):
            with pytest.raises(
                psycopg.errors.FeatureNotSupported,
                match='cannot fill column "v" from global sequence "paths"',
            ):
                with c.cursor().copy(statement) as copy:
                    copy.write("1\n" if "(w)" in statement else "?\t1\n")
        for statement, line in (
            ("copy copied (v) from stdin", "7\n"),
            ("copy copied from stdin", "8\t2\n"),
        ):
            with c.cursor().copy(statement) as copy:
                copy.write(line)
    assert n1.sql("select v, w from copied order by v") == [(7, 0), (8, 2)]


def test_copy_where_drawing_a_global_sequence_is_refused(nodes):
    """COPY evaluates its WHERE clause without planning it, as it fills
    defaults: a draw there would take plain local values."""
    n1 = nodes[0]
    n1.sql("select quillet.create_sequence('create sequence copy_where', block_size => 5)")
    n1.sql("create table copy_filtered (v int)")
    with n1.connect() as c:
        c.execute("select nextval('copy_where')")  # the group holds a block
        with pytest.raises(psycopg.errors.FeatureNotSupported, match='"copy_where"'):
            with c.cursor().copy(
                "copy copy_filtered from stdin where nextval('copy_where') > 0"
            ) as copy:
                copy.write("1\n")
    assert n1.sql1("select count(*) from copy_filtered") == 0


# DDL whose expressions the server evaluates without the planner, over the
# stored rows or on every later write: each group's draws, read from its local
# sequence, must never overlap another's.  The server cannot send these
# through the blocks, so quillet refuses them.
DDL_DRAWS = {
    "add column default": (
        "create table added (k int); insert into added select generate_series(1, 12)",
        "alter table added add column v bigint default nextval('ddl_drawn')",
    ),
    "add column default naming the sequence by its oid in text": (
        "create table added_oid_text (k int);"
        " insert into added_oid_text select generate_series(1, 12)",
        "alter table added_oid_text add column v bigint default nextval('<oid>')",
    ),
    "add column default naming the sequence when it runs": (
        "create table added_rt (k int); insert into added_rt select generate_series(1, 12)",
        "alter table added_rt add column v bigint"
        " default nextval(format('%s', 'ddl_drawn')::regclass)",
    ),
    "alter type using naming the sequence when it runs": (
        "create table retyped_rt (k int, v int); insert into retyped_rt select g, 0"
        " from generate_series(1, 12) g",
        "alter table retyped_rt alter column v type bigint"
        " using nextval(('ddl_' || 'drawn')::regclass)",
    ),
    "add column default naming the sequence by its oid": (
        "create table added_oid (k int); insert into added_oid select generate_series(1, 12)",
        "do $$ begin execute format('alter table added_oid add column v bigint"
        " default nextval(%s)', 'ddl_drawn'::regclass::oid); end $$",
    ),
    "add column of a domain naming the sequence when it runs": (
        "create domain rt_id as bigint"
        " default nextval(('ddl_drawn' || repeat('x', (random() * 0)::int))::regclass);"
        " create table added_rt_dom (k int); insert into added_rt_dom select generate_series(1, 12)",
        "alter table added_rt_dom add column v rt_id",
    ),
    "default from a function given the sequence's name": (
        "create function ddl_by_name(n text) returns bigint language sql"
        " return nextval(n::regclass); create table added_by_name (k int);"
        " insert into added_by_name select generate_series(1, 12)",
        "alter table added_by_name add column v bigint default ddl_by_name('ddl_drawn')",
    ),
    "add column of a drawing domain": (
        "create domain ddl_id as bigint default nextval('ddl_drawn');"
        " create table added_dom (k int); insert into added_dom select generate_series(1, 12)",
        "alter table added_dom add column v ddl_id",
    ),
    "alter type using": (
        "create table retyped (k int, v int); insert into retyped select g, 0"
        " from generate_series(1, 12) g",
        "alter table retyped alter column v type bigint using nextval('public.ddl_drawn'::text)",
    ),
    "default from an inlined function": (
        "create function ddl_wrapped() returns bigint language sql"
        " as $$ select nextval('ddl_drawn') $$; create table added_fn (k int);"
        " insert into added_fn select generate_series(1, 12)",
        "alter table added_fn add column v bigint default ddl_wrapped()",
    ),
    "check from an inlined standard body": (
        "create function ddl_atomic() returns bigint language sql"
        " begin atomic select nextval('ddl_drawn'); end; create table checked_fn (k int);"
        " insert into checked_fn select generate_series(1, 12)",
        "alter table checked_fn add check (ddl_atomic() > 0)",
    ),
    "add check": (
        "create table checked (k int); insert into checked select generate_series(1, 12)",
        "alter table checked add constraint drawn check (nextval('ddl_drawn') > 0)",
    ),
    "check on insert": (
        "",
        "create table check_new (k int check (nextval('ddl_drawn') > 0));"
        " insert into check_new select generate_series(1, 12)",
    ),
    "trigger when": (
        "create table whened (k int); create function keep() returns trigger"
        " language plpgsql as $$ begin return new; end $$",
        "create trigger w before insert on whened for each row"
        " when (pg_catalog.nextval('ddl_drawn') > 0) execute function keep();"
        " insert into whened select generate_series(1, 12)",
    ),
    "domain check": (
        "",
        "create domain checked_id as bigint check (nextval('ddl_drawn') > 0);"
        " select g::checked_id from generate_series(1, 12) g",
    ),
    "domain check added": (
        "create domain later_id as bigint",
        "alter domain later_id add check (nextval('ddl_drawn') > 0);"
        " select g::later_id from generate_series(1, 12) g",
    ),
}


def test_ddl_evaluating_nextval_draws_no_value_twice(nodes):
    nodes[0].sql("select quillet.create_sequence('create sequence ddl_drawn', block_size => 5)")
    last = "select case when is_called then last_value else last_value - 1 end from ddl_drawn"
    overlapping, refusals = [], {}
    for name, (setup, statement) in DDL_DRAWS.items():
        drawn, refused = [], []
        for node in nodes:
            with node.connect() as c:
                if setup:
                    c.execute(setup)
                c.execute("select nextval('ddl_drawn')")  # the group holds a block
                before = c.execute(last).fetchone()[0]
                oid = c.execute("select 'ddl_drawn'::regclass::oid").fetchone()[0]
                try:
                    c.execute(statement.replace("<oid>", str(oid)))
                except psycopg.errors.FeatureNotSupported as error:
                    refused.append(str(error).splitlines()[0])
                drawn += range(before + 1, c.execute(last).fetchone()[0] + 1)
        if len(drawn) != len(set(drawn)):
            overlapping.append(name)
        refusals[name] = refused
    assert overlapping == []
    for name, refused in refusals.items():
        assert len(refused) == 3, name
        assert all(
            'from global sequence "ddl_drawn"' in r or "named only when it runs" in r
            for r in refused
        ), refused
    # The hinted way: the column first, its default after, which draws
    # nothing now; later inserts plan it.
    for node in nodes:
        node.sql("alter table added add column v bigint")
        node.sql("alter table added alter column v set default nextval('ddl_drawn')")
        node.sql("insert into added (k) select generate_series(1, 12)")
    values = [v for node in nodes for (v,) in node.sql("select v from added where v is not null")]
    assert len(values) == 36 and len(values) == len(set(values))


# Utility statements whose arguments stock evaluates without the planner:
# CALL draws through the blocks; EXECUTE is refused (a plain sequence's
# value stays a valid parameter).
UTILITY_DRAWS = {
    "call": (
        "create or replace procedure takes(inout v bigint) language plpgsql" " as $$ begin end $$",
        "call takes(nextval('utility_drawn'))",
    ),
    "execute": ("prepare echo(bigint) as select $1", "execute echo(nextval('utility_drawn'))"),
}


@pytest.mark.parametrize("path", UTILITY_DRAWS)
def test_utility_arguments_draw_from_the_blocks(nodes, path):
    setup, statement = UTILITY_DRAWS[path]
    nodes[0].sql("drop sequence if exists utility_drawn")
    nodes[0].sql("select quillet.create_sequence('create sequence utility_drawn', block_size => 3)")
    values = []
    for node in nodes:
        with node.connect() as c:
            c.execute(setup)
            for _ in range(7):
                if path == "execute":
                    with pytest.raises(
                        psycopg.errors.FeatureNotSupported,
                        match='parameter from global sequence "utility_drawn"',
                    ):
                        c.execute(statement)
                    c.execute("create temporary sequence if not exists own_s")
                    values.append(-c.execute("execute echo(nextval('own_s'))").fetchone()[0])
                else:
                    values.append(c.execute(statement).fetchone()[0])
    if path == "call":
        assert len(values) == len(set(values)), values
    else:
        assert values == list(range(-1, -8, -1)) * 3


# EXECUTE's parameters reached from other utility statements: stock
# evaluates them the same way, without the planner.
@pytest.mark.parametrize(
    "statement",
    [
        "explain execute echo_wrapped(nextval('wrapped_drawn'))",
        "explain analyze execute echo_wrapped(nextval('wrapped_drawn'))",
        "create temporary table wrapped_t as execute echo_wrapped(nextval('wrapped_drawn'))",
        "explain analyze create temporary table wrapped_t as"
        " execute echo_wrapped(nextval('wrapped_drawn'))",
    ],
    ids=[
        "explain-execute",
        "explain-analyze-execute",
        "create-table-as-execute",
        "explain-create-table-as-execute",
    ],
)
def test_execute_parameters_reached_another_way_are_refused(nodes, statement):
    n1 = nodes[0]
    n1.sql("drop sequence if exists wrapped_drawn")
    n1.sql("select quillet.create_sequence('create sequence wrapped_drawn', block_size => 3)")
    with n1.connect() as c:
        c.execute("prepare echo_wrapped(bigint) as select $1")
        with pytest.raises(
            psycopg.errors.FeatureNotSupported, match='global sequence "wrapped_drawn"'
        ):
            c.execute(statement)


@pytest.mark.parametrize("on", ["sequence", "table"])
def test_grants_on_a_global_sequence_reach_every_group(nodes, on):
    n1, n2, _ = nodes
    name = f"granted_{on}"
    n1.sql(f"select quillet.create_sequence('create sequence {name}')")
    n2.sql(f"grant usage, update on {on} {name} to bob")
    rights = (
        "select has_sequence_privilege('bob', %s, 'USAGE'),"
        " has_sequence_privilege('bob', %s, 'UPDATE')"
    )
    assert on_each(nodes, rights, (name, name)) == [[(True, True)]] * 3
    n1.sql(f"revoke update on {on} {name} from bob")
    assert on_each(nodes, rights, (name, name)) == [[(True, False)]] * 3
    # A global and a plain sequence in one statement cannot be kept in step.
    n1.sql(f"create sequence if not exists plain_{on}")
    with pytest.raises(psycopg.errors.FeatureNotSupported, match="at the same time"):
        n1.sql(f"grant usage on {on} {name}, plain_{on} to bob")


def test_exhausted_interval(nodes):
    n1, n2, _ = nodes
    n1.sql("select quillet.create_sequence('create sequence tiny maxvalue 25', block_size => 10)")
    values = [n.sql1("select nextval('tiny')") for n in (n1, n2, n1)]
    assert values == [1, 11, 2]
    # Group 1's last block is cut at the end of the interval.
    assert n2.sql1("select max(nextval('tiny')) from generate_series(1, 13)") == 24
    with pytest.raises(
        psycopg.errors.SequenceGeneratorLimitExceeded, match="global sequence interval exhausted"
    ):
        n2.sql("select nextval('tiny')")
    assert n1.sql1("select max(nextval('tiny')) from generate_series(1, 8)") == 10
    with pytest.raises(psycopg.errors.SequenceGeneratorLimitExceeded):
        n1.sql("select nextval('tiny')")


def test_eight_sessions_on_three_nodes_never_share_a_value(nodes, tmp_path):
    nodes[2].sql("select quillet.create_sequence('create sequence many', block_size => 37)")
    for node in nodes:
        node.sql("create table taken (v bigint default nextval('many'))")
    script = tmp_path / "take.sql"
    script.write_text(
        "insert into taken values (default);\n" "insert into taken select nextval('many');\n"
    )
    # 3 + 3 + 2 clients, 625 transactions of two values each: 10,000 values.
    run_pgbench(nodes, (3, 3, 2), 625, script)
    values = [v for node in nodes for (v,) in node.sql("select v from taken")]
    assert len(values) == 10000 and len(set(values)) == 10000
    # Every value lies inside a block its group reserved: far below the
    # count of reservations times the block size.
    assert max(values) < 10000 + 8 * 37 * 3


def test_alter_sequence_from_any_node(nodes):
    n1, n2, n3 = nodes
    n1.sql("select quillet.create_sequence('create sequence alt', block_size => 10)")
    taken = [n1.sql1("select nextval('alt')") for _ in range(3)]
    # A new block size alone: group 1 may not hand out its block again.
    n3.sql("select quillet.alter_sequence('public.alt', 5)")
    assert catalog(nodes, "alt")[0] == [(11, INT8_MAX, 5)] * 3
    later = [n1.sql1("select nextval('alt')") for _ in range(3)]
    assert not set(taken) & set(later) and later == [11, 12, 13]
    # RESTART may go below what is allocated; MINVALUE may not.
    n2.sql("alter sequence alt restart with 100")
    assert catalog(nodes, "alt") == ([(100, INT8_MAX, 5)] * 3, [0] * 3)
    assert n3.sql1("select nextval('alt')") == 100
    with pytest.raises(
        psycopg.errors.InvalidParameterValue, match='failed to update sequence "alt"'
    ) as refused:
        n1.sql("alter sequence alt minvalue 50")
    assert "cannot be less than what is already allocated" in refused.value.diag.message_detail
    n1.sql("alter sequence alt maxvalue 1000 no minvalue")
    assert catalog(nodes, "alt")[0] == [(105, 1000, 5)] * 3
    with pytest.raises(psycopg.errors.InvalidParameterValue, match="must be less than MAXVALUE"):
        n2.sql("alter sequence alt maxvalue 105")
    # NO MAXVALUE reaches the local sequence as written.
    n2.sql("alter sequence alt no maxvalue")
    assert (
        on_each(nodes, "select max_value from pg_sequences where sequencename = 'alt'")
        == [[(INT8_MAX,)]] * 3
    )


def test_drop_from_any_node(nodes):
    n1, n2, _ = nodes
    n1.sql("select quillet.create_sequence('create sequence gone')")
    n2.sql("drop sequence gone")
    assert catalog(nodes, "gone")[0] == [None] * 3
    assert on_each(nodes, "select to_regclass('gone')") == [[(None,)]] * 3
    # The drop ships once: a later plain sequence of that name is untouched.
    n1.sql("select quillet.create_sequence('create sequence gone2')")
    with n2.connect(autocommit=False) as c:
        c.execute("drop sequence gone2")
        c.rollback()
    assert catalog(nodes, "gone2")[0] == [(1, INT8_MAX, 65536)] * 3


REFUSED = [
    (
        "select quillet.create_sequence('create sequence r', block_size => 0)",
        psycopg.errors.InvalidParameterValue,
        'property "block_size" must be greater than zero',
    ),
    (
        "select quillet.create_sequence('create sequence r', false, 10)",
        psycopg.errors.InvalidParameterValue,
        'property "block_size" is used on a non-global',
    ),
    (
        "select quillet.create_sequence('create sequence r increment 20', block_size => 10)",
        psycopg.errors.InvalidParameterValue,
        "cannot be less than increment value",
    ),
    (
        "select quillet.create_sequence('create sequence r increment -1')",
        psycopg.errors.FeatureNotSupported,
        "negative increment",
    ),
    (
        "select quillet.create_sequence('create sequence r start 5')",
        psycopg.errors.FeatureNotSupported,
        "do not support START",
    ),
    (
        "select quillet.create_sequence('create sequence r cycle')",
        psycopg.errors.FeatureNotSupported,
        "do not support CYCLE",
    ),
    (
        "select quillet.create_sequence('create sequence r cache 20')",
        psycopg.errors.FeatureNotSupported,
        "do not support CACHE above 1",
    ),
    (
        "select quillet.create_sequence('create sequence r as numeric')",
        psycopg.errors.FeatureNotSupported,
        "global sequence type must match",
    ),
    (
        "select quillet.create_sequence('create sequence r restart 5')",
        psycopg.errors.FeatureNotSupported,
        "cannot be used with RESTART",
    ),
    (
        "select quillet.create_sequence('create sequence r minvalue 0')",
        psycopg.errors.InvalidParameterValue,
        "MINVALUE must be greater than zero",
    ),
    (
        "select quillet.create_sequence('create sequence r as smallint maxvalue 40000')",
        psycopg.errors.InvalidParameterValue,
        r"MAXVALUE \(40000\) must not exceed",
    ),
    (
        "select quillet.create_sequence('create sequence r minvalue 9 maxvalue 9')",
        psycopg.errors.InvalidParameterValue,
        "MINVALUE must be less than MAXVALUE",
    ),
    (
        "select quillet.create_sequence('create unlogged sequence r')",
        psycopg.errors.FeatureNotSupported,
        "cannot create unlogged global sequence",
    ),
    (
        "select quillet.create_sequence('create temporary sequence r')",
        psycopg.errors.FeatureNotSupported,
        "cannot create temporary global sequence",
    ),
    (
        "select quillet.create_sequence('create sequence pg_temp.r')",
        psycopg.errors.FeatureNotSupported,
        "cannot create temporary global sequence",
    ),
    (
        "select quillet.create_sequence('create table r (id int)')",
        psycopg.errors.WrongObjectType,
        "takes one CREATE SEQUENCE statement",
    ),
    (
        "select quillet.create_sequence('create sequence r; drop table taken')",
        psycopg.errors.WrongObjectType,
        "takes one CREATE SEQUENCE statement",
    ),
    (
        "select quillet.alter_sequence('r', 5)",
        psycopg.errors.UndefinedTable,
        'relation "r" does not exist',
    ),
    (
        "select quillet.alter_sequence('fixed; drop table taken', 5)",
        psycopg.errors.InvalidName,
        "invalid name syntax",
    ),
    (
        "select quillet.create_sequence(null)",
        psycopg.errors.NullValueNotAllowed,
        "invalid argument 0",
    ),
]


@pytest.mark.parametrize("call,error,message", REFUSED)
def test_refused_definitions_leave_nothing(nodes, call, error, message):
    with pytest.raises(error, match=message):
        nodes[0].sql(call)
    assert (
        on_each(
            nodes,
            "select count(*) from quillet.sequence where seqname = 'r'"
            " or to_regclass('r') is not null",
        )
        == [[(0,)]] * 3
    )


def test_refusals_of_a_defined_sequence(nodes):
    n1, n2, _ = nodes
    n1.sql("select quillet.create_sequence('create sequence fixed')")
    n2.sql("create sequence local_s")
    cases = [
        ("alter sequence fixed restart", psycopg.errors.FeatureNotSupported, "implicit RESTART"),
        (
            "alter sequence fixed restart 5 minvalue 5",
            psycopg.errors.FeatureNotSupported,
            "MINVALUE and RESTART in the same command",
        ),
        (
            "drop sequence fixed, local_s",
            psycopg.errors.FeatureNotSupported,
            "cannot drop local and global sequences at the same time",
        ),
    ]
    for statement, error, message in cases:
        with pytest.raises(error, match=message):
            n2.sql(statement)
    assert catalog([n1, n2], "fixed")[0] == [(1, INT8_MAX, 65536)] * 2
    # Reservation calls of one transaction: the second finds the lock held.
    with n2.connect(autocommit=False) as c:
        c.execute("select quillet.sequence_reserve_begin('public', 'fixed')")
        with pytest.raises(psycopg.errors.InternalError, match="failed to acquire a global"):
            c.execute("select quillet.sequence_reserve_begin('public', 'fixed')")
        c.rollback()
    with pytest.raises(psycopg.errors.InternalError, match="not a valid global sequence"):
        n2.sql("select quillet.sequence_reserve_begin('public', 'nope')")


def test_roles_without_rights(nodes):
    n1, n2, _ = nodes
    n1.sql("select quillet.create_sequence('create sequence guarded')")
    # Not a global user: no global sequence of its own.
    n2.sql("grant create on schema public to bob")
    # Stock sequences need no right on quillet's schema.
    with n2.connect(user="bob") as c:
        c.execute("create temporary sequence bobs_own")
        c.execute("create temporary table bobs_rows (id serial, v int)")
        c.execute("insert into bobs_rows (v) values (1), (2)")
        assert c.execute("select nextval('bobs_own'), max(id) from bobs_rows").fetchone() == (1, 2)
    n2.sql("grant usage on schema quillet to bob")
    with pytest.raises(
        psycopg.errors.FeatureNotSupported, match="cannot create global sequence by non-global user"
    ):
        n2.sql("select quillet.create_sequence('create sequence bobs')", user="bob")
    # No right on the sequence: neither a value nor a reservation call.
    for call in (
        "select nextval('guarded')",
        "select quillet.next_value('guarded'::regclass)",
        "select quillet.sequence_reserve_begin('public', 'guarded')",
        "select quillet.sequence_reserve_end('public', 'guarded', 5)",
    ):
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            n2.sql(call, user="bob")
    assert catalog(nodes, "guarded") == ([(1, INT8_MAX, 65536)] * 3, [0] * 3)
    # With USAGE on the sequence the reservation calls stay the owner's,
    # whatever the session calls itself or wraps them in; even the owner's
    # link ends only a reservation begun there, and only forward.
    n2.psql(
        input="""
        grant usage on sequence guarded to bob;
        create role bobs_group; grant bobs_group to bob;
        -- bobs_group exists on this group only: the grant stays here.
        set quillet.sync_schema = off;
        grant usage on schema quillet to bobs_group; grant usage on sequence guarded to bobs_group;
        reset quillet.sync_schema;
        create user mapping for bob server quillet_rg_1
            options (user 'bob', password_required 'false');"""
    )
    n2.sql(
        "create function bobs_forge(e int8) returns void language plpgsql security definer"
        " as $$ begin perform quillet.sequence_reserve_begin('public', 'guarded');"
        " perform quillet.sequence_reserve_end('public', 'guarded', e); end $$",
        user="bob",
    )
    forge = "select quillet.sequence_reserve_end('public', 'guarded', %s)"
    begin = "select quillet.sequence_reserve_begin('public', 'guarded')"
    for connect, setup in (
        ({}, None),
        ({"application_name": "pgfdw:1"}, None),
        ({"options": "-c application_name=pgfdw:1"}, None),
        ({}, "set application_name = 'pgfdw:3'"),
        ({"application_name": "pgfdw:1"}, "set role bobs_group"),
    ):
        for call in (begin, forge % 5, "select bobs_forge(5)"):
            with n2.connect(user="bob", **connect) as c:
                if setup:
                    c.execute(setup)
                with pytest.raises(
                    psycopg.errors.InsufficientPrivilege, match="restricted manual call"
                ):
                    c.execute(call)
    with n2.connect(application_name="pgfdw:1", autocommit=False) as c:
        with pytest.raises(
            psycopg.errors.ObjectNotInPrerequisiteState, match="no reservation .* in progress"
        ):
            c.execute(forge % 5)
        c.rollback()
        for end in (1, -5):
            c.execute("select quillet.sequence_reserve_begin('public', 'guarded')")
            with pytest.raises(psycopg.errors.InvalidParameterValue, match="outside the free"):
                c.execute(forge % end)
            c.rollback()
    assert catalog(nodes, "guarded") == ([(1, INT8_MAX, 65536)] * 3, [0] * 3)
    # Who cannot alter it cannot move its interval either.
    with pytest.raises(psycopg.errors.InsufficientPrivilege):
        n2.sql("alter sequence guarded restart 500", user="bob")
    assert catalog(nodes, "guarded")[0] == [(1, INT8_MAX, 65536)] * 3
    # Drawing a value is what USAGE allows: its block is reserved over the
    # owner's links, not over bob's own mapping (refused as bob's calls are).
    assert n2.sql1("select nextval('guarded')", user="bob") == 1
    assert catalog(nodes, "guarded") == ([(65537, INT8_MAX, 65536)] * 3, [0, 65536, 0])


def test_rename_and_set_schema_from_any_node(nodes):
    n1, n2, n3 = nodes
    n1.sql("select quillet.create_sequence('create sequence named', block_size => 10)")
    assert n1.sql1("select nextval('named')") == 1
    n2.sql("alter sequence named rename to renamed")
    for node in nodes:
        node.sql("create schema seqs")
    n3.sql("alter sequence renamed set schema seqs")
    assert (
        on_each(
            nodes,
            "select seqns, seqname, seqmin from quillet.sequence"
            " where seqname in ('named', 'renamed')",
        )
        == [[("seqs", "renamed", 11)]] * 3
    )
    # Still global under its new name: group 1 continues its block, the
    # others reserve after it.
    assert [n.sql1("select nextval('seqs.renamed')") for n in (n1, n2, n3)] == [2, 11, 21]
    with pytest.raises(
        psycopg.errors.FeatureNotSupported, match="unsupported command ALTER TABLE"
    ) as refused:
        n1.sql("alter table seqs.renamed rename to other")
    assert refused.value.diag.message_hint == "Use ALTER SEQUENCE to rename a global sequence."


def test_set_schema_into_a_schema_of_every_group(nodes):
    """CREATE SCHEMA goes to every group as the other schema-level
    statements do, only under quillet.broadcast_ddl.  A schema made on one
    group alone cannot take a global sequence: the move is refused and the
    sequence stays where it was on every group.  Made under
    quillet.broadcast_ddl, it takes the sequence on every group, and the
    checks find nothing."""
    n1, n2, n3 = nodes
    n1.sql("select quillet.create_sequence('create sequence shifted', block_size => 10)")
    where = "select seqns from quillet.sequence where seqname = 'shifted'"
    n1.sql("create schema lonely")
    assert on_each(nodes, "select count(*) from pg_namespace where nspname = 'lonely'") == [
        [(1,)],
        [(0,)],
        [(0,)],
    ]
    with pytest.raises(psycopg.errors.InvalidSchemaName, match='schema "lonely" does not exist'):
        n1.sql("alter sequence shifted set schema lonely")
    assert on_each(nodes, where) == [[("public",)]] * 3
    with n1.connect() as c:
        c.execute("set quillet.broadcast_ddl = on")
        c.execute("create schema everywhere")
    n2.sql("alter sequence shifted set schema everywhere")
    assert on_each(nodes, where) == [[("everywhere",)]] * 3
    assert on_each(nodes, "select to_regclass('everywhere.shifted') is not null") == [[(True,)]] * 3
    for node in nodes:
        node.sql("select quillet.check_sequence('shifted', 'everywhere')")
        node.sql("select quillet.check_schema_attributes('everywhere')")


def mix_catalog(nodes):
    """Every node's records of the global sequence and the sharded and global
    tables named mix*: kind, qualified name, whether that name finds the
    object, and for a sharded table how many partitions sit in its schema."""
    return on_each(
        nodes,
        """
        select 'global', nspname || '.' || relname,
               to_regclass(format('%I.%I', nspname, relname)) = relid::regclass, 0::bigint
          from quillet.global_tables where relname like 'mix%'
        union all
        select 'sequence', seqns || '.' || seqname,
               to_regclass(format('%I.%I', seqns, seqname)) is not null, 0
          from quillet.sequence where seqname like 'mix%'
        union all
        select 'sharded', s.nspname || '.' || s.relname,
               to_regclass(format('%I.%I', s.nspname, s.relname)) = s.rel::regclass,
               (select count(*) from quillet.parts p join pg_class c on c.oid = p.partrelid
                 join pg_namespace n on n.oid = c.relnamespace
                 where p.rel = s.rel and n.nspname = s.nspname)
          from quillet.sharded_tables s where s.relname like 'mix%'
        order by 1, 2""",
    )


# Each step runs its statements in one transaction on one node: the same
# statement kinds on a global sequence, a sharded and a global table, one
# after the other.  Then every node shows the names of the step.
MIX_STEPS = [
    (
        1,
        [
            "alter sequence mixseq rename to mixseq2",
            "alter table mixtab rename to mixtab2",
            "alter table mixglob rename to mixglob2",
        ],
        "public",
        "2",
    ),
    (
        2,
        [
            "alter table mixtab2 set schema mixs",
            "alter sequence mixseq2 set schema mixs",
            "alter table mixglob2 set schema mixs",
        ],
        "mixs",
        "2",
    ),
    (
        0,
        [
            "alter table mixs.mixglob2 rename to mixglob3",
            "alter sequence mixs.mixseq2 rename to mixseq3",
            "alter table mixs.mixtab2 rename to mixtab3",
        ],
        "mixs",
        "3",
    ),
]


def test_sequence_and_table_ddl_side_by_side(nodes):
    n1 = nodes[0]
    for node in nodes:
        node.sql("create schema mixs")
    n1.sql("select quillet.create_sequence('create sequence mixseq', block_size => 10)")
    n1.sql(
        "create table mixtab (id int primary key, v int)"
        " with (distributed_by = 'id', num_parts = 6)"
    )
    n1.sql("create table mixglob (k int primary key, v int) with (global)")
    taken = []
    for step, (at, statements, schema, suffix) in enumerate(MIX_STEPS, 1):
        node = nodes[at]
        with node.connect(autocommit=False) as c:
            for statement in statements:
                c.execute(statement)
            c.commit()
        seq, tab, glob = (f"{schema}.mix{kind}{suffix}" for kind in ("seq", "tab", "glob"))
        assert (
            mix_catalog(nodes)
            == [[("global", glob, True, 0), ("sequence", seq, True, 0), ("sharded", tab, True, 6)]]
            * 3
        ), step
        # The moved objects still work together from the node that moved
        # them: a value of the global sequence keys a row of both tables,
        # and the global table's row reaches every group.
        value = node.sql1(f"select nextval('{seq}')")
        node.sql(f"insert into {tab} values ({value}, {step})")
        node.sql(f"insert into {glob} values ({value}, {step})")
        taken.append((value, step))
        assert on_each(nodes, f"select k, v from {glob} order by k") == [taken] * 3
        assert on_each(nodes, f"select id, v from {tab} order by id") == [taken] * 3
    assert len({v for v, _ in taken}) == len(taken)
    # DROP of the three from yet another node, again in one transaction.
    with nodes[1].connect(autocommit=False) as c:
        for statement in (
            "drop table mixs.mixtab3",
            "drop sequence mixs.mixseq3",
            "drop table mixs.mixglob3",
        ):
            c.execute(statement)
        c.commit()
    assert mix_catalog(nodes) == [[]] * 3
    assert on_each(nodes, "select count(*) from pg_class where relname like 'mix%'") == [[(0,)]] * 3


def test_alter_table_forms_on_a_global_sequence(nodes):
    n1, n2, n3 = nodes
    for node in nodes:
        node.sql("create role keeper")
        node.sql("insert into quillet.users values ('keeper')")
    n1.sql("select quillet.create_sequence('create sequence blocky', block_size => 10)")
    assert n1.sql1("select nextval('blocky')") == 1
    refused = [
        (
            "alter sequence blocky owner to bob",
            psycopg.errors.FeatureNotSupported,
            "cannot pass ownership of global sequence to non-global user",
        ),
        (
            "alter table blocky owner to bob",
            psycopg.errors.FeatureNotSupported,
            "cannot pass ownership of global sequence to non-global user",
        ),
        (
            "alter sequence blocky set unlogged",
            psycopg.errors.FeatureNotSupported,
            "global sequence cannot be unlogged",
        ),
        (
            "alter sequence blocky set (block_size = 0)",
            psycopg.errors.InvalidParameterValue,
            "must be greater than zero",
        ),
        (
            "alter sequence blocky set (block_size = -4)",
            psycopg.errors.InvalidParameterValue,
            "must be greater than zero",
        ),
    ]
    for statement, error, message in refused:
        with pytest.raises(error, match=message):
            n2.sql(statement)
    # Not the owner: the host's ownership check refuses before anything moves.
    with pytest.raises(psycopg.errors.InsufficientPrivilege):
        n2.sql("alter sequence blocky set (block_size = 2)", user="bob")
    assert catalog(nodes, "blocky") == ([(11, INT8_MAX, 10)] * 3, [10, 0, 0])
    assert (
        on_each(
            nodes,
            "select relowner::regrole::text, relpersistence from pg_class"
            " where relname = 'blocky'",
        )
        == [[("postgres", "p")]] * 3
    )
    # From another node: a new block size everywhere, the next block of each
    # group takes it; OWNER TO a global user reaches every group.
    n2.sql("alter sequence blocky set (block_size = 3)")
    n3.sql("alter sequence blocky owner to keeper")
    assert catalog(nodes, "blocky") == ([(11, INT8_MAX, 3)] * 3, [10, 0, 0])
    assert (
        on_each(nodes, "select relowner::regrole::text from pg_class" " where relname = 'blocky'")
        == [[("keeper",)]] * 3
    )
    assert [n.sql1("select nextval('blocky')") for n in (n2, n3, n2, n2, n2)] == [
        11,
        14,
        12,
        13,
        17,
    ]
    assert catalog(nodes, "blocky") == ([(20, INT8_MAX, 3)] * 3, [10, 19, 16])


SERIAL_CASES = [
    # (column type as written, stored type, seqmax, seqblk)
    ("smallserial", "smallint", 32767, 1024),
    ("serial2", "smallint", 32767, 1024),
    ("serial", "integer", 2147483647, 8192),
    ("serial4", "integer", 2147483647, 8192),
    ("bigserial", "bigint", INT8_MAX, 65536),
    ("serial8", "bigint", INT8_MAX, 65536),
]


@pytest.mark.parametrize("kind", ["global", "distributed_by = 'k', num_parts = 3"])
def test_serial_columns_get_global_sequences(nodes, kind):
    n1, n2, n3 = nodes
    table = "sertypes_" + kind.split()[0]
    columns = ", ".join(f"c_{t} {t}" for t, *_ in SERIAL_CASES)
    n2.sql(f"create table {table} (k int, {columns}) with ({kind})")
    for written, stored, seqmax, seqblk in SERIAL_CASES:
        seq = f"{table}_c_{written}_glseq"
        rows = on_each(
            nodes,
            "select seqmin, seqmax, seqblk from quillet.sequence"
            " where seqns = 'public' and seqname = %s",
            (seq,),
        )
        assert rows == [[(1, seqmax, seqblk)]] * 3, written
        # The column is a plain integer whose default takes the global
        # sequence, which the column owns; no local sequence of the host's.
        assert (
            on_each(
                nodes,
                "select format_type(a.atttypid, a.atttypmod),"
                " pg_get_expr(d.adbin, d.adrelid),"
                " pg_get_serial_sequence(%s, a.attname)"
                " from pg_attribute a join pg_attrdef d"
                " on d.adrelid = a.attrelid and d.adnum = a.attnum"
                " where a.attrelid = %s::regclass and a.attname = %s",
                (table, table, f"c_{written}"),
            )
            == [[(stored, f"nextval('{seq}'::regclass)", f"public.{seq}")]] * 3
        ), written
    assert (
        on_each(
            nodes,
            "select count(*) from pg_class where relkind = 'S'"
            " and relname like %s and relname not like '%%glseq'",
            (table + "%",),
        )
        == [[(0,)]] * 3
    )
    # Each node's first row takes the first value of its own block.
    for k, node in enumerate(nodes):
        node.sql(f"insert into {table} (k) values ({k})")
    firsts = n1.sql(f"select c_smallserial, c_serial, c_bigserial from {table} order by k")
    assert firsts == [(1, 1, 1), (1025, 8193, 65537), (2049, 16385, 131073)]
    n3.sql(f"drop table {table}")
    assert (
        on_each(
            nodes, "select count(*) from quillet.sequence where seqname like %s", (table + "%",)
        )
        == [[(0,)]] * 3
    )
    assert (
        on_each(nodes, "select count(*) from pg_class where relname like %s", (table + "%",))
        == [[(0,)]] * 3
    )


def test_merge_into_a_global_table_numbers_rows_from_the_blocks(nodes):
    nodes[0].sql("create table mglob (id bigserial primary key, node int) with (global)")
    for i, node in enumerate(nodes, 1):
        node.sql(
            "merge into mglob using generate_series(1, 15) g on false"
            " when not matched then insert (node) values (%s)",
            (i,),
        )
    rows = on_each(nodes, "select id, node from mglob order by id")
    assert rows[0] == rows[1] == rows[2] and len(rows[0]) == 45
    assert len({i for i, _ in rows[0]}) == 45
    nodes[0].sql("drop table mglob")


def test_serial_rows_from_every_node_are_unique(nodes, tmp_path):
    n1, n2, n3 = nodes
    n1.sql("create table serglob (id serial primary key, node int) with (global)")
    n3.sql(
        "create table sershard (k int, id bigserial, node int)"
        " with (distributed_by = 'k', num_parts = 6)"
    )
    script = tmp_path / "serial.sql"
    script.write_text(
        "\\set k random(1, 1000000)\n"
        "insert into serglob (node) values (:client_id);\n"
        "insert into sershard (k, node) values (:k, :client_id);\n"
    )
    # Three clients per node, 100 transactions each: 900 rows per table.
    run_pgbench(nodes, (3, 3, 3), 100, script)
    # Every group holds the same 900 rows of the global table.
    glob = on_each(nodes, "select id from serglob order by id")
    assert glob[0] == glob[1] == glob[2] and len(set(glob[0])) == 900
    for node in nodes:
        ids = [i for (i,) in node.sql("select id from sershard")]
        assert len(ids) == 900 and len(set(ids)) == 900
    assert (
        on_each(
            nodes, "select seqname from quillet.sequence where seqname like 'ser%'" " order by 1"
        )
        == [[("serglob_id_glseq",), ("sershard_id_glseq",)]] * 3
    )
    n2.sql("drop table serglob, sershard")
    assert (
        on_each(
            nodes,
            "select count(*) from quillet.sequence where seqname like 'ser%'"
            " union all select count(*) from pg_class where relname like 'ser%'",
        )
        == [[(0,), (0,)]] * 3
    )


def serial_columns(nodes, table, columns):
    """Per node and column: the type, default, owned sequence and NOT NULL of
    each column, and its sequence's quillet.sequence row."""
    return on_each(
        nodes,
        "select a.attname, format_type(a.atttypid, a.atttypmod),"
        " pg_get_expr(d.adbin, d.adrelid), pg_get_serial_sequence(%s, a.attname),"
        " a.attnotnull, s.seqmax, s.seqblk"
        " from pg_attribute a join pg_attrdef d"
        " on d.adrelid = a.attrelid and d.adnum = a.attnum"
        " left join quillet.sequence s on s.seqns = 'public'"
        " and s.seqname = %s || '_' || a.attname || '_glseq'"
        " where a.attrelid = %s::regclass and a.attname = any(%s)"
        " order by a.attnum",
        (table, table, table, columns),
    )


@pytest.mark.parametrize("kind", ["global", "distributed_by = 'k', num_parts = 6"])
def test_add_serial_column_numbers_existing_rows(nodes, kind, tmp_path):
    n1, n2, n3 = nodes
    table = "addser_" + kind.split()[0]
    n1.sql(f"create table {table} (k int primary key, v int) with ({kind})")
    n1.sql(f"insert into {table} select g, g from generate_series(1, 300) g")
    if kind != "global":
        # Rows on every group: each group numbers its own.
        local = on_each(
            nodes,
            f"select count(*) from {table} t join pg_class c"
            " on c.oid = t.tableoid where c.relkind = 'r'",
        )
        assert all(rows[0][0] > 0 for rows in local) and sum(r[0][0] for r in local) == 300
    columns = [f"c_{t}" for t, *_ in SERIAL_CASES]
    n2.sql(f"alter table {table} " + ", ".join(f"add column c_{t} {t}" for t, *_ in SERIAL_CASES))
    expected = [
        (
            f"c_{written}",
            stored,
            f"nextval('{table}_c_{written}_glseq'::regclass)",
            f"public.{table}_c_{written}_glseq",
            True,
            seqmax,
            seqblk,
        )
        for written, stored, seqmax, seqblk in SERIAL_CASES
    ]
    assert serial_columns(nodes, table, columns) == [expected] * 3
    assert (
        on_each(
            nodes,
            "select count(*) from pg_class where relkind = 'S'"
            " and relname like %s and relname not like '%%glseq'",
            (table + "%",),
        )
        == [[(0,)]] * 3
    )

    def numbered(node):
        return node.sql(f"select k, {', '.join(columns)} from {table} order by k")

    def check_unique(rows, count):
        assert len(rows) == count
        for i in range(1, len(columns) + 1):
            values = [row[i] for row in rows]
            assert None not in values and len(set(values)) == count, columns[i - 1]

    before = numbered(n3)
    check_unique(before, 300)
    # Every node sees the same numbers (a global table holds them on each).
    assert numbered(n1) == numbered(n2) == before
    if kind == "global":
        assert (
            on_each(nodes, f"select count(*) from {table} where c_serial is not null")
            == [[(300,)]] * 3
        )

    for i, node in enumerate(nodes):
        node.sql(f"create sequence {table}_k start {1000 + i} increment 3")
    script = tmp_path / "add.sql"
    script.write_text(f"insert into {table} (k) values (nextval('{table}_k'));\n")
    run_pgbench(nodes, (2, 2, 2), 50, script)
    after = numbered(n1)
    check_unique(after, 600)
    assert numbered(n3) == after

    # DROP COLUMN takes the sequence and its row on every group.
    n3.sql(f"alter table {table} drop column c_serial4")
    assert (
        on_each(
            nodes,
            "select count(*) from quillet.sequence where seqname = %s"
            " union all select count(*) from pg_class where relname = %s",
            (f"{table}_c_serial4_glseq",) * 2,
        )
        == [[(0,), (0,)]] * 3
    )
    n1.sql(f"drop table {table}")
    for node in nodes:
        node.sql(f"drop sequence {table}_k")
    assert (
        on_each(
            nodes,
            "select count(*) from quillet.sequence where seqname like %s"
            " union all select count(*) from pg_class where relname like %s",
            (table + "%",) * 2,
        )
        == [[(0,), (0,)]] * 3
    )


def test_add_serial_column_refused_or_undone_leaves_nothing(nodes):
    n1, n2, n3 = nodes
    n1.sql(
        "create table addref (k int primary key, v int)"
        " with (distributed_by = 'k', num_parts = 3)"
    )
    n1.sql("insert into addref select g, g from generate_series(1, 30) g")

    def left(column):
        """Per node: the column, the catalog row and the relation of its
        sequence."""
        seq = f"addref_{column}_glseq"
        return on_each(
            nodes,
            "select (select count(*) from pg_attribute where attrelid ="
            " 'addref'::regclass and attname = %s),"
            " (select count(*) from quillet.sequence where seqname = %s),"
            " (select count(*) from pg_class where relname = %s)",
            (column, seq, seq),
        )

    # Not the owner: refused before the table is locked; another session's
    # lock on it does not make the refusal wait.
    with n2.connect(autocommit=False) as holder:
        holder.execute("lock table addref in access exclusive mode")
        with n2.connect(user="bob") as c:
            c.execute("set statement_timeout = '60s'")
            with pytest.raises(
                psycopg.errors.InsufficientPrivilege, match="must be owner of table addref"
            ):
                c.execute("alter table addref add column b serial")
    assert left("b") == [[(0, 0, 0)]] * 3

    # Rolled back: nothing stays on any group.
    with n3.connect(autocommit=False) as c:
        c.execute("alter table addref add column r bigserial")
        assert c.execute("select count(*) from addref where r is null").fetchone() == (0,)
        c.rollback()
    assert left("r") == [[(0, 0, 0)]] * 3

    # A plain sequence of that name on another group: the statement fails
    # whole there and everywhere.
    n3.sql("create sequence addref_x_glseq")
    with pytest.raises(psycopg.errors.DuplicateTable, match="addref_x_glseq"):
        n1.sql("alter table addref add column x serial")
    assert left("x") == [[(0, 0, 0)], [(0, 0, 0)], [(0, 0, 1)]]
    # On the node that chooses the name, the next free one is taken.
    n1.sql("create sequence addref_y_glseq")
    n1.sql("alter table addref add column y serial, add column \"o'd\"\"d y\" smallserial")
    assert (
        on_each(
            nodes, "select seqname from quillet.sequence where seqname like 'addref%'" " order by 1"
        )
        == [[("addref_o'd\"d y_glseq",), ("addref_y_glseq1",)]] * 3
    )
    assert (
        on_each(
            nodes,
            "select count(distinct y), count(y), count(distinct \"o'd\"\"d y\"),"
            " count(\"o'd\"\"d y\") from addref",
        )
        == [[(30, 30, 30, 30)]] * 3
    )
    n2.sql("drop table addref")
    n1.sql("drop sequence addref_y_glseq")
    n3.sql("drop sequence addref_x_glseq")


def test_add_serial_column_by_a_global_user_without_superuser(nodes):
    """The groups that receive the statement run the sequence's registration
    as the role the link logs in as; a site that lets global users register
    sequences finds that call passing there as it does on the coordinator."""
    n1, n2, n3 = nodes
    for i, node in enumerate(nodes, 1):
        # Made on each node by hand: the role statements stay on their node.
        node.psql(
            input="set quillet.sync_schema = off;"
            " create role ada login; insert into quillet.users values ('ada');"
            " grant create on schema public to ada;"
            " grant usage on schema quillet to ada;"
            " grant execute on function quillet.register_global_sequence"
            "(name, name, int8, int8, int8) to ada;"
            + "".join(
                f"create user mapping for ada server quillet_rg_{j}"
                f" options (user 'ada', password_required 'false');"
                for j in range(1, 4)
                if j != i
            )
        )
    n1.sql(
        "create table adas (k int primary key, v int) with (distributed_by = 'k', num_parts = 3)"
    )
    n1.sql("insert into adas select g, g from generate_series(1, 30) g")
    n1.sql("alter table adas owner to ada")
    n2.sql("alter table adas add column s serial", user="ada")
    assert on_each(nodes, "select count(distinct s), count(s) from adas") == [[(30, 30)]] * 3
    assert (
        on_each(
            nodes,
            "select seqname, pg_get_userbyid(c.relowner) from quillet.sequence"
            " join pg_class c on c.relname = seqname where seqname like 'adas%'",
        )
        == [[("adas_s_glseq", "ada")]] * 3
    )
    # The flag that lets those calls pass ends with the transaction, even in
    # a session that only calls itself a link.
    with n3.connect(user="ada", application_name="pgfdw:9") as c:
        c.execute("alter table adas add column z serial")
        with pytest.raises(
            psycopg.errors.InsufficientPrivilege,
            match="restricted manual call for unprivileged user",
        ):
            c.execute("select quillet.register_global_sequence('public', 'forged', 1, 5, 1)")
    assert (
        on_each(nodes, "select count(*) from quillet.sequence where seqname = 'forged'")
        == [[(0,)]] * 3
    )
    n2.sql("drop table adas", user="ada")
    assert (
        on_each(nodes, "select count(*) from quillet.sequence where seqname like 'adas%'")
        == [[(0,)]] * 3
    )


# Changes of a sequence each group makes to its row while others draw:
# (node index, statement, block size it leaves).
ALTERS_DURING_DRAWS = [
    (0, "select quillet.alter_sequence('public.busy', 7)", 7),
    (1, "alter sequence busy set (block_size = 4)", 4),
    (2, "alter sequence busy maxvalue 1000000000", None),
    (1, "select quillet.alter_sequence('public.busy', 3)", 3),
    (2, "alter sequence busy set (block_size = 6)", 6),
    (0, "alter sequence busy no maxvalue", None),
]


def test_alters_while_every_group_draws_hand_out_no_value_twice(nodes):
    """Four sessions per group draw in short transactions while the block
    size and the interval change from every node: no value is handed out
    twice, no draw fails (a deadlock among them above all), and every group
    ends with the last block size."""
    nodes[0].sql("select quillet.create_sequence('create sequence busy', block_size => 5)")
    stop = threading.Event()
    taken, failures = [], []

    def draw(node):
        with node.connect() as c:
            while not stop.is_set():
                try:
                    with c.transaction():
                        rows = c.execute(
                            "select nextval('busy') from generate_series(1, 3)"
                        ).fetchall()
                    taken.extend(v for (v,) in rows)
                except psycopg.Error as e:
                    failures.append(f"{node.name}: {e.sqlstate} {e}")

    drawers = [threading.Thread(target=draw, args=(node,)) for node in nodes for _ in range(4)]
    for t in drawers:
        t.start()
    try:
        block = 5
        for _ in range(3):
            for index, statement, size in ALTERS_DURING_DRAWS:
                time.sleep(0.2)
                nodes[index].sql(statement)
                block = size or block
    finally:
        stop.set()
        for t in drawers:
            t.join()
    assert failures == []
    assert len(taken) > 300 and len(set(taken)) == len(taken)
    assert [row[2] for row in catalog(nodes, "busy")[0]] == [block] * 3


def test_only_the_owner_takes_the_lock_of_an_alter(nodes):
    """The lock an ALTER takes on every group blocks every draw: a role
    that may not ALTER the sequence may not take it either."""
    n1 = nodes[0]
    n1.sql("select quillet.create_sequence('create sequence owned_lock')")
    local(n1, "grant usage on schema quillet to bob", "grant usage on sequence owned_lock to bob")
    with n1.connect(user="bob", autocommit=False) as c:
        with pytest.raises(psycopg.errors.InsufficientPrivilege, match="must be owner"):
            c.execute("select quillet.lock_global_sequence('public', 'owned_lock')")
        c.rollback()
        # What USAGE allows still works.
        assert c.execute("select nextval('owned_lock')").fetchone()[0] == 1
