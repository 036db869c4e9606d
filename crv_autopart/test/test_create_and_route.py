"""Inserts through the view create the partition each key needs, named and
bounded by the key's range, and land in it."""

import pytest

from conftest import Notices, make_view, partitions


def routed_to(conn, schema, key_column="k"):
    return conn.execute(
        f"select tableoid::regclass::text, {key_column}::text from {schema}.t"
        f" order by {key_column}"
    ).fetchall()


@pytest.mark.parametrize(
    "keytype, unit, timezone, key, name, bounds",
    [
        (
            "date",
            "month",
            "UTC",
            "2024-05-17",
            "t_2024_05",
            "FROM ('2024-05-01') TO ('2024-06-01')",
        ),
        (
            "date",
            "month",
            "UTC",
            "2024-01-31",
            "t_2024_01",
            "FROM ('2024-01-01') TO ('2024-02-01')",
        ),
        (
            "date",
            "quarter",
            "UTC",
            "2024-08-20",
            "t_2024_3",
            "FROM ('2024-07-01') TO ('2024-10-01')",
        ),
        (
            "date",
            "quarter",
            "UTC",
            "2024-12-31",
            "t_2024_4",
            "FROM ('2024-10-01') TO ('2025-01-01')",
        ),
        ("date", "year", "UTC", "2024-02-29", "t_2024", "FROM ('2024-01-01') TO ('2025-01-01')"),
        (
            "date",
            "day",
            "UTC",
            "2024-02-29",
            "t_2024_02_29",
            "FROM ('2024-02-29') TO ('2024-03-01')",
        ),
        (
            "timestamp",
            "month",
            "UTC",
            "2024-05-31 23:59:59.5",
            "t_2024_05",
            "FROM ('2024-05-01 00:00:00') TO ('2024-06-01 00:00:00')",
        ),
        # A timestamptz key is placed by the session's time zone: 23:30 UTC on
        # 31 May is already June in Tokyo.
        (
            "timestamptz",
            "month",
            "Asia/Tokyo",
            "2024-05-31 23:30:00+00",
            "t_2024_06",
            "FROM ('2024-06-01 00:00:00+09') TO ('2024-07-01 00:00:00+09')",
        ),
        (
            "timestamptz",
            "day",
            "UTC",
            "2024-05-31 23:30:00+00",
            "t_2024_05_31",
            "FROM ('2024-05-31 00:00:00+00') TO ('2024-06-01 00:00:00+00')",
        ),
        # Years before Christ: BC bounds, and names that differ from the AD year's.
        (
            "date",
            "month",
            "UTC",
            "0044-03-15 BC",
            "t_0044_03_bc",
            "FROM ('0044-03-01 BC') TO ('0044-04-01 BC')",
        ),
        (
            "date",
            "year",
            "UTC",
            "0001-06-01 BC",
            "t_0001_bc",
            "FROM ('0001-01-01 BC') TO ('0001-01-01')",
        ),
        (
            "timestamp",
            "quarter",
            "UTC",
            "0001-12-31 23:00 BC",
            "t_0001_4_bc",
            "FROM ('0001-10-01 00:00:00 BC') TO ('0001-01-01 00:00:00')",
        ),
        # The ranges at the ends of the type's span run from MINVALUE or to
        # MAXVALUE, so that the first and the last values can be stored.
        (
            "timestamp",
            "quarter",
            "UTC",
            "4714-11-24 00:00:00 BC",
            "t_4714_4_bc",
            "FROM (MINVALUE) TO ('4713-01-01 00:00:00 BC')",
        ),
        (
            "date",
            "month",
            "UTC",
            "4714-11-24 BC",
            "t_4714_11_bc",
            "FROM (MINVALUE) TO ('4714-12-01 BC')",
        ),
        (
            "timestamp",
            "month",
            "UTC",
            "294276-12-31 23:59:59.999999",
            "t_294276_12",
            "FROM ('294276-12-01 00:00:00') TO (MAXVALUE)",
        ),
        (
            "timestamptz",
            "month",
            "Asia/Tokyo",
            "294276-12-31 20:00:00+00",
            "t_294277_01",
            "FROM ('294277-01-01 00:00:00+09') TO (MAXVALUE)",
        ),
        # DATE keys past the last timestamp.
        (
            "date",
            "year",
            "UTC",
            "294277-06-01",
            "t_294277",
            "FROM ('294277-01-01') TO ('294278-01-01')",
        ),
        (
            "date",
            "day",
            "UTC",
            "5874897-12-31",
            "t_5874897_12_31",
            "FROM ('5874897-12-31') TO (MAXVALUE)",
        ),
    ],
)
def test_date_keys(db, schema, keytype, unit, timezone, key, name, bounds):
    with db.connect() as c:
        c.execute("select set_config('TimeZone', %s, false)", (timezone,))
        make_view(c, schema, f"k {keytype}, v text", "k", unit)
        notices = Notices(c)
        c.execute(f"insert into {schema}.v values (%s, 'a')", (key,))
        assert partitions(c, schema) == {name: f"FOR VALUES {bounds}"}
        assert notices.created() == [f'New partition "{schema}"."{name}" created']
        assert c.execute(f"select tableoid::regclass::text, v from {schema}.t").fetchall() == [
            (f"{schema}.{name}", "a")
        ]


