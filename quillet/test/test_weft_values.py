"""Values read through the transport are the values libpq gives: a remote
column whose type modifier differs from the local column's (a partition
altered on its node alone) is read with the local column's modifier, so a
number is rounded, a string too long is refused, as over libpq."""

import psycopg
import pytest

from crvtest.quillet_cluster import local
from test_weft_reads import nodes, plan, rows  # noqa: F401 (the cluster fixture)

# column, local type, remote type, value stored on the remote node
TYPMOD_CASES = [
    ("n", "numeric(10,2)", "numeric(14,4)", "3.1267"),
    ("n", "numeric(10,2)", "numeric(14,4)", "-0.005"),
    ("n", "numeric(10,2)", "numeric(14,4)", "123456789.5"),  # overflows (10,2)
    ("v", "varchar(5)", "varchar(20)", "abcdefghij"),
    ("v", "varchar(5)", "varchar(20)", "abc     "),  # only blanks past the limit
    ("c", "char(3)", "char(6)", "abcdef"),
    ("c", "char(3)", "char(6)", "ab"),
    ("t", "timestamp(0)", "timestamp(6)", "2024-01-01 10:00:00.678"),
    ("tz", "timestamptz(1)", "timestamptz", "2024-01-01 10:00:00.25+00"),
    ("tm", "time(0)", "time(3)", "23:59:59.5"),
    ("iv", "interval(0)", "interval", "1 day 00:00:01.6"),
    ("b", "bit(4)", "bit(6)", "101010"),
    ("vb", "varbit(4)", "varbit(8)", "1010101"),
    # At the limits, specials and NULL.
    ("n", "numeric(10,2)", "numeric(14,4)", "99999999.99"),
    ("n", "numeric(10,2)", "numeric(14,4)", "99999999.995"),  # overflows once rounded
    ("n", "numeric(10,2)", "numeric(14,4)", "NaN"),
    ("v", "varchar(5)", "varchar(20)", "abcde"),
    ("v", "varchar(5)", "varchar(20)", None),
    ("c", "char(3)", "char(6)", "abc   "),
    ("vb", "varbit(4)", "varbit(8)", "1010"),
    ("t", "timestamp(0)", "timestamp(6)", "infinity"),
    ("ttz", "timetz(0)", "timetz(3)", "23:59:59.5+02"),
    ("ih", "interval hour to minute", "interval", "1 day 02:03:04.5"),
    ("na", "numeric(5,1)[]", "numeric(8,3)[]", "{1.25,NULL,2.349}"),
    ("va", "character varying(2)[]", "varchar(9)[]", "{ab,abc}"),
]


@pytest.fixture(scope="module")
def typmods(nodes):  # noqa: F811
    """A table whose partitions on group 2 were altered there alone: each
    column has a wider remote modifier, and one row per case holds a value
    that breaks the local one."""
    n1, n2 = nodes[0], nodes[1]
    columns = {}
    for column, local_type, remote_type, _ in TYPMOD_CASES:
        columns[column] = (local_type, remote_type)
    n1.sql(
        "create table typmods (id int primary key, "
        + ", ".join(f"{c} {t[0]}" for c, t in columns.items())
        + ") with (distributed_by = 'id', num_parts = 3)"
    )
    part = n2.sql1(
        "select c.relname from quillet.parts p join pg_class c on c.oid = p.partrelid"
        " where p.rel = 'typmods'::regclass and p.rgid = 2 order by 1 limit 1"
    )
    local(
        n2,
        f"alter table typmods detach partition {part}",
        f"alter table {part} "
        + ", ".join(f"alter column {c} type {t[1]}" for c, t in columns.items()),
    )
    for i, (column, _, remote_type, value) in enumerate(TYPMOD_CASES):
        literal = "null" if value is None else f"'{value}'"
        local(n2, f"insert into {part} (id, {column}) values ({i}, {literal}::{remote_type})")
    return f"{part}_fdw"


def read(node, query, mode):
    try:
        return rows(node, query, mode=mode)
    except psycopg.errors.Error as e:
        return type(e).__name__, e.diag.message_primary


@pytest.mark.parametrize(
    "case", range(len(TYPMOD_CASES)), ids=[f"{c[1]}-{c[3]}" for c in TYPMOD_CASES]
)
def test_a_remote_value_takes_the_local_columns_type_modifier(nodes, typmods, case):
    n1 = nodes[0]
    column, local_type = TYPMOD_CASES[case][:2]
    query = f"select {column}::text from {typmods} where id = {case}"
    # Arrays stay on libpq: their elements' modifier is not applied here.
    transport = f"libpq (column of type {local_type})" if "[]" in local_type else "weft"
    assert f"Transport: {transport}" in plan(n1, query)
    over_libpq = read(n1, query, "none")
    assert read(n1, query, "text") == over_libpq


