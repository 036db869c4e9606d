"""Key conditions of in-memory tables: which conditions become key ranges
(EXPLAIN "Pk conds"), and results identical to the same rows in an ordinary
table for point look-ups, ranges, AND/OR trees, ANY/ALL arrays, multi-field
keys, NULLs, empty and contradictory ranges, mixed-type comparisons and text
collations; ORDER BY the key without a sort, and joins that look the key up
from the outer side."""

import re

import pytest

from conftest import make_ramtab_server

ICU = "und-x-icu"

SETUP = [
    # one int key; some keys missing, some v null
    "create foreign table r1 (k int not null, v text) server ramtab",
    "create table o1 (k int primary key, v text)",
    "insert into {t}1 select g, case when g % 5 = 0 then null else 'v' || g end "
    "from generate_series(1, 200) g where g % 7 <> 0",
    # two-field key, the second descending
    "create foreign table r2 (a int not null, b text not null, c int) server ramtab "
    "options (indices 'unique (a, b desc)')",
    "create table o2 (a int, b text, c int, primary key (a, b))",
    "insert into {t}2 select a, b, a * 10 + ascii(b) from generate_series(1, 6) a, "
    "unnest('{{m,c,x,p,q,a}}'::text[]) b where (a + ascii(b)) % 4 <> 0",
    # a text key ordered in "C" while the column sorts by ICU rules
    f'create foreign table r3 (s text collate "{ICU}" not null, n int) server ramtab '
    "options (indices 'unique (s collate \"C\")')",
    f'create table o3 (s text collate "{ICU}" primary key, n int)',
    "insert into {t}3 select s, ord from unnest('{{a,B,b,A,ä,c,Z,ab,aB,\"\"}}'::text[]) "
    "with ordinality u(s, ord)",
]


@pytest.fixture(scope="module")
def db(pg_module_factory):
    server = make_ramtab_server(pg_module_factory, {"shared_buffers": "32MB"})
    for stmt in SETUP:
        for t in ("r", "o"):
            if stmt.startswith("insert") or f" {t}" in stmt.split("(")[0]:
                server.sql(stmt.format(t=t))
    server.sql("analyze r1, r2, r3, o1, o2, o3")
    return server


def rows(db, query, setup=()):
    with db.connect() as c:
        for s in setup:
            c.execute(s)
        return c.execute(query).fetchall()


def plan(db, query, setup=()):
    return "\n".join(r[0] for r in rows(db, "explain (costs off) " + query, setup))


def pk_conds(text):
    for line in text.splitlines():
        if "Pk conds: " in line:
            return line.split("Pk conds: ", 1)[1]
    return None


def canon(result):
    return sorted(
        result, key=lambda r: tuple((x is None, str(type(x)), 0 if x is None else x) for x in r)
    )


def conds_key(conds):
    """The top-level AND's members in a fixed order: the planner may list
    the clauses in any order."""
    if conds is None or not conds.startswith("(") or not conds.endswith(")"):
        return conds
    parts, depth, start, inner = [], 0, 0, conds[1:-1]
    for i, ch in enumerate(inner):
        depth += ch == "("
        depth -= ch == ")"
        if depth == 0 and inner.startswith(" AND ", i):
            parts.append(inner[start:i])
            start = i + 5
    parts.append(inner[start:])
    # Run-time values are numbered in clause order, which is the planner's.
    return sorted(re.sub(r"\$\d+", "$", p) for p in parts)


