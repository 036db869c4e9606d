"""Bad trigger arguments, unsupported tables and views, and misuse of the
trigger functions give clear errors, and nothing is created or written."""

import psycopg
import pytest

from conftest import make_view, partitions


def assert_error(c, sql, sqlstate, message):
    with pytest.raises(psycopg.Error) as err:
        c.execute(sql)
    assert err.value.sqlstate == sqlstate
    assert err.value.diag.message_primary == message


# (columns, key, interval, origin, family, inserted key, sqlstate, message)
BAD_ARGUMENTS = {
    # A zero step would divide by zero; negative or unreadable steps give no range.
    "zero step": ("k int", "k", "0", "0", "0", "5", "22023", "invalid interval: 0"),
    "negative step": ("k int", "k", "-10", "0", "0", "5", "22023", "invalid interval: -10"),
    "step not a number": ("k int", "k", "ten", "0", "0", "5", "22023", "invalid interval: ten"),
    "step with junk": ("k int", "k", "10x", "0", "0", "5", "22023", "invalid interval: 10x"),
    "step out of range": (
        "k bigint",
        "k",
        "9223372036854775808",
        "0",
        "0",
        "5",
        "22023",
        "invalid interval: 9223372036854775808",
    ),
    "origin not a number": ("k int", "k", "10", "zero", "0", "5", "22023", "invalid origin: zero"),
    "empty origin": ("k int", "k", "10", "", "0", "5", "22023", "invalid origin: "),
    "date unit unknown": (
        "k date",
        "k",
        "week",
        "0",
        "1",
        "'2024-05-17'",
        "22023",
        "invalid interval: week",
    ),
    "date unit case": (
        "k date",
        "k",
        "Month",
        "0",
        "1",
        "'2024-05-17'",
        "22023",
        "invalid interval: Month",
    ),
    "integer key, date family": (
        "k smallint",
        "k",
        "10",
        "0",
        "1",
        "5",
        "22023",
        "only partition key of types SMALLINT, INT, BIGINT is supported",
    ),
    "date key, integer family": (
        "k timestamptz",
        "k",
        "month",
        "0",
        "0",
        "now()",
        "22023",
        "only partition key of types DATE, TIMESTAMP, TIMESTAMPTZ is " "supported",
    ),
    "empty family": (
        "k int",
        "k",
        "10",
        "0",
        "",
        "5",
        "22023",
        "only partition key of types SMALLINT, INT, BIGINT is supported",
    ),
    "null key": (
        "k int",
        "k",
        "10",
        "0",
        "0",
        "null",
        "22023",
        "null value of partition key is not supported",
    ),
    "infinite date": (
        "k date",
        "k",
        "month",
        "0",
        "1",
        "'infinity'",
        "22008",
        "timestamp out of range",
    ),
    "infinite quarter": (
        "k timestamp",
        "k",
        "quarter",
        "0",
        "1",
        "'-infinity'",
        "22008",
        "timestamp out of range",
    ),
    "unsupported key type": (
        "k text",
        "k",
        "10",
        "0",
        "0",
        "'a'",
        "0A000",
        "unsupported type OID of partition key: 25",
    ),
}


@pytest.mark.parametrize("case", BAD_ARGUMENTS)
def test_bad_arguments(db, schema, case):
    columns, key, interval, origin, family, value, sqlstate, message = BAD_ARGUMENTS[case]
    with db.connect() as c:
        make_view(c, schema, columns, key, interval, origin, family)
        assert_error(c, f"insert into {schema}.v values ({value})", sqlstate, message)
        assert partitions(c, schema) == {}


def test_bad_step_on_update(db, schema):
    with db.connect() as c:
        make_view(c, schema, "k int", "k", "10")
        c.execute(f"insert into {schema}.v values (5)")
        c.execute(f"drop trigger upd on {schema}.v")
        c.execute(
            f"create trigger upd instead of update on {schema}.v for each row execute"
            f" function ap_instead_of_update_trigger_func('t', '{schema}', '0', '0', '0')"
        )
        assert_error(c, f"update {schema}.v set k = 50", "22023", "invalid interval: 0")
        assert c.execute(f"select k from {schema}.t").fetchall() == [(5,)]


@pytest.mark.parametrize(
    "columns, partition_by, sqlstate, message",
    [
        ("k int", None, "42P16", '"t" is not partitioned'),
        ("k int", "list (k)", "42P16", "only RANGE partitioning is supported"),
        ("k int", "hash (k)", "42P16", "only RANGE partitioning is supported"),
        ("k int, j int", "range (k, j)", "42P16", "composite partition keys are not supported"),
        ("k int", "range ((k + 1))", "42P16", "partition key expressions are not supported"),
    ],
)
def test_unsupported_tables(db, schema, columns, partition_by, sqlstate, message):
    with db.connect() as c:
        c.execute(f"create schema {schema}")
        c.execute(
            f"create table {schema}.t ({columns})"
            + (f" partition by {partition_by}" if partition_by else "")
        )
        c.execute(f"create view {schema}.v as select * from {schema}.t")
        c.execute(
            f"create trigger ins instead of insert on {schema}.v for each row execute"
            f" function ap_instead_of_insert_trigger_func('t', '{schema}', '10', '0', '0')"
        )
        assert_error(c, f"insert into {schema}.v (k) values (1)", sqlstate, message)