def test_bc_and_ad_years_get_their_own_partitions(db, schema):
    with db.connect() as c:
        make_view(c, schema, "k date", "k", "year")
        c.execute(f"insert into {schema}.v values ('0044-03-15 BC'), ('0044-03-15')")
        assert sorted(routed_to(c, schema)) == [
            (f"{schema}.t_0044", "0044-03-15"),
            (f"{schema}.t_0044_bc", "0044-03-15 BC"),
        ]


def test_long_table_names_give_one_partition_per_range(db, schema):
    """A table name near the identifier limit: every range still gets a name of
    its own, and a second table whose name starts the same gets other ones."""
    first, second = "x" * 60 + "_a", "x" * 60 + "_b"
    with db.connect() as c:
        make_view(c, schema, "k date", "k", "month", table=first)
        c.execute(f"create table {schema}.{second} (k date) partition by range (k)")
        c.execute(f"create view {schema}.v2 as select * from {schema}.{second}")
        c.execute(
            f"create trigger ins instead of insert on {schema}.v2 for each row execute"
            f" function ap_instead_of_insert_trigger_func('{second}', '{schema}',"
            " 'month', '0', '1')"
        )
        c.execute(f"insert into {schema}.v values ('2024-05-17'), ('2024-06-17'), ('2024-07-17')")
        c.execute(f"insert into {schema}.v2 values ('2024-05-17')")
        names = list(partitions(c, schema, first))
        assert len(names) == 3 and all(len(n) <= 63 for n in names)
        assert sorted(n[-7:] for n in names) == ["2024_05", "2024_06", "2024_07"]
        assert set(names).isdisjoint(partitions(c, schema, second))
        assert c.execute(f"select count(*) from {schema}.v").fetchone()[0] == 3
        assert c.execute(f"select count(*) from {schema}.v2").fetchone()[0] == 1


def test_second_row_in_a_range_creates_nothing(db, schema):
    with db.connect() as c:
        make_view(c, schema, "k date, v text", "k", "month")
        notices = Notices(c)
        c.execute(f"insert into {schema}.v values ('2024-05-17', 'a')")
        c.execute(f"insert into {schema}.v values ('2024-05-01', 'b'), ('2024-05-31', 'c')")
        c.execute(f"insert into {schema}.v values ('2024-06-01', 'd')")
        assert list(partitions(c, schema)) == ["t_2024_05", "t_2024_06"]
        assert len(notices.created()) == 2
        assert routed_to(c, schema) == [
            (f"{schema}.t_2024_05", "2024-05-01"),
            (f"{schema}.t_2024_05", "2024-05-17"),
            (f"{schema}.t_2024_05", "2024-05-31"),
            (f"{schema}.t_2024_06", "2024-06-01"),
        ]