# (table, WHERE clause, expected "Pk conds" or None, the executor still filters)
CASES = [
    (1, "k = 8", "(k = 8)", False),
    (1, "k = 7", "(k = 7)", False),  # a missing key
    (1, "8 = k", "(k = 8)", False),
    (1, "k < 5", "(k < 5)", False),
    (1, "5 > k", "(k < 5)", False),  # key on the right: mirrored
    (1, "k >= 190", "(k >= 190)", False),
    (1, "k > 10 and k <= 20", "(k > 10 AND k <= 20)", False),
    (1, "k > 20 and k < 10", "(k > 20 AND k < 10)", False),  # contradictory
    (1, "k = 5 and k > 6", "(k = 5 AND k > 6)", False),
    (1, "k between 9 and 9", "(k >= 9 AND k <= 9)", False),
    (1, "k > 9 and k < 10", "(k > 9 AND k < 10)", False),
    (1, "k in (3, 1, 3, 50, 7)", "(k = ANY ('{3,1,3,50,7}'))", False),
    (1, "k = any('{}'::int[])", "(k = ANY ('{}'))", False),
    (1, "k = any(array[1, null, 4])", "(k = ANY ('{1,NULL,4}'))", False),
    (1, "k < all(array[9, 5])", "(k < ALL ('{9,5}'))", False),
    (1, "k < all(array[5, null])", "(k < ALL ('{5,NULL}'))", False),
    (1, "k > all('{}'::int[])", "(k > ALL ('{}'))", False),
    (1, "k >= any(array[195, 198])", "(k >= ANY ('{195,198}'))", False),
    (1, "k = (select null::int)", "(k = $1)", False),
    (1, "k >= 3 and k <= (select null::int)", "(k >= 3 AND k <= $1)", False),
    (1, "k = any(null::int[])", "(k = ANY (NULL))", False),
    (
        1,
        "k = 3 or k = 40 or k between 100 and 104",
        "((k = 3 OR k = 40 OR (k >= 100 AND k <= 104)))",
        False,
    ),
    (1, "(k < 10 or k > 190) and k <> 5", "((k < 10 OR k > 190))", True),
    (1, "k = 3 or v = 'v4'", None, True),  # OR with a branch off the key
    (1, "(k = 3 and v = 'x') or k = 4", "(((k = 3) OR k = 4))", True),
    (1, "k = 8 and v is null", "(k = 8)", True),
    (1, "k = 10 and v is null", "(k = 10)", True),
    (1, "k = 5::bigint", "(k = 5)", False),  # mixed types
    (1, "k < 4000000000::bigint", "(k < 4000000000)", False),
    (1, "k > -4000000000::bigint and k < 3::smallint", "(k > -4000000000 AND k < 3)", False),
    (1, "k = any('{1,2,99999999999}'::bigint[])", "(k = ANY ('{1,2,99999999999}'))", False),
    (1, "k in (2, 3.0)", None, True),  # numeric: not the key's family
    (1, "k + 0 = 8", None, True),
    (1, "k = length(v)", None, True),
    (1, "k = (select 8)", "(k = $1)", False),
    (1, "k = abs(-8)", "(k = 8)", False),
    (1, "k < random() * 0", None, True),  # volatile
    # large value lists: ranges are joined and intersected in one pass
    (
        1,
        "k = any(array(select generate_series(1, 30000, 3))) "
        "and k = any(array(select generate_series(30000, 1, -2)))",
        "(k = ANY ($1) AND k = ANY ($2))",
        False,
    ),
    (
        1,
        " or ".join(f"k = {i * 3}" for i in range(3000)),
        "((" + " OR ".join(f"k = {i * 3}" for i in range(3000)) + "))",
        False,
    ),
    (2, "a = 2", "(a = 2)", False),
    (2, "a = 2 and b = 'x'", "(a = 2 AND b = 'x')", True),
    (2, "a = 2 and b = 'nope'", "(a = 2 AND b = 'nope')", True),
    (
        2,
        "a in (1, 3) and b in ('p', 'q', 'zz')",
        "(a = ANY ('{1,3}') AND b = ANY ('{p,q,zz}'))",
        True,
    ),
    (2, "a between 1 and 3 and b in ('p', 'q')", "(a >= 1 AND a <= 3 AND b = ANY ('{p,q}'))", True),
    (2, "b = 'p'", None, True),  # second field only
    (2, "a = 2 and b > 'm'", "(a = 2 AND b > 'm')", True),
    (2, "a = 2 and b <= 'm'", "(a = 2 AND b <= 'm')", True),
    (2, "a = 4 and b > 'c' and b < 'q'", "(a = 4 AND b > 'c' AND b < 'q')", True),
    (
        2,
        "(a = 1 and b = 'p') or (a = 3 and b = 'q')",
        "(((a = 1 AND b = 'p') OR (a = 3 AND b = 'q')))",
        True,
    ),
    (2, "a >= 4 and b <= 'c'", "(a >= 4 AND b <= 'c')", True),
    (2, "a = 5 and b > 'p' and b < 'c'", "(a = 5 AND b > 'p' AND b < 'c')", True),  # contradictory
    (2, "a = 5 and c is null", "(a = 5)", True),
    (3, "s = 'ab'", "(s = 'ab')", False),
    (3, "s < 'b'", None, True),  # the column's collation: not the key order
    (3, "s < 'b' collate \"C\"", "(s < 'b')", False),
    (3, "s >= 'B' collate \"C\" and s <= 'a' collate \"C\"", "(s >= 'B' AND s <= 'a')", False),
    (3, "s between 'B' and 'a' collate \"C\"", "(s <= 'a')", True),  # only the upper bound in "C"
    (3, "s collate \"C\" > 'Z'", "(s > 'Z')", False),
    (3, "s in ('A', 'ä', 'zz')", "(s = ANY ('{A,ä,zz}'))", False),
    (3, "s = ''", "(s = '')", False),
]