def test_missing_table(db, schema):
    with db.connect() as c:
        make_view(c, schema, "k int", "k", "10")
        c.execute(f"drop trigger ins on {schema}.v")
        c.execute(
            f"create trigger ins instead of insert on {schema}.v for each row execute"
            f" function ap_instead_of_insert_trigger_func('nope', '{schema}', '10', '0', '0')"
        )
        assert_error(
            c,
            f"insert into {schema}.v values (1)",
            "42P01",
            f'relation "{schema}.nope" does not exist',
        )


@pytest.mark.parametrize(
    "view_columns",
    [
        "k, v, 1 as extra",  # an extra column
        "v, k",  # the table's columns in another order
        "k",  # a missing column
        "k, v::varchar as v",  # another type
        "k, v as w",  # another name
    ],
)
@pytest.mark.parametrize("statement", ["insert", "update"])
def test_view_with_other_columns(db, schema, view_columns, statement):
    func = f"ap_instead_of_{statement}_trigger_func"
    with db.connect() as c:
        make_view(
            c,
            schema,
            "k int, v text",
            "k",
            "10",
            view_sql=f"create view {schema}.v as select {view_columns} from {schema}.t",
        )
        if statement == "insert":
            sql = f"insert into {schema}.v (k) values (5)"
        else:
            c.execute(
                f"create table {schema}.t_0_10 partition of {schema}.t"
                " for values from (0) to (10)"
            )
            c.execute(f"insert into {schema}.t values (5, 'a')")
            sql = f"update {schema}.v set k = 55"
        assert_error(
            c, sql, "0A000", f"{func}: view and partitions with different columns are not supported"
        )
        # Refused before the key is read: no partition for a stray value.
        assert list(partitions(c, schema)) == ([] if statement == "insert" else ["t_0_10"])
        assert c.execute(f"select k from {schema}.t").fetchall() == (
            [] if statement == "insert" else [(5,)]
        )


def test_trigger_misuse(db, schema):
    with db.connect() as c:
        make_view(c, schema, "k int", "k", "10")
        c.execute(f"create table {schema}.plain (k int)")
        args = f"'t', '{schema}', '10', '0', '0'"
        cases = [
            # (trigger definition, statement, message)
            (
                f"before insert on {schema}.plain for each row execute function"
                f" ap_instead_of_insert_trigger_func({args})",
                f"insert into {schema}.plain values (1)",
                "ap_instead_of_insert_trigger_func: must be called instead insert",
            ),
            (
                f"before update on {schema}.plain for each row execute function"
                f" ap_instead_of_update_trigger_func({args})",
                f"update {schema}.plain set k = 2",
                "ap_instead_of_update_trigger_func: must be called instead update",
            ),
            (
                f"instead of update on {schema}.v for each row execute function"
                f" ap_instead_of_insert_trigger_func({args})",
                f"update {schema}.v set k = 2",
                "ap_instead_of_insert_trigger_func: must be called on insert",
            ),
            (
                f"instead of insert on {schema}.v for each row execute function"
                f" ap_instead_of_update_trigger_func({args})",
                f"insert into {schema}.v values (1)",
                "ap_instead_of_update_trigger_func: must be called on update",
            ),
            (
                f"instead of insert on {schema}.v for each row execute function"
                f" ap_instead_of_insert_trigger_func('t', '{schema}', '10', '0')",
                f"insert into {schema}.v values (1)",
                "ap_instead_of_insert_trigger_func: must be 5 arguments",
            ),
            (
                f"instead of update on {schema}.v for each row execute function"
                f" ap_instead_of_update_trigger_func({args}, 'extra')",
                f"update {schema}.v set k = 2",
                "ap_instead_of_update_trigger_func: must be 5 arguments",
            ),
        ]
        c.execute(f"insert into {schema}.plain values (1)")
        c.execute(f"insert into {schema}.v values (1)")
        c.execute(f"drop trigger ins on {schema}.v")
        c.execute(f"drop trigger upd on {schema}.v")
        for i, (definition, statement, message) in enumerate(cases):
            with c.transaction(force_rollback=True):
                c.execute(f"create trigger misuse{i} {definition}")
                with pytest.raises(psycopg.Error) as err:
                    with c.transaction():
                        c.execute(statement)
                assert (err.value.sqlstate, err.value.diag.message_primary) == (
                    "39P01",
                    message,
                ), definition


@pytest.mark.parametrize(
    "func", ["ap_instead_of_insert_trigger_func", "ap_instead_of_update_trigger_func"]
)
def test_direct_call_is_refused(db, func):
    with db.connect() as c:
        assert_error(c, f"select {func}()", "39P01", f"{func}: must be called as trigger")
