"""Every way the server reaches a table or a function, and what crv_usage
counts for it (the table "Ways in" of crv_usage/README.md names each case).
Objects are made per case in a schema of their own; alice runs the case."""

import itertools

import pytest

from usagetest import COUNT_COLUMNS, make_roles, usage_rows, usage_server

_schemas = itertools.count(1)

# (case, set-up run by the superuser in schema s, statements alice runs,
#  expected {(user, object): counts}); counts are (reads or calls, inserts,
#  updates, deletes, truncates) for tables and (calls,) for functions; None:
#  no entry at all.
CASES = [
    (
        "merge",
        ["create table s.t (id int, v text)", "insert into s.t values (1, 'a'), (2, 'b')"],
        [
            "merge into s.t using (values (1), (3)) x(id) on t.id = x.id"
            " when matched then update set v = 'u' when not matched then insert values (x.id, 'n')",
            "merge into s.t using (values (2)) x(id) on t.id = x.id when matched then delete",
            "merge into s.t using (values (1)) x(id) on t.id = x.id"
            " when matched and t.v = 'z' then delete when matched then update set v = 'w'",
        ],
        # one per statement and kind of action it has, as for the other commands
        {("alice", "t"): (0, 1, 2, 2, 0)},
    ),
    (
        # the source, or a condition, reads the target again: the update
        # still counts, as an UPDATE's subquery on its own table does
        "merge-reading-its-target",
        ["create table s.t (id int, v text)", "insert into s.t values (1, 'a'), (2, 'b')"],
        [
            "merge into s.t using (select id from s.t where id = 1) x on t.id = x.id"
            " when matched then update set v = 'u'",
            "update s.t set v = 'w' where id in (select id from s.t where id = 2)",
        ],
        {("alice", "t"): (2, 0, 2, 0, 0)},
    ),
    (
        "merge-into-a-partitioned-table",
        [
            "create table s.p (id int, v text) partition by range (id)",
            "create table s.p1 partition of s.p for values from (0) to (10)",
            "create table s.p2 partition of s.p for values from (10) to (20)",
            "insert into s.p values (1, 'a'), (15, 'b')",
        ],
        [
            "merge into s.p using (values (1), (12)) x(id) on p.id = x.id"
            " when matched then update set v = 'u' when not matched then insert values (x.id, 'n')",
            "update s.p set v = 'w' where id = 15",
        ],
        # partitions, like the table, count one of each kind of action
        {
            ("alice", "p"): (0, 1, 2, 0, 0),
            ("alice", "p1"): (0, 1, 1, 0, 0),
            ("alice", "p2"): (0, 1, 2, 0, 0),
        },
    ),
    (
        "insert-and-copy-through-a-view",
        [
            "create table s.t (id int)",
            "create view s.v as select * from s.t",
            "alter view s.v owner to bob",
            "grant insert, select on s.t to bob",
        ],
        ["insert into s.v values (1)", "copy (select * from s.v) to stdout"],
        {("alice", "v"): (1, 1, 0, 0, 0), ("bob", "t"): (1, 1, 0, 0, 0), ("alice", "t"): None},
    ),
    (
        "plpgsql-execute-and-cursor",
        ["create table s.t (id int)", "insert into s.t select generate_series(1, 10)"],
        [
            "do $$ declare c cursor for select * from s.t; r record; begin"
            " execute 'insert into s.t values ($1)' using 11;"
            " for r in c loop null; end loop; end $$"
        ],
        {("alice", "t"): (1, 1, 0, 0, 0)},
    ),
    (
        "copy-from",
        ["create table s.t (id int)"],
        ["copy s.t from program 'printf \"1\\n2\\n3\\n\"'"],
        {("alice", "t"): (0, 1, 0, 0, 0)},
    ),
    (
        "spi-in-a-function",
        [
            "create table s.t (id int)",
            "create function s.f() returns bigint language plpgsql"
            " as 'begin return (select count(*) from s.t); end'",
        ],
        ["select s.f()", "select s.f()"],
        {("alice", "t"): (2, 0, 0, 0, 0), ("alice", "f"): (2,)},
    ),
    (
        "trigger",
        [
            "create table s.t (id int)",
            "create table s.log (id int)",
            "create function s.note() returns trigger language plpgsql"
            " as 'begin insert into s.log values (new.id); return new; end'",
            "create trigger note after insert on s.t for each row execute function s.note()",
        ],
        ["insert into s.t select g from generate_series(1, 5) g"],
        # the trigger's statement runs once per row; the trigger function
        # itself is not counted as called
        {
            ("alice", "t"): (0, 1, 0, 0, 0),
            ("alice", "log"): (0, 5, 0, 0, 0),
            ("alice", "note"): None,
        },
    ),
    (
        "rule",
        [
            "create table s.t (id int)",
            "create table s.log (id int)",
            "create rule r as on insert to s.t do instead insert into s.log values (new.id)",
        ],
        ["insert into s.t values (1)"],
        # the rule's action is checked as the table's owner
        {("postgres", "log"): (0, 1, 0, 0, 0), ("alice", "log"): None},
    ),
    (
        "view",
        [
            "create table s.t (id int)",
            "create view s.v as select * from s.t",
            "alter view s.v owner to bob",
            "grant select on s.t to bob",
        ],
        ["select * from s.v"],
        {("alice", "v"): (1, 0, 0, 0, 0), ("bob", "t"): (1, 0, 0, 0, 0), ("alice", "t"): None},
    ),
    (
        "inlined-sql-function",
        [
            "create table s.t (id int)",
            "create function s.f() returns bigint language sql stable"
            " as 'select count(*) from s.t'",
            "create function s.g(int) returns int language sql as 'select $1 + 1'",
        ],
        ["select s.f() from generate_series(1, 3)", "select s.g(x) from generate_series(1, 9) x"],
        # f runs once for the statement; g is inlined into the query: no call
        {("alice", "t"): (3, 0, 0, 0, 0), ("alice", "f"): (1,), ("alice", "g"): None},
    ),
    (
        "function-calls-in-a-query",
        ["create function s.f(int) returns int language plpgsql as 'begin return $1; end'"],
        ["select s.f(g) from generate_series(1, 111) g", "select s.f(1)", "select s.f(2)"],
        # once per statement, however many rows call it
        {("alice", "f"): (3,)},
    ),
    (
        "plpgsql",
        [
            "create table s.t (id int)",
            "create function s.f(int) returns int language plpgsql as 'begin return $1; end'",
            "create function s.loop() returns void language plpgsql as"
            " 'begin for i in 1..40 loop perform s.f(i); insert into s.t values (i); end loop; end'",
        ],
        ["select s.loop()"],
        # every statement of the body is an execution of its own
        {("alice", "loop"): (1,), ("alice", "f"): (40,), ("alice", "t"): (0, 40, 0, 0, 0)},
    ),
    (
        # an expression PL/pgSQL evaluates itself (an assignment, IF, RETURN)
        # sets its calls up once per transaction, not once per turn
        "plpgsql-expressions",
        [
            "create function s.f(int) returns int language plpgsql as 'begin return $1; end'",
            "create function s.g(int) returns int language plpgsql as 'begin return $1; end'",
            "create function s.loop() returns int language plpgsql as"
            " 'declare x int := 0; begin for i in 1..40 loop x := x + s.f(i);"
            " if s.g(i) < 0 then return 0; end if; end loop; return s.g(x); end'",
        ],
        [
            "select s.loop()",
            "begin",
            "select s.loop()",
            "select s.loop()",
            "do $$ declare y int; begin for i in 1..5 loop y := s.f(i); end loop; end $$",
            "do $$ declare y int; begin for i in 1..5 loop y := s.f(i); end loop; end $$",
            "commit",
        ],
        # two transactions and two DO blocks; g is in two expressions
        {("alice", "loop"): (3,), ("alice", "f"): (4,), ("alice", "g"): (4,)},
    ),
    (
        "do-block",
        ["create table s.t (id int)"],
        ["do $$ begin insert into s.t values (1); perform count(*) from s.t; end $$"],
        {("alice", "t"): (1, 1, 0, 0, 0)},
    ),
    (
        # rows selected into a new table: one insert for each statement that
        # fills it (none WITH NO DATA, none for a CREATE skipped as existing)
        "create-table-as",
        ["create table s.src (id int)", "insert into s.src values (1), (2)"],
        [
            "create table s.c as select * from s.src",
            "select * into s.i from s.src",
            "create table s.n as select * from s.src with no data",
            "create table if not exists s.c as select * from s.src",
            "explain (analyze, costs off) create table s.x as select * from s.src",
            "explain (analyze, costs off) create table if not exists s.x as select * from s.src",
            "prepare q as select * from s.src",
            "create table s.q as execute q",
        ],
        {
            ("alice", "c"): (0, 1, 0, 0, 0),
            ("alice", "i"): (0, 1, 0, 0, 0),
            ("alice", "n"): None,
            ("alice", "x"): (0, 1, 0, 0, 0),
            ("alice", "q"): (0, 1, 0, 0, 0),
            ("alice", "src"): (4, 0, 0, 0, 0),
        },
    ),
    (
        # a materialized view is filled when made WITH DATA and when refreshed
        "materialized-view",
        ["create table s.src (id int)", "insert into s.src values (1), (2)"],
        [
            "create materialized view s.m as select * from s.src",
            "refresh materialized view s.m",
            "create materialized view s.e as select * from s.src with no data",
            "refresh materialized view s.e with no data",
        ],
        {("alice", "m"): (0, 2, 0, 0, 0), ("alice", "e"): None, ("alice", "src"): (2, 0, 0, 0, 0)},
    ),
    (
        "procedure",
        ["create procedure s.p() language plpgsql as 'begin null; end'"],
        ["call s.p()", "call s.p()"],
        {("alice", "p"): (2,)},
    ),
]