def test_insert_returns_the_row_as_given(db, schema):
    with db.connect() as c:
        make_view(c, schema, "k date, v text", "k", "month")
        cur = c.execute(f"insert into {schema}.v values ('2024-05-17', 'a') returning v, k::text")
        assert cur.fetchall() == [("a", "2024-05-17")]
        assert cur.rowcount == 1


@pytest.mark.parametrize(
    "keytype, step, origin, key, name, bounds",
    [
        ("integer", "100", "0", 250, "t_200_300", "FROM (200) TO (300)"),
        ("integer", "100", "0", -250, "t_-300_-200", "FROM ('-300') TO ('-200')"),
        ("integer", "100", "0", -200, "t_-200_-100", "FROM ('-200') TO ('-100')"),
        ("integer", "10", "5", 4, "t_-5_5", "FROM ('-5') TO (5)"),
        (
            "bigint",
            "1000000000000",
            "0",
            5_000_000_000_123,
            "t_5000000000000_6000000000000",
            "FROM ('5000000000000') TO ('6000000000000')",
        ),
        # The topmost ranges stop at the type's largest value, which itself must
        # still be storable: the partition runs up to MAXVALUE.
        ("smallint", "100", "0", 32767, "t_32700_32767", "FROM (32700) TO (MAXVALUE)"),
        ("smallint", "100", "0", -32768, "t_-32768_-32700", "FROM ('-32768') TO ('-32700')"),
        (
            "integer",
            "1000",
            "0",
            2147483647,
            "t_2147483000_2147483647",
            "FROM (2147483000) TO (MAXVALUE)",
        ),
        (
            "bigint",
            "1000",
            "0",
            9223372036854775807,
            "t_9223372036854775000_9223372036854775807",
            "FROM ('9223372036854775000') TO (MAXVALUE)",
        ),
        (
            "bigint",
            "1000",
            "0",
            -9223372036854775808,
            "t_-9223372036854775808_-9223372036854775000",
            "FROM ('-9223372036854775808') TO ('-9223372036854775000')",
        ),
    ],
)
def test_integer_keys(db, schema, keytype, step, origin, key, name, bounds):
    with db.connect() as c:
        make_view(c, schema, f"k {keytype}, v text", "k", step, origin)
        notices = Notices(c)
        c.execute(f"insert into {schema}.v values (%s, 'a')", (key,))
        part = partitions(c, schema)
        assert list(part) == [name]
        # pg_get_expr quotes negative and bigint constants; compare the values.
        assert part[name].replace("'", "") == f"FOR VALUES {bounds}".replace("'", "")
        assert notices.created() == [f'New partition "{schema}"."{name}" created']
        assert routed_to(c, schema) == [
            (f'{schema}."{name}"' if "-" in name else f"{schema}.{name}", str(key))
        ]


def test_smallint_topmost_range_takes_every_key_up_to_the_maximum(db, schema):
    with db.connect() as c:
        make_view(c, schema, "k smallint", "k", "100")
        c.execute(f"insert into {schema}.v values (32767), (32700), (32750)")
        assert list(partitions(c, schema)) == ["t_32700_32767"]
        assert c.execute(f"select count(*) from {schema}.t_32700_32767").fetchone()[0] == 3


def test_partition_follows_the_parent(db, schema):
    """Persistence, tablespace and access method come from the partitioned
    table; indexes and defaults are inherited as for any partition."""
    with db.connect() as c:
        make_view(
            c,
            schema,
            "k date not null, id int, v text default 'dflt'," " primary key (k, id)",
            "k",
            "month",
        )
        c.execute(f"alter view {schema}.v alter column v set default 'dflt'")
        c.execute(f"insert into {schema}.v (k, id) values ('2024-05-17', 1)")
        assert c.execute(f"select v from {schema}.t").fetchone()[0] == "dflt"
        assert c.execute(
            "select relpersistence, reltablespace, am.amname from pg_class c"
            " join pg_am am on am.oid = c.relam where c.oid = %s::regclass",
            (f"{schema}.t_2024_05",),
        ).fetchone() == ("p", 0, "heap")
        with pytest.raises(Exception, match="duplicate key"):
            c.execute(f"insert into {schema}.v (k, id) values ('2024-05-17', 1)")