@pytest.mark.parametrize("table, where, conds, filtered", CASES, ids=[c[1][:80] for c in CASES])
def test_conditions_match_an_ordinary_table(db, table, where, conds, filtered):
    shape = plan(db, f"select * from r{table} where {where}")
    assert conds_key(pk_conds(shape)) == conds_key(conds), shape
    assert ("Filter:" in shape) == filtered, shape
    got = rows(db, f"select * from r{table} where {where}")
    want = rows(db, f"select * from o{table} where {where}")
    assert canon(got) == canon(want)
    assert len(got) == len(set(got))  # no row twice


ORDERED = [
    ("select * from r1 order by k", False),
    ("select * from r1 where k > 150 order by k", False),
    ("select * from r1 where k in (9, 3, 60) order by k", False),
    ("select * from r1 where k < 5 or k > 195 order by k", False),
    ("select * from r1 order by k desc", True),  # against the key's direction
    ("select * from r1 order by v", True),
    ("select * from r2 order by a, b desc", False),
    ("select * from r2 where a = 3 order by b desc", False),
    ("select * from r2 where a in (2, 5) and b > 'b' order by a, b desc", False),
    ("select * from r2 order by a, b", True),
    ('select * from r3 order by s collate "C"', False),
    ("select * from r3 order by s", True),  # the column's collation
]


@pytest.mark.parametrize("query, sorts", ORDERED, ids=[q for q, _ in ORDERED])
def test_order_by_the_key_needs_no_sort(db, query, sorts):
    shape = plan(db, query)
    assert ("Sort" in shape) == sorts, shape
    want = rows(db, query.replace("from r", "from o"))
    assert rows(db, query) == want


JOINS = [
    # the outer side is always o1; {t} is r (in-memory) or o (ordinary)
    ("select o1.k, x.v from o1 join {t}1 x on x.k = o1.k where o1.k < 12", "(k = $1)"),
    ("select o1.k, x.v from o1 join {t}1 x on x.k = o1.k + 1 where o1.k < 12", "(k = $1)"),
    ("select o1.k, x.b from o1 join {t}2 x on x.a = o1.k where o1.k < 4", "(a = $1)"),
    (
        "select o1.k, x.c from o1 join {t}2 x on x.a = o1.k and x.b = 'p' where o1.k < 6",
        "(a = $1 AND b = 'p')",
    ),
    (
        "select o1.k, x.c from o1 join {t}2 x on x.a = o1.k and x.b < o1.v where o1.k < 6",
        "(a = $1 AND b < $2)",
    ),
    (
        "select o1.k, x.v from o1, lateral (select * from {t}1 y where y.k > o1.k order by k limit 2) x "
        "where o1.k < 9",
        "(k > $1)",
    ),
    (
        "select o1.k, x.v from o1 left join {t}1 x on x.k = o1.k and x.k > 3 where o1.k < 12",
        "(k = $1 AND k > 3)",
    ),
]


@pytest.mark.parametrize("query, conds", JOINS, ids=[q for q, _ in JOINS])
def test_join_looks_the_key_up(db, query, conds):
    setup = ["set enable_hashjoin = off", "set enable_mergejoin = off"]
    shape = plan(db, query.format(t="r"), setup)
    assert "Nested Loop" in shape, shape
    assert conds_key(pk_conds(shape)) == conds_key(conds), shape
    got = rows(db, query.format(t="r"), setup)
    assert got
    assert canon(got) == canon(rows(db, query.format(t="o"), setup))


