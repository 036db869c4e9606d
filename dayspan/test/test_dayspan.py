"""dayspan: ranges over dates canonicalised to both bounds inclusive."""

import datetime

import psycopg
import pytest


@pytest.fixture(scope="module")
def db(pg_module_factory):
    return pg_module_factory.create(extensions=["dayspan"])


@pytest.mark.parametrize(
    "literal, canonical",
    [
        ("(2024-01-01,2024-01-10)", "[2024-01-02,2024-01-09]"),
        ("[2024-01-01,2024-01-10)", "[2024-01-01,2024-01-09]"),
        ("(2024-01-01,2024-01-10]", "[2024-01-02,2024-01-10]"),
        ("[2024-01-01,2024-01-10]", "[2024-01-01,2024-01-10]"),
        # Unbounded sides and infinite dates are never moved.
        ("(,2024-01-10)", "(,2024-01-09]"),
        ("(2024-01-01,)", "[2024-01-02,)"),
        ("(-infinity,infinity)", "(-infinity,infinity)"),
        ("[-infinity,2024-03-01)", "[-infinity,2024-02-29]"),
        # A single day written exclusively on one side.
        ("[2024-01-05,2024-01-06)", "[2024-01-05,2024-01-05]"),
        ("empty", "empty"),
        # Exclusive bounds one day apart hold no day: empty, not an error.
        ("(2024-01-05,2024-01-06)", "empty"),
        ("(2024-01-05,2024-01-07)", "[2024-01-06,2024-01-06]"),
    ],
)
def test_canonical_forms(db, literal, canonical):
    assert db.sql1("select %s::dayspan::text", (literal,)) == canonical


def test_canonical_forms_compare_equal(db):
    assert db.sql1("select '(2024-01-01,2024-01-10)'::dayspan = '[2024-01-02,2024-01-09]'::dayspan")
    assert db.sql1("select '[2024-01-01,2024-01-10]'::dayspan @> '2024-01-10'::date")
    # Both bounds inclusive: the upper bound is the last day itself.
    assert db.sql1("select upper('[2024-01-01,2024-01-10]'::dayspan)") == datetime.date(2024, 1, 10)
    assert db.sql1("select upper_inc('[2024-01-01,2024-01-10)'::dayspan)") is True


# The first and the last date the server can store.
OUT_OF_RANGE = ["(,4714-11-24 BC)", "(5874897-12-31,)"]


@pytest.mark.parametrize("literal", OUT_OF_RANGE)
def test_shift_past_the_storable_dates_is_an_error(db, literal):
    with pytest.raises(psycopg.errors.DatetimeFieldOverflow, match="date out of range"):
        db.sql("select %s::dayspan", (literal,))


@pytest.mark.parametrize("literal", OUT_OF_RANGE)
def test_shift_past_the_storable_dates_is_soft_in_input_checks(db, literal):
    assert db.sql1("select pg_input_is_valid(%s, 'dayspan')", (literal,)) is False
    row = db.sql(
        "select message, sql_error_code from pg_input_error_info(%s, 'dayspan')", (literal,)
    )
    assert row == [("date out of range", "22008")]


def test_bounds_at_the_limits_that_need_no_shift(db):
    assert (
        db.sql1("select '[4714-11-24 BC,4714-11-25 BC)'::dayspan::text")
        == '["4714-11-24 BC","4714-11-24 BC"]'
    )
    assert (
        db.sql1("select '(5874897-12-30,5874897-12-31]'::dayspan::text")
        == "[5874897-12-31,5874897-12-31]"
    )


def test_constructor_and_table_storage(db):
    with db.connect() as c:
        c.execute("create temp table stays(s dayspan)")
        c.execute(
            "insert into stays values (dayspan('2024-02-01','2024-02-05')),"
            " (dayspan('2024-02-01','2024-02-05','(]'))"
        )
        assert [r[0] for r in c.execute("select s::text from stays order by s")] == [
            "[2024-02-01,2024-02-04]",
            "[2024-02-02,2024-02-05]",
        ]