def objects_of(server, schema):
    with server.connect() as c:
        return {
            r[0]
            for r in c.execute(
                "select relname from pg_class where relnamespace = %s::regnamespace"
                " union all select proname from pg_proc where pronamespace = %s::regnamespace",
                (schema, schema),
            )
        }


@pytest.fixture(scope="module")
def db(pg_module_factory):
    server = usage_server(pg_module_factory)
    make_roles(server, "alice", "bob")
    server.sql("grant pg_execute_server_program to alice")
    return server


def run_case(db, setup, statements, user="alice"):
    schema = f"w{next(_schemas)}"
    with db.connect() as c:
        c.execute(f"create schema {schema}")
        for sql in setup:
            c.execute(sql.replace("s.", f"{schema}."))
        c.execute(f"grant usage on schema {schema} to alice, bob")
        c.execute(f"grant create on schema {schema} to alice")
        c.execute(f"grant all on all tables in schema {schema} to alice")
        c.execute("select crv_usage_reset(true)")
    with db.connect(user=user) as c:
        for sql in statements:
            sql = sql.replace("s.", f"{schema}.")
            if sql.endswith("to stdout"):
                with c.cursor().copy(sql) as copy:
                    for _ in copy:
                        pass
            else:
                c.execute(sql)
    return schema


