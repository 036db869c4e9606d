"""CacheDB's column query and per-table GET/SET/DEL statements on a real server.

Tables with composite keys, hostile schema, table and column names and odd
column types: the column query must find the key, and a row written with SET
must come back from GET and DEL exactly, with nothing of a name or a value
running as SQL.
"""

import json
import os
import subprocess

import pytest

TOOL = os.environ["WD_CACHEDB_TABLE_SQL"]


def statements(schema, table, key=(), other=(), shape=None):
    env = dict(os.environ)
    if shape is not None:
        env["WD_CACHEDB_SHAPE"] = shape
    out = subprocess.run(
        [TOOL, schema, table, *key, "--", *other],
        env=env,
        check=True,
        capture_output=True,
        text=True,
        timeout=30,
    )
    meta, relation, get, set_, delete = (bytes.fromhex(x).decode() for x in out.stdout.split())
    return {"meta": meta, "relation": relation, "get": get, "set": set_, "del": delete}


def run(conn, sql, param):
    """One statement with $1 sent as a text parameter, as CacheDB sends it."""
    res = conn.pgconn.exec_params(sql.encode(), [param.encode()])
    assert res.status in (1, 2), res.error_message.decode()  # COMMAND_OK, TUPLES_OK
    return [
        tuple(
            None if res.get_value(r, c) is None else res.get_value(r, c).decode()
            for c in range(res.nfields)
        )
        for r in range(res.ntuples)
    ]


@pytest.fixture(scope="module")
def conn(pg_module_factory):
    server = pg_module_factory.create()
    with server.connect() as c:
        c.execute("CREATE TABLE victim(x int)")
        yield c


def meta(conn, names):
    """The column query's rows without the shape digest, which is one 32-digit
    hex text for the whole table."""
    rows = run(conn, names["meta"], names["relation"])
    shapes = {r[5] for r in rows}
    assert len(shapes) <= 1 and all(len(s) == 32 and int(s, 16) >= 0 for s in shapes), shapes
    return [r[:5] for r in rows]


def quote(name):
    return '"' + name.replace('"', '""') + '"'


# (schema, table, [(column, type, is key)], a row, the row changed)
TABLES = [
    (
        "public",
        "plain",
        [("id", "int", True), ("v", "text", False)],
        {"id": 1, "v": "one"},
        {"id": 1, "v": "uno"},
    ),
    (
        "we\"ird sch;ema",
        "Tab\"le; DROP TABLE victim; --",
        [
            ("a\"b", "int", True),
            ("Key Two", "text", True),
            ("%s", "jsonb", False),
            ("c\"); DROP TABLE victim; --", "numeric(10,3)", False),
        ],
        {"a\"b": 7, "Key Two": "k'2", "%s": {"n": [1, "x"]}, "c\"); DROP TABLE victim; --": 1.5},
        {"a\"b": 7, "Key Two": "k'2", "%s": None, "c\"); DROP TABLE victim; --": -2.25},
    ),
    (
        "public",
        "odd types",
        [
            ("u", "uuid", True),
            ("at", "timestamptz", True),
            ("tags", "text[]", False),
            ("raw", "bytea", False),
            ("flag", "boolean", False),
        ],
        {
            "u": "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
            "at": "2024-02-29T12:00:00+00:00",
            "tags": ["x", "y'); DROP TABLE victim; --"],
            "raw": "\\x00ff",
            "flag": True,
        },
        {
            "u": "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
            "at": "2024-02-29T12:00:00+00:00",
            "tags": [],
            "raw": "\\x",
            "flag": False,
        },
    ),
]


def create(conn, schema, table, columns):
    conn.execute(f"CREATE SCHEMA IF NOT EXISTS {quote(schema)}")
    cols = ", ".join(f"{quote(n)} {t}" for n, t, _ in columns)
    keys = ", ".join(quote(n) for n, _, k in columns if k)
    conn.execute(f"CREATE TABLE {quote(schema)}.{quote(table)} ({cols}, PRIMARY KEY ({keys}))")


def canonical(conn, schema, table, row):
    """The row as the server itself writes it as JSON."""
    return json.loads(
        conn.execute(
            f"SELECT row_to_json(r.*)::text FROM json_populate_record(NULL::{quote(schema)}."
            f"{quote(table)}, %s::json) r",
            (json.dumps(row),),
        ).fetchone()[0]
    )


