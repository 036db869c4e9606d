"""Errors of remote rows over weft arise where they arise over libpq.  The
serving worker runs a scan ahead of its reader, but postgres_fdw's libpq
cursor fetches fetch_size rows at a time: an error meets the reader only in
the batch that holds the failing row, and a row in a batch nobody fetched
(a cursor fetched in part, a LIMIT reached, the other input of a merge) raises
nothing.  Each case runs over libpq and over weft and must give the same
rows, or the same error, and keep the same local writes."""

import re

import psycopg
import pytest

from crvtest.quillet_cluster import local
from test_weft_snapshots import pair  # noqa: F401 (two nodes that read each other over weft)

ROWS = 600


@pytest.fixture(scope="module")
def numbered(pair):  # noqa: F811
    """A table of ROWS rows whose one partition on group 2 holds about half
    of them; the foreign table node 1 reads it through, and its ids in the
    order node 2 returns them (heap order, and id order)."""
    n1, n2, _ = pair
    n1.sql(
        "create table numbered (id int primary key, v int not null)"
        " with (distributed_by = 'id', num_parts = 2)"
    )
    n1.sql(f"insert into numbered select g, g from generate_series(1, {ROWS}) g")
    part = n2.sql1(
        "select c.relname from quillet.parts p join pg_class c on c.oid = p.partrelid"
        " where p.rel = 'numbered'::regclass and p.rgid = 2"
    )
    local(n1, "create table audit_local (note text)")
    n1.sql("analyze")
    n2.sql("analyze")
    heap_order = [r[0] for r in n2.sql(f"select id from {part}")]
    assert heap_order == sorted(heap_order) and len(heap_order) > 250
    return f"{part}_fdw", heap_order


def outcome(conn, statements):
    """The rows of the last statement, or the SQLSTATE of the first error."""
    try:
        result = None
        for statement in statements:
            result = conn.execute(statement)
        return "rows", result.fetchall() if result.description else None
    except psycopg.Error as e:
        conn.rollback()
        return "error", e.sqlstate


def run(n1, mode, fetch_size, statements, foreign):
    if fetch_size is not None:
        local(n1, f"alter foreign table {foreign} options (add fetch_size '{fetch_size}')")
    try:
        n1.sql("truncate audit_local")
        with n1.connect(autocommit=False) as conn:
            conn.execute(f"set quillet.query_engine_mode = {mode}")
            got = outcome(conn, statements)
            conn.rollback()
        return got, n1.sql1("select count(*) from audit_local")
    finally:
        if fetch_size is not None:
            local(n1, f"alter foreign table {foreign} options (drop fetch_size)")


def failing(foreign, bad_id, tail=""):
    # The remote filter drops only the row before the failing one (1 / -1 < 0;
    # v is never negative).
    return f"select id from {foreign} where (v < 0 or 1 / (id - {bad_id}) >= 0) {tail}"


# random() stays a local filter, so the LIMIT is not sent to the remote node.
LOCAL_LIMIT = "and random() < 2 limit 17"


# name: fetch_size (None: postgres_fdw's 100), position of the failing row
# among the remote rows (p - 1 rows come before it), the statements (given the foreign table, the
# sharded table and the failing id), and whether libpq fails.
CASES = {
    "cursor fetched in part, the last row fails": (
        None,
        -1,
        lambda ft, t, bad: [
            "insert into audit_local values ('kept')",
            f"declare c cursor for {failing(ft, bad, 'order by id')}",
            "fetch 2 from c",
            "commit",
        ],
        False,
    ),
    "limit reached before the failing batch": (
        None,
        151,
        lambda ft, t, bad: [failing(ft, bad, LOCAL_LIMIT)],
        False,
    ),
    "limit inside the failing batch": (
        None,
        51,
        lambda ft, t, bad: [failing(ft, bad, LOCAL_LIMIT)],
        True,
    ),
    "small batches, limit ends the batch before the failing one": (
        10,
        21,
        lambda ft, t, bad: [failing(ft, bad, LOCAL_LIMIT)],
        False,
    ),
    "small batches, the failing row past the limit in its batch": (
        10,
        18,
        lambda ft, t, bad: [failing(ft, bad, LOCAL_LIMIT)],
        True,
    ),
    "cursor, the failing batch is the next one fetched": (
        10,
        26,
        lambda ft, t, bad: [
            f"declare c cursor for {failing(ft, bad, 'order by id')}",
            "fetch 12 from c",
            "fetch 9 from c",
        ],
        True,
    ),
    "cursor moved to the end of a whole batch": (
        None,
        101,
        lambda ft, t, bad: [
            f"declare c cursor for {failing(ft, bad, 'order by id')}",
            "move 99 in c",
            "fetch 1 from c",
        ],
        False,
    ),
    "cursor moved to the end of a whole batch, then one row on": (
        None,
        101,
        lambda ft, t, bad: [
            f"declare c cursor for {failing(ft, bad, 'order by id')}",
            "move 99 in c",
            "fetch 1 from c",
            "fetch 1 from c",
        ],
        True,
    ),
    "generic plan with the failing id as a parameter, limit before its batch": (
        None,
        151,
        lambda ft, t, bad: [
            "set plan_cache_mode = force_generic_plan",
            f"prepare q(int) as {failing(ft, '$1', LOCAL_LIMIT)}",
            f"execute q({bad})",
        ],
        False,
    ),
    "generic plan with the failing id as a parameter, limit inside its batch": (
        None,
        51,
        lambda ft, t, bad: [
            "set plan_cache_mode = force_generic_plan",
            f"prepare q(int) as {failing(ft, '$1', LOCAL_LIMIT)}",
            f"execute q({bad})",
        ],
        True,
    ),
    "merge of the partitions, the failing row in a first batch": (
        None,
        3,
        lambda ft, t, bad: [
            f"select id from {t} where (v < 0 or 1 / (id - {bad}) >= 0) and random() < 2"
            " order by id limit 5"
        ],
        True,
    ),
    "ordered limit over a merge of the partitions": (
        None,
        151,
        lambda ft, t, bad: [
            f"select id from {t} where (v < 0 or 1 / (id - {bad}) >= 0) and random() < 2"
            " order by id limit 5"
        ],
        False,
    ),
}


@pytest.mark.parametrize("name", list(CASES))
def test_an_error_of_a_remote_row_arises_where_libpq_meets_it(pair, numbered, name):  # noqa: F811
    n1 = pair[0]
    foreign, order = numbered
    fetch_size, position, statements, libpq_fails = CASES[name]
    script = statements(foreign, "numbered", order[position])
    read = next(s for s in script if "select id" in s)
    read = re.sub(r"^(declare c cursor for|prepare q\(int\) as) ", "", read)
    read = read.replace("$1", str(order[position]))
    with n1.connect() as conn:
        conn.execute("set quillet.query_engine_mode = text")
        shown = "\n".join(r[0] for r in conn.execute("explain (verbose) " + read))
    assert "Transport: weft" in shown and "libpq" not in shown, shown
    over = {mode: run(n1, mode, fetch_size, script, foreign) for mode in ("none", "text")}
    (kind, _), _ = over["none"]
    assert kind == ("error" if libpq_fails else "rows"), over["none"]
    assert over["text"] == over["none"]
