"""Hostile cases on an in-memory table against a heap twin: ALTER through
domains and arrays, defaults added then dropped, TRUNCATE then a missing
value, and the ways into SERIALIZABLE.  Each answer (rows or SQLSTATE) is
the heap's, or a refusal where the in-memory table cannot follow."""

import psycopg
import pytest

from conftest import DROP_T, make_ramtab_server


@pytest.fixture(scope="module")
def db(pg_module_factory):
    return make_ramtab_server(pg_module_factory)


def run(c, sql):
    try:
        cur = c.execute(sql)
        return cur.fetchall() if cur.description else cur.rowcount
    except psycopg.Error as e:
        return ("error", e.sqlstate)


def twin(db, cols, rows, steps):
    """Runs steps on t (heap) and on t (in memory); returns both answers."""
    out = {}
    for kind in ("heap", "ram"):
        with db.connect() as c:
            c.autocommit = True
            c.execute(DROP_T)
            c.execute("drop domain if exists d3 cascade")
            c.execute("create domain d3 as varchar(3)")
            c.execute("create domain d3b as d3")
            c.execute(
                (
                    "create table t ({})"
                    if kind == "heap"
                    else "create foreign table t ({}) server ramtab"
                ).format(cols)
            )
            for r in rows:
                c.execute(f"insert into t values {r}")
            out[kind] = [run(c, s) for s in steps]
    return out


REFUSED = ("error", "0A000")
USING_REFUSED = ("error", "42809")  # by the server, for any foreign table

# (columns, rows, steps, what the in-memory table answers where it refuses
# what the heap applies; None: the heap's answers)
CASES = [
    (
        "k int not null, v varchar(10)",
        ["(1, 'abcdef')"],
        ["alter table t alter v type d3", "select v from t"],
        [REFUSED, [("abcdef",)]],
    ),
    (
        "k int not null, v varchar(10)",
        ["(1, 'abc')"],
        ["alter table t alter v type d3", "select v from t", "insert into t values (2, 'abcd')"],
        [REFUSED, [("abc",)], 1],
    ),
    (
        "k int not null, v varchar(10)",
        ["(1, 'abcdef')"],
        ["alter table t alter v type varchar(3) using left(v, 3)", "select v from t"],
        [USING_REFUSED, [("abcdef",)]],
    ),
    (
        "k int not null, v varchar(10)",
        ["(1, 'abc')"],
        ["alter table t alter v type varchar(10) using upper(v)", "select v from t"],
        [USING_REFUSED, [("abc",)]],
    ),
    (
        "k int not null, v varchar(10)",
        [],
        [
            "alter table t alter v type varchar(3) using upper(v)",
            "insert into t values (1, 'ab')",
            "select v from t",
        ],
        [USING_REFUSED, 1, [("ab",)]],
    ),
    (
        "k int not null, v int",
        ["(1, 5)"],
        ["alter table t alter v type text using (v * 2)::text", "select v from t"],
        [REFUSED, [(5,)]],
    ),
    (
        "k int not null, v numeric(10,2)[]",
        ["(1, '{1.25,2.5}')"],
        ["alter table t alter v type numeric(5,1)[]", "select v::text from t"],
        [REFUSED, [("{1.25,2.50}",)]],
    ),
    (
        "k int not null, v numeric(10,2)[]",
        ["(1, '{1.2,2.5}')"],
        ["alter table t alter v type numeric(5,1)[]", "select v::text from t"],
        [REFUSED, [("{1.20,2.50}",)]],
    ),  # the stored scale would change
    (
        "k int not null, v varchar(10)[]",
        ["(1, '{abcdef}')"],
        ["alter table t alter v type varchar(3)[]", "select v::text from t"],
        None,
    ),
    (
        "k int not null",
        ["(1)"],
        [
            "alter table t add column z int default 7",
            "alter table t alter z drop default",
            "insert into t values (2)",
            "select k, z from t order by k",
        ],
        None,
    ),
    (
        "k int not null",
        ["(1)"],
        [
            "alter table t add column z int default 7",
            "truncate t",
            "insert into t values (2)",
            "alter table t alter z drop default",
            "insert into t values (3)",
            "select k, z from t order by k",
        ],
        None,
    ),
    (
        "k int not null",
        ["(1)"],
        [
            "alter table t add column z int not null default 7",
            "alter table t alter z drop default",
            "insert into t values (2)",
            "select k, z from t order by k",
        ],
        None,
    ),
]


@pytest.mark.parametrize("cols,rows,steps,refused", CASES)
def test_alter_like_heap(db, cols, rows, steps, refused):
    out = twin(db, cols, rows, steps)
    assert out["ram"] == (refused or out["heap"]), out


ADD_NB = "alter domain d3 add constraint nb check (value <> 'bad')"

# ALTER DOMAIN over stored rows: (columns, rows, steps); the answers are the
# heap's.
DOMAIN_CASES = [
    ("k int not null, v d3", ["(1, 'bad')"], [ADD_NB, "insert into t values (2, 'bad')"]),
    ("k int not null, v d3", ["(1, 'ok')"], [ADD_NB, "insert into t values (2, 'bad')"]),
    ("k int not null, v d3", ["(1, 'bad')"], [ADD_NB + " not valid", "select v from t"]),
    (
        "k int not null, v d3",
        ["(1, 'bad')"],
        [ADD_NB + " not valid", "alter domain d3 validate constraint nb"],
    ),
    ("k int not null, v d3", ["(1, null)"], ["alter domain d3 set not null"]),
    ("k int not null, v d3b", ["(1, 'bad')"], [ADD_NB]),
    ("k int not null, w int, v d3b", ["(1, 2, null)"], ["alter domain d3 set not null"]),
]


@pytest.mark.parametrize("cols,rows,steps", DOMAIN_CASES)
def test_alter_domain_checks_stored_rows_like_heap(db, cols, rows, steps):
    out = twin(db, cols, rows, steps)
    assert out["ram"] == out["heap"], out


@pytest.mark.parametrize("cols", ["k int not null, v d3[]", "k int not null, v d3b[]"])
def test_alter_domain_held_inside_another_type_never_let_through(db, cols):
    """The domain inside an array: the server refuses the ALTER for any
    table that holds it so, rows or not; never let through over a value
    that breaks it."""
    out = twin(db, cols, ["(1, '{bad}')"], [ADD_NB, "select v::text from t"])
    assert out["ram"] == out["heap"] == [REFUSED, [("{bad}",)]], out


@pytest.mark.parametrize(
    "begin",
    [
        "set default_transaction_isolation = serializable",
        "begin; set transaction isolation level serializable",
        "begin isolation level serializable read only deferrable",
        "begin; set transaction isolation level serializable read only deferrable",
    ],
)
def test_serializable_reached_any_way_refused(db, begin):
    with db.connect() as c:
        c.autocommit = True
        c.execute(DROP_T)
        c.execute("create foreign table t (k int not null) server ramtab")
        c.execute("insert into t values (1)")
        for s in begin.split("; "):
            c.execute(s)
        with pytest.raises(psycopg.errors.FeatureNotSupported):
            c.execute("select count(*) from t")


def test_set_transaction_after_the_first_read_refused_as_heap(db):
    with db.connect() as c:
        c.autocommit = True
        c.execute(DROP_T)
        c.execute("create foreign table t (k int not null) server ramtab")
        c.execute("begin")
        c.execute("select count(*) from t")
        with pytest.raises(psycopg.errors.ActiveSqlTransaction):
            c.execute("set transaction isolation level serializable")
        c.execute("rollback")