def test_table_with_dropped_column(db, schema):
    """Dropped columns of the partitioned table have no view column: values are
    placed by their position among the live columns, also in a partition
    attached by hand (under the name the trigger looks for) whose columns are
    in an order of their own."""
    with db.connect() as c:
        c.execute(f"create schema {schema}")
        c.execute(f"create table {schema}.t (gone int, k int, v text) partition by range (k)")
        c.execute(f"alter table {schema}.t drop column gone")
        c.execute(f"create table {schema}.t_1500_1600 (v text, k int)")
        c.execute(
            f"alter table {schema}.t attach partition {schema}.t_1500_1600"
            " for values from (1500) to (1600)"
        )
        c.execute(f"create view {schema}.v as select * from {schema}.t")
        c.execute(
            f"create trigger ins instead of insert on {schema}.v for each row execute"
            f" function ap_instead_of_insert_trigger_func('t', '{schema}', '100', '0', '0')"
        )
        c.execute(f"insert into {schema}.v values (150, 'x'), (1500, 'y')")
        assert c.execute(
            f"select tableoid::regclass::text, k, v from {schema}.t order by k"
        ).fetchall() == [(f"{schema}.t_100_200", 150, "x"), (f"{schema}.t_1500_1600", 1500, "y")]


def test_leaf_triggers_and_constraints_apply(db, schema):
    """Rows go in as ordinary inserts into the partition: check constraints,
    foreign keys and the partition's own AFTER triggers all see them."""
    with db.connect() as c:
        make_view(c, schema, "k int, v text check (v <> 'bad')", "k", "100")
        c.execute(f"create table {schema}.log (k int)")
        c.execute(
            f"create function {schema}.remember() returns trigger language plpgsql as"
            f" $$ begin insert into {schema}.log values (new.k); return null; end $$"
        )
        c.execute(
            f"create trigger remember after insert on {schema}.t"
            f" for each row execute function {schema}.remember()"
        )
        c.execute(f"insert into {schema}.v values (5, 'ok')")
        assert c.execute(f"select k from {schema}.log").fetchall() == [(5,)]
        with pytest.raises(Exception, match="check constraint"):
            c.execute(f"insert into {schema}.v values (6, 'bad')")


def test_temporary_table_gets_temporary_partitions(db):
    with db.connect() as c:
        c.execute("create temp table t (k int, v text) partition by range (k)")
        c.execute("create temp view v as select * from t")
        c.execute(
            "create trigger ins instead of insert on v for each row execute function"
            " ap_instead_of_insert_trigger_func('t', 'pg_temp', '10', '0', '0')"
        )
        notices = Notices(c)
        c.execute("insert into v values (5, 'a')")
        assert notices.created() == ['New partition "pg_temp"."t_0_10" created']
        assert c.execute(
            "select relpersistence from pg_class where oid = 'pg_temp.t_0_10'::regclass"
        ).fetchone() == ("t",)
        assert c.execute("select k, v from t").fetchall() == [(5, "a")]


def test_temporary_table_of_another_session_is_refused(db):
    with db.connect() as owner, db.connect() as other:
        owner.execute("create temp table t (k int, v text) partition by range (k)")
        owner_schema = owner.execute(
            "select nspname from pg_namespace" " where oid = pg_my_temp_schema()"
        ).fetchone()[0]
        # A view with the table's columns that does not read the table.
        other.execute("create temp view v as select * from (values (1, 'x')) as r(k, v)")
        other.execute(
            "create trigger ins instead of insert on v for each row execute function"
            f" ap_instead_of_insert_trigger_func('t', '{owner_schema}', '10', '0', '0')"
        )
        with pytest.raises(Exception) as err:
            other.execute("insert into v values (5, 'a')")
        assert err.value.sqlstate == "42809"
        assert (
            err.value.diag.message_primary
            == "cannot create as partition of temporary relation of another session"
        )
