"""Hash partition of a row, as the server routes it, and column lists."""

import psycopg
import pytest

from crvtest.quillet_cluster import quillet_server


@pytest.fixture(scope="module")
def routing(cnode):
    cnode.psql(
        "-1",
        input="""
        create table hp (a int, b text, c varchar(10)) partition by hash (a, b);
        create table hp_0 partition of hp for values with (modulus 4, remainder 0);
        create table hp_1 partition of hp for values with (modulus 4, remainder 2);
        create table hp_2 partition of hp for values with (modulus 2, remainder 1);
        create table hv (c varchar(10)) partition by hash (c);
        create table hv_0 partition of hv for values with (modulus 3, remainder 0);
        create table hv_1 partition of hv for values with (modulus 3, remainder 1);
        create table hv_2 partition of hv for values with (modulus 3, remainder 2);
        create table gap (a int) partition by hash (a);
        create table gap_0 partition of gap for values with (modulus 4, remainder 0);
        create table lp (a int) partition by list (a);
        create table lp_1 partition of lp for values in (1);
        create table plain (a int);
    """,
    )
    return cnode


def test_agrees_with_the_server_routing(routing):
    with routing.connect() as c:
        c.execute("insert into hp select i, 'k' || i from generate_series(1, 300) i")
        c.execute("insert into hp values (null, 'n'), (7, null)")
        rows = c.execute("select tableoid, a, b from hp").fetchall()
        for tableoid, a, b in rows:
            got = c.execute(
                "select quillet_probe.partition_for_value('hp', %s::int, %s::text)", (a, b)
            ).fetchone()[0]
            assert got == tableoid, (a, b)


def test_typmod_must_match(routing):
    with routing.connect() as c:
        c.execute("insert into hv select 'v' || i from generate_series(1, 50) i")
        for tableoid, v in c.execute("select tableoid, c from hv").fetchall():
            assert (
                c.execute(
                    "select quillet_probe.partition_for_value('hv', %s::varchar(10))", (v,)
                ).fetchone()[0]
                == tableoid
            )
        with pytest.raises(psycopg.errors.DatatypeMismatch) as err:
            c.execute("select quillet_probe.partition_for_value('hv', 'x'::varchar(5))")
        assert err.value.diag.message_primary == (
            "column 1 of the partition key has type character varying(10), but supplied value "
            "is of type character varying(5)"
        )
        with pytest.raises(
            psycopg.errors.DatatypeMismatch, match="supplied value is of type" " text"
        ):
            c.execute("select quillet_probe.partition_for_value('hv', 'x'::text)")


@pytest.mark.parametrize(
    "call, outcome",
    [
        ("'plain', 1", 0),
        ("'lp', 1", psycopg.errors.FeatureNotSupported),
        ("'hp', 1", "number of values doesn't match key size"),
    ],
)
def test_other_tables(routing, call, outcome):
    query = f"select quillet_probe.partition_for_value({call})"
    if outcome == 0:
        assert routing.sql1(query) == 0
    elif isinstance(outcome, str):
        with pytest.raises(psycopg.errors.InternalError, match=outcome):
            routing.sql(query)
    else:
        with pytest.raises(outcome, match="unsupported partition strategy: 108"):
            routing.sql(query)


def test_remainder_without_partition(routing):
    # Only remainder 0 of modulus 4 exists: other rows have no partition.
    answers = {
        routing.sql1("select quillet_probe.partition_for_value('gap', %s::int)", (i,))
        for i in range(1, 40)
    }
    assert answers == {0, routing.sql1("select 'gap_0'::regclass::oid")}


# -- column lists --------------------------------------------------------------------

TABLE = """
    create schema "Odd";
    create table "Odd"."T" (
        id int not null default 5,
        "Name" text collate "C",
        dropped int,
        v numeric(10,2),
        arr int[] not null
    );
    alter table "Odd"."T" drop column dropped;
    create table "Odd".empty ();
"""


def test_column_list_is_identical_between_instances(pg_factory):
    texts = []
    for _ in range(2):
        node = quillet_server(pg_factory)
        node.psql(input=TABLE)
        node.sql("create extension quillet_probe")
        texts.append(node.sql1("select quillet_probe.attrs_definition('Odd', 'T')"))
    assert texts[0] == texts[1]
    assert texts[0] == (
        '  id integer NOT NULL,  "Name" text COLLATE pg_catalog."C",'
        '  v numeric(10,2),  arr integer[] NOT NULL'
    )
    assert node.sql1("select quillet_probe.attrs_definition('Odd', 'empty')") == ""
    with pytest.raises(psycopg.errors.InternalError, match='no data found for "Odd".nosuch'):
        node.sql("select quillet_probe.attrs_definition('Odd', 'nosuch')")


def test_column_list_query_trace(routing):
    start = routing.log_size()
    with routing.connect() as c:
        c.execute("set quillet.weft_tracelog = on")
        c.execute("set quillet.weft_tracelog_categories = 'query'")
        c.execute("select quillet_probe.attrs_definition('public', 'plain')")
    routing.wait_for_log(r"\[BK:\d+ query\] Executing local cmd SELECT   attname", start=start)