def test_join_inner_side_is_parameterised(db):
    # Without the look-up the inner side is read whole for every outer row.
    setup = ["set enable_hashjoin = off", "set enable_mergejoin = off", "set enable_material = off"]
    query = "select o1.k, r1.v from o1 join r1 on r1.k = o1.k where o1.k in (8, 9, 11)"
    shape = plan(db, query, setup)
    assert "Pk conds: (k = $1)" in shape, shape
    analysed = "\n".join(
        r[0]
        for r in rows(db, "explain (analyze, costs off, timing off, summary off) " + query, setup)
    )
    scan = analysed[analysed.index("Foreign Scan on r1") :].splitlines()[0]
    assert "rows=1 loops=3" in scan, analysed
    assert sorted(rows(db, query, setup)) == [(8, "v8"), (9, "v9"), (11, "v11")]


def test_merge_join_reads_the_key_in_order(db):
    setup = ["set enable_hashjoin = off", "set enable_nestloop = off"]
    query = "select r1.k, o1.v from r1 join o1 using (k) where r1.k between 20 and 60"
    shape = plan(db, query, setup)
    assert "Merge Join" in shape, shape
    ramtab_side = shape[shape.index("Foreign Scan on r1") - 40 : shape.index("Foreign Scan on r1")]
    assert "Sort" not in ramtab_side, shape
    assert canon(rows(db, query, setup)) == canon(
        rows(db, query.replace("from r1", "from o1 r1"), setup)
    )


def test_prepared_statement_values(db):
    # Generic plans keep the values as parameters evaluated per execution.
    with db.connect() as c:
        c.execute("set plan_cache_mode = force_generic_plan")
        c.execute(
            "prepare q(int, bigint[]) as select k from r1 where k >= $1 and k = any($2) order by k"
        )
        shape = "\n".join(r[0] for r in c.execute("explain (costs off) execute q(1, '{1}')"))
        assert "Pk conds: (k >= $1 AND k = ANY ($2))" in shape, shape
        for lo, keys, want in [
            (1, "{1,2,7,300}", [1, 2]),
            (3, "{1,2}", []),
            (None, "{1}", []),
            (1, None, []),
            (2, "{2,2,3,null}", [2, 3]),
        ]:
            args = "%s, %s" % (
                "null" if lo is None else lo,
                "null" if keys is None else f"'{keys}'",
            )
            assert c.execute(f"execute q({args})").fetchall() == [(x,) for x in want]


# The key of r3 is ordered in "C" while its column sorts by ICU rules, which
# disagree on these rows: each query must give exactly the rows of its own
# collation, in the order asked for.
COLLATED = [
    ("select s from {t}3 where s < 'b' order by s", ["", "a", "A", "ä", "ab", "aB"]),
    ("select s from {t}3 where s > 'a' order by s", ["A", "ä", "ab", "aB", "b", "B", "c", "Z"]),
    (
        "select s from {t}3 where s < 'b' collate \"C\" order by s collate \"C\"",
        ["", "A", "B", "Z", "a", "aB", "ab"],
    ),
    (
        "select s from {t}3 where s >= 'B' collate \"C\" and s <= 'a' collate \"C\" order by s collate \"C\"",
        ["B", "Z", "a"],
    ),
    ("select s from {t}3 where s > 'ab' collate \"C\" order by s collate \"C\"", ["b", "c", "ä"]),
    ("select s from {t}3 where s = 'ä'", ["ä"]),
]


@pytest.mark.parametrize("query, want", COLLATED, ids=[q for q, _ in COLLATED])
def test_collation_of_the_key_is_known(db, query, want):
    assert db.sql1("select count(*) from pg_collation where collname = %s", (ICU,)) == 1
    assert [r[0] for r in rows(db, query.format(t="r"))] == want
    assert [r[0] for r in rows(db, query.format(t="o"))] == want


def test_key_order_is_its_own_collation(db):
    # With no ORDER BY the rows come in the key's order: "C", not the column's.
    assert plan(db, "select s from r3").count("Sort") == 0
    assert [r[0] for r in rows(db, "select s from r3")] == [
        "",
        "A",
        "B",
        "Z",
        "a",
        "aB",
        "ab",
        "b",
        "c",
        "ä",
    ]
