"""A rule naming an object type sees one relation the same way on every
path that reaches it: the executor, COPY, TRUNCATE, REFRESH, CLUSTER and
REINDEX all record the relation's own kind, so a rule for 'foreign table'
cannot be evaded by COPY, nor a rule for 'table' be handed the writes of
an in-memory table."""

import itertools

import pytest

from audit_files import marker

# Each statement runs more than once: every run writes keys of its own.
SERIAL = itertools.count(1)

TYPES = ["table", "foreign table", "view", "materialized view"]


@pytest.fixture(scope="module")
def srv(pg_module_factory):
    server = pg_module_factory.create(
        preload=["ramtab", "pg_crvaudit"],
        conf={"ramtab.shared_pool_size": 128, "ramtab.undo_size": 128},
    )
    for ext in ("ramtab", "pg_crvaudit", "postgres_fdw"):
        server.sql(f"create extension {ext}")
    for statement in [
        "create schema o",
        "create table o.heap (k int, a int)",
        "create index heap_k on o.heap (k)",
        "create table o.parted (k int, a int) partition by range (k)",
        "create table o.parted1 partition of o.parted for values from (0) to (1000000)",
        "create foreign table o.mem (k int not null, a int) server ramtab",
        "create table o.base (k int, a int)",
        "create server loop foreign data wrapper postgres_fdw options"
        f" (host '127.0.0.1', port '{server.port}', dbname 'postgres')",
        "create user mapping for postgres server loop options (user 'postgres')",
        "create foreign table o.remote (k int, a int) server loop"
        " options (schema_name 'o', table_name 'base')",
        "create table o.sink (k int, a int)",
        "create view o.v as select k, a from o.sink",
        "create function o.v_insert() returns trigger language plpgsql as"
        " 'begin insert into o.sink values (new.k, new.a); return new; end'",
        "create trigger v_insert instead of insert on o.v"
        " for each row execute function o.v_insert()",
        "create materialized view o.mv as select k, a from o.heap",
        "create unique index mv_k on o.mv (k)",
    ]:
        server.sql(statement)
    return server


# (relation, its object type, statement, event recorded, result)
CASES = [
    ("o.heap", "TABLE", "insert into o.heap values ({n}, 1)", "INSERT", "SUCCESS"),
    ("o.heap", "TABLE", "update o.heap set a = 2", "UPDATE", "SUCCESS"),
    ("o.heap", "TABLE", "select * from o.heap", "SELECT", "SUCCESS"),
    ("o.heap", "TABLE", "delete from o.heap", "DELETE", "SUCCESS"),
    ("o.heap", "TABLE", "copy o.heap from program 'echo {n},2' (format csv)", "COPY", "SUCCESS"),
    ("o.heap", "TABLE", "copy o.heap to program 'cat >/dev/null'", "COPY", "SUCCESS"),
    ("o.heap", "TABLE", "truncate o.heap", "TRUNCATE TABLE", "SUCCESS"),
    ("o.heap", "TABLE", "cluster o.heap using heap_k", "CLUSTER", "SUCCESS"),
    ("o.heap", "TABLE", "reindex table o.heap", "REINDEX", "SUCCESS"),
    (
        "o.parted",
        "TABLE",
        "copy o.parted from program 'echo {n},3' (format csv)",
        "COPY",
        "SUCCESS",
    ),
    ("o.parted", "TABLE", "truncate o.parted", "TRUNCATE TABLE", "SUCCESS"),
    ("o.mem", "FOREIGN TABLE", "insert into o.mem values ({n}, 1)", "INSERT", "SUCCESS"),
    ("o.mem", "FOREIGN TABLE", "update o.mem set a = 2", "UPDATE", "SUCCESS"),
    ("o.mem", "FOREIGN TABLE", "select * from o.mem", "SELECT", "SUCCESS"),
    ("o.mem", "FOREIGN TABLE", "delete from o.mem", "DELETE", "SUCCESS"),
    (
        "o.mem",
        "FOREIGN TABLE",
        "copy o.mem from program 'echo {n},4' (format csv)",
        "COPY",
        "SUCCESS",
    ),
    ("o.mem", "FOREIGN TABLE", "truncate o.mem", "TRUNCATE TABLE", "SUCCESS"),
    ("o.mem", "FOREIGN TABLE", "copy o.mem to stdout", "COPY", "FAILURE"),
    ("o.remote", "FOREIGN TABLE", "insert into o.remote values ({n}, 5)", "INSERT", "SUCCESS"),
    (
        "o.remote",
        "FOREIGN TABLE",
        "copy o.remote from program 'echo {n},6' (format csv)",
        "COPY",
        "SUCCESS",
    ),
    ("o.remote", "FOREIGN TABLE", "truncate o.remote", "TRUNCATE TABLE", "SUCCESS"),
    ("o.v", "VIEW", "insert into o.v values ({n}, 7)", "INSERT", "SUCCESS"),
    ("o.v", "VIEW", "select * from o.v", "SELECT", "SUCCESS"),
    ("o.v", "VIEW", "copy o.v from program 'echo {n},8' (format csv)", "COPY", "SUCCESS"),
    ("o.v", "VIEW", "copy o.v to stdout", "COPY", "FAILURE"),
    ("o.mv", "MATERIALIZED VIEW", "select * from o.mv", "SELECT", "SUCCESS"),
    (
        "o.mv",
        "MATERIALIZED VIEW",
        "refresh materialized view o.mv",
        "REFRESH MATERIALIZED VIEW",
        "SUCCESS",
    ),
    ("o.mv", "MATERIALIZED VIEW", "cluster o.mv using mv_k", "CLUSTER", "SUCCESS"),
    ("o.mv", "MATERIALIZED VIEW", "reindex table o.mv", "REINDEX", "SUCCESS"),
    ("o.mv", "MATERIALIZED VIEW", "copy o.mv to stdout", "COPY", "FAILURE"),
]


def only_rules(server, object_types):
    server.sql("select pg_crvaudit_reset_conf()")
    server.sql("select pg_crvaudit_set_rule('', 'DO')")  # the markers
    for t in object_types:
        server.sql(f"select pg_crvaudit_set_rule('', 'ALL', '{t}', '', '', '')")


def records_of(server, relation, statement, tag):
    before = marker(server, f"{tag}-before")
    try:
        server.sql(statement.format(n=next(SERIAL)))
    except Exception:
        pass  # a refused statement is recorded as such
    after = marker(server, f"{tag}-after")
    return [
        (r["event"], r["object_type"], r["result"])
        for r in after[len(before) :]
        if r["object_name"] == relation
    ]


@pytest.mark.parametrize(
    "relation,object_type,statement,event,result",
    CASES,
    ids=[f"{c[0]}:{c[2].split(' ')[0]}-{i}" for i, c in enumerate(CASES)],
)
def test_rule_of_each_object_type_sees_every_path(
    srv, relation, object_type, statement, event, result
):
    tag = f"ot{abs(hash((relation, statement)))}"
    others = [t for t in TYPES if t.upper() != object_type]
    only_rules(srv, others)
    assert records_of(srv, relation, statement, tag + "o") == []
    only_rules(srv, [object_type.lower()])
    got = records_of(srv, relation, statement, tag + "s")
    assert (event, object_type, result) in got, got
    assert {t for _, t, _ in got} == {object_type}, got