@pytest.mark.parametrize("schema,table,columns,row,changed", TABLES, ids=range(len(TABLES)))
def test_statements_round_trip(conn, schema, table, columns, row, changed):
    create(conn, schema, table, columns)
    names = statements(schema, table)
    assert names["relation"] == f"{quote(schema)}.{quote(table)}"
    # The column query finds every column in order, which ones form the key,
    # and how a key value is spelt (integer, text, anything else).
    found = meta(conn, names)
    spelling = {"int": "i", "bigint": "i", "smallint": "i", "text": "s", "varchar": "s"}
    assert found == [(n, "t" if k else "f", "f", spelling.get(t, "o"), "f") for n, t, k in columns]

    key = [n for n, _, k in columns if k]
    other = [n for n, _, k in columns if not k]
    sql = statements(schema, table, key, other)
    key_json = json.dumps({n: row[n] for n in key})

    assert run(conn, sql["get"], key_json) == []
    ((written,),) = run(conn, sql["set"], json.dumps(row))
    assert json.loads(written) == canonical(conn, schema, table, row)
    ((got,),) = run(conn, sql["get"], key_json)
    assert json.loads(got) == json.loads(written)
    # A second SET of the same key updates the row in place.
    ((updated,),) = run(conn, sql["set"], json.dumps(changed))
    assert json.loads(updated) == canonical(conn, schema, table, changed)
    assert conn.execute(f"SELECT count(*) FROM {quote(schema)}.{quote(table)}").fetchone()[0] == 1
    ((deleted,),) = run(conn, sql["del"], key_json)
    assert json.loads(deleted) == json.loads(updated)
    assert run(conn, sql["get"], key_json) == []
    assert run(conn, sql["del"], key_json) == []
    assert conn.execute("SELECT to_regclass('victim')").fetchone()[0] == "victim"


def test_writes_of_a_changed_table_write_nothing_whether_the_key_exists_or_not(conn):
    """The writes built for a table's shape refuse (21000) once the table has
    another, for a row that exists and one that does not."""
    conn.execute("CREATE TABLE reshaped(k int PRIMARY KEY, v text)")
    (shape,) = {r[5] for r in run(conn, wd_meta_query(), "public.reshaped")}
    sql = statements("public", "reshaped", ["k"], ["v"], shape=shape)
    for k in (1, 2):
        ((written,),) = run(conn, sql["set"], json.dumps({"k": k, "v": "x"}))
        assert json.loads(written) == {"k": k, "v": "x"}
    conn.execute("ALTER TABLE reshaped ADD COLUMN w int")
    for statement, k in [("set", 1), ("set", 3), ("del", 2)]:
        res = conn.pgconn.exec_params(
            sql[statement].encode(), [json.dumps({"k": k, "v": "y"}).encode()]
        )
        assert res.error_field(ord("C")) == b"21000", (statement, k)
    rows = conn.execute("SELECT k, v FROM reshaped ORDER BY k").fetchall()
    assert rows == [(1, "x"), (2, "x")]


def test_missing_table_and_table_without_key(conn):
    conn.execute(
        "CREATE TABLE nokey(a int, b text COLLATE \"C\", c bpchar, d int8, "
        "e varchar, f int2, g numeric, h varchar(3))"
    )
    nokey = statements("public", "nokey")
    assert meta(conn, nokey) == [
        ("a", "f", "f", "i", "f"),
        ("b", "f", "f", "s", "f"),
        ("c", "f", "f", "o", "f"),
        ("d", "f", "f", "i", "f"),
        ("e", "f", "f", "s", "f"),
        ("f", "f", "f", "i", "f"),
        ("g", "f", "f", "o", "f"),
        # The server cuts blanks past the length: two spellings, one value.
        ("h", "f", "f", "o", "f"),
    ]
    # A partition's rows are its parent's: it is given no key of its own.
    conn.execute("CREATE TABLE parted(a int PRIMARY KEY) PARTITION BY LIST (a)")
    conn.execute("CREATE TABLE part1 PARTITION OF parted FOR VALUES IN (1)")
    parent, part = statements("public", "parted"), statements("public", "part1")
    assert meta(conn, parent) == [("a", "t", "f", "i", "t")]
    assert meta(conn, part) == [("a", "f", "f", "i", "f")]
    gone = statements("public", "no such table")
    assert meta(conn, gone) == []


def test_dropped_and_reordered_columns(conn):
    conn.execute("CREATE TABLE shifting(x int, k int PRIMARY KEY, y text)")
    conn.execute("ALTER TABLE shifting DROP COLUMN x")
    shifting = statements("public", "shifting")
    assert meta(conn, shifting) == [("k", "t", "f", "i", "f"), ("y", "f", "f", "s", "f")]
    sql = statements("public", "shifting", ["k"], ["y"])
    ((row,),) = run(conn, sql["set"], json.dumps({"k": 3, "y": "z", "x": 99}))
    assert json.loads(row) == {"k": 3, "y": "z"}