def counted(db, schema):
    """{(user, object): counts} of the objects of `schema`."""
    names = objects_of(db, schema)
    out = {}
    for (user, name), row in usage_rows(db).items():
        if name not in names or row["schemaname"] != schema:
            continue
        if row["objtype"] == "FUNCTION":
            out[(user, name)] = (row["reads_or_calls"],)
        else:
            out[(user, name)] = tuple(row[c] for c in COUNT_COLUMNS[:5])
    return out


@pytest.mark.parametrize(
    "setup, statements, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_way_in(db, setup, statements, expected):
    schema = run_case(db, setup, statements)
    got = counted(db, schema)
    for key, want in expected.items():
        assert got.get(key) == want, key


def test_foreign_table_through_its_wrapper(db):
    """A foreign table is counted where the statement names it; the wrapper's
    own session on the other side is counted there as an ordinary user."""
    schema = f"w{next(_schemas)}"
    with db.connect() as c:
        c.execute("create extension if not exists postgres_fdw")
        c.execute(f"create schema {schema}")
        c.execute(f"create table {schema}.remote (id int)")
        c.execute(f"insert into {schema}.remote values (1), (2)")
        c.execute(
            f"create server loop_{schema} foreign data wrapper postgres_fdw"
            f" options (host '{db.host}', port '{db.port}', dbname 'postgres')"
        )
        c.execute(f"create user mapping for postgres server loop_{schema} options (user 'bob')")
        c.execute(f"grant usage on schema {schema} to bob")
        c.execute(f"grant all on {schema}.remote to bob")
        c.execute(
            f"create foreign table {schema}.ft (id int) server loop_{schema}"
            f" options (schema_name '{schema}', table_name 'remote')"
        )
        c.execute("select crv_usage_reset(true)")
        assert c.execute(f"select count(*) from {schema}.ft").fetchone() == (2,)
        c.execute(f"insert into {schema}.ft values (3)")
        c.execute(f"truncate {schema}.ft")
    got = counted(db, schema)
    assert got[("postgres", "ft")] == (1, 1, 0, 0, 1)
    assert got[("bob", "remote")] == (1, 1, 0, 0, 1)