def test_aggregates_over_values_of_a_wider_remote_modifier(nodes, typmods):
    n1 = nodes[0]
    # Summed here, over the rows of every partition (the overflowing one
    # left out).
    query = "select sum(n), max(t), count(*) from typmods where id <> 2 and id < 13"
    assert "Transport: weft" in plan(n1, query)
    assert read(n1, query, "text") == read(n1, query, "none")


EDGE_ROWS = [
    "(1, '-0', 'NaN', 'infinity', '{[1,3),[5,7)}', array['a\\b', null, 'c\"d'], '24:00')",
    "(2, 'NaN', 'Infinity', '-infinity', '{}', array[null, null]::text[], '00:00')",
    "(3, 'Infinity', '-Infinity', 'epoch', '{(,5),[7,)}', '{}', '23:59:59.999999')",
    "(4, '-Infinity', '1e-1000', '294276-12-31 23:59:59.999999+00', null, array['\\\\'], null)",
]


@pytest.fixture(scope="module")
def edges(nodes):  # noqa: F811
    """Built-in types at their edges, on every group."""
    n1 = nodes[0]
    n1.sql(
        "create table edges (id int primary key, f float8, n numeric, ts timestamptz,"
        " mr int4multirange, a text[], t time) with (distributed_by = 'id', num_parts = 6)"
    )
    # Ten copies of each, so that every group holds some.
    values = [f"({10 * g + int(row[1])}{row[2:]}" for g in range(10) for row in EDGE_ROWS]
    n1.sql("insert into edges values " + ", ".join(values))
    return "edges"


@pytest.mark.parametrize(
    "query, params",
    [
        (
            "select id, f::text, n::text, ts::text, mr::text, a::text, t::text from edges"
            " order by id",
            None,
        ),
        ("select id from edges where f = %s::float8 order by id", ("NaN",)),
        ("select id from edges where n = %s::numeric order by id", ("Infinity",)),
        ("select id from edges where ts = %s::timestamptz order by id", ("-infinity",)),
        ("select id from edges where a = %s::text[] order by id", (["a\\b", None, 'c"d'],)),
        ("select id from edges where t = %s::time order by id", ("24:00",)),
        ("select id from edges where mr && %s::int4multirange order by id", ("{[2,3)}",)),
    ],
    ids=[
        "all",
        "float-nan",
        "numeric-inf",
        "timestamp-minus-inf",
        "array-null-backslash",
        "time-24",
        "multirange",
    ],
)
def test_values_at_their_edges_read_as_over_libpq(nodes, edges, query, params):
    """Also as generic plans, whose parameters travel in binary."""
    n1 = nodes[0]
    assert "Transport: weft" in plan(n1, query, params)
    over_libpq = rows(n1, query, params, "none")
    assert rows(n1, query, params, "text") == over_libpq
    generic = ("set plan_cache_mode = force_generic_plan",)
    with n1.connect() as conn:
        conn.execute("set quillet.query_engine_mode = text")
        conn.execute(generic[0])
        for _ in range(2):
            assert conn.execute(query, params, prepare=True).fetchall() == over_libpq


def test_enum_labels_in_another_order_on_each_node_read_as_over_libpq(nodes):  # noqa: F811
    """An enum whose labels sort in another order on each node: its values
    come back by label, and comparisons and sorts give what libpq gives."""
    orders = ["'low', 'mid', 'high'", "'high', 'low', 'mid'", "'mid', 'high', 'low'"]
    for node, order in zip(nodes, orders):
        local(node, f"create type level as enum ({order})")
    n1 = nodes[0]
    n1.sql(
        "create table levels (id int primary key, l level)"
        " with (distributed_by = 'id', num_parts = 6)"
    )
    n1.sql(
        "insert into levels select g, (array['low', 'mid', 'high', null])[g % 4 + 1]::level"
        " from generate_series(1, 60) g"
    )
    for query in [
        "select id, l::text from levels order by id",
        "select id, l::text from levels where l = 'mid' order by id",
        "select l::text, count(*) from levels group by l order by 1",
        "select id from levels where l > 'low' order by id",
    ]:
        assert rows(n1, query, mode="text") == rows(n1, query, mode="none"), query