def test_column_query_names_key_operators_after_triggers_and_rules(conn):
    """Columns 8 to 11: a key column's equality operator (schema, name), the
    table has AFTER INSERT or UPDATE triggers or foreign keys with actions
    (on it or a partition), the table has rules."""
    conn.execute("CREATE EXTENSION IF NOT EXISTS citext")
    conn.execute("CREATE TABLE facts_plain(k int PRIMARY KEY, c citext, v text)")
    conn.execute("CREATE TABLE facts_ci(k citext PRIMARY KEY)")
    conn.execute("CREATE TABLE facts_trig(k int PRIMARY KEY) PARTITION BY RANGE (k)")
    conn.execute("CREATE TABLE facts_trig_1 PARTITION OF facts_trig FOR VALUES FROM (0) TO (9)")
    conn.execute("CREATE TABLE facts_ruled(k int PRIMARY KEY)")
    conn.execute(
        "CREATE FUNCTION facts_noop() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RETURN NULL; END $$"
    )

    def facts(table):
        return [r[8:] for r in run(conn, wd_meta_query(), quote("public") + "." + quote(table))]

    assert facts("facts_plain") == [
        ("pg_catalog", "=", "f", "f"),
        (None, None, "f", "f"),
        (None, None, "f", "f"),
    ]
    assert facts("facts_ci") == [("public", "=", "f", "f")]
    assert facts("facts_trig") == [("pg_catalog", "=", "f", "f")]
    # BEFORE, DELETE-only and INSTEAD OF triggers do not count; AFTER ones
    # of INSERT or UPDATE do, on a partition too.
    conn.execute(
        "CREATE TRIGGER b BEFORE INSERT ON facts_trig_1 FOR EACH ROW EXECUTE FUNCTION facts_noop()"
    )
    conn.execute(
        "CREATE TRIGGER d AFTER DELETE ON facts_trig_1 FOR EACH ROW EXECUTE FUNCTION facts_noop()"
    )
    assert facts("facts_trig") == [("pg_catalog", "=", "f", "f")]
    conn.execute(
        "CREATE TRIGGER a AFTER UPDATE ON facts_trig_1 FOR EACH STATEMENT "
        "EXECUTE FUNCTION facts_noop()"
    )
    assert facts("facts_trig") == [("pg_catalog", "=", "t", "f")]
    # A table that is no partition, given a row trigger.
    conn.execute(
        "CREATE TRIGGER a AFTER INSERT ON facts_plain FOR EACH ROW EXECUTE FUNCTION facts_noop()"
    )
    assert [f[2] for f in facts("facts_plain")] == ["t", "t", "t"]
    conn.execute("CREATE RULE r AS ON DELETE TO facts_ruled DO ALSO NOTHING")
    assert facts("facts_ruled") == [("pg_catalog", "=", "f", "t")]
    # Whatever its firing state: disabled now, enabled at any time; one that
    # fires only in a session whose session_replication_role is replica.
    for state in ("DISABLE", "ENABLE REPLICA", "ENABLE ALWAYS"):
        conn.execute("CREATE TABLE facts_fired(k int PRIMARY KEY)")
        conn.execute(
            "CREATE TRIGGER a AFTER UPDATE ON facts_fired FOR EACH ROW "
            "EXECUTE FUNCTION facts_noop()"
        )
        conn.execute(f"ALTER TABLE facts_fired {state} TRIGGER a")
        assert facts("facts_fired")[0][2] == "t", state
        conn.execute("DROP TABLE facts_fired")
    # A foreign key whose action writes this table's rows counts too (on a
    # partition as well); one that only refuses does not.
    conn.execute("CREATE TABLE facts_ref(k int PRIMARY KEY)")
    conn.execute(
        "CREATE TABLE facts_fk(k int PRIMARY KEY, r int REFERENCES facts_ref ON DELETE RESTRICT)"
    )
    assert facts("facts_fk")[0][2] == "f"
    for action in ("ON UPDATE SET DEFAULT", "ON DELETE CASCADE"):
        conn.execute(f"ALTER TABLE facts_fk ADD FOREIGN KEY (r) REFERENCES facts_ref {action}")
        assert facts("facts_fk")[0][2] == "t"
        conn.execute("ALTER TABLE facts_fk DROP CONSTRAINT facts_fk_r_fkey1")
    conn.execute("CREATE TABLE facts_fkp(k int PRIMARY KEY) PARTITION BY RANGE (k)")
    conn.execute("CREATE TABLE facts_fkp_1 PARTITION OF facts_fkp FOR VALUES FROM (0) TO (9)")
    conn.execute(
        "ALTER TABLE facts_fkp_1 ADD FOREIGN KEY (k) REFERENCES facts_ref ON DELETE SET NULL"
    )
    assert facts("facts_fkp")[0][2] == "t"


def wd_meta_query():
    return statements("public", "facts_plain")["meta"]
