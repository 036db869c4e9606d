"""Rights on the partitions are checked for the user writing through the view;
row-level security and foreign-table partitions, which this path cannot
honour, are refused instead of bypassed."""

import psycopg
import pytest

from conftest import make_view


@pytest.fixture(scope="module")
def writer(db):
    db.sql("create role ap_writer")
    return "ap_writer"


def prepared(c, schema, writer):
    """Table with partitions t_0_10 and t_10_20; the writer may write the view
    and the partitioned table, and nothing on the partitions."""
    make_view(c, schema, "k int, v text", "k", "10")
    c.execute(f"insert into {schema}.v values (1, 'a'), (15, 'b')")
    c.execute(f"grant usage on schema {schema} to {writer}")
    c.execute(f"grant select, insert, update on {schema}.v to {writer}")
    c.execute(f"grant select, insert, update on {schema}.t to {writer}")


# (leaf rights granted to the writer, statement, leaf named in the refusal or None)
RIGHTS = [
    ({}, "insert into {s}.v values (2, 'x')", "t_0_10"),
    ({"t_0_10": "insert"}, "insert into {s}.v values (2, 'x')", None),
    ({"t_0_10": "insert"}, "update {s}.v set v = 'x' where k = 1", "t_0_10"),
    ({"t_0_10": "select"}, "update {s}.v set v = 'x' where k = 1", "t_0_10"),
    ({"t_0_10": "select, update"}, "update {s}.v set v = 'x' where k = 1", None),
    # A move deletes from the old partition and inserts into the new one.
    (
        {"t_0_10": "select, update", "t_10_20": "insert"},
        "update {s}.v set k = 12 where k = 1",
        "t_0_10",
    ),
    (
        {"t_0_10": "select, delete", "t_10_20": "select"},
        "update {s}.v set k = 12 where k = 1",
        "t_10_20",
    ),
    (
        {"t_0_10": "select, delete", "t_10_20": "insert"},
        "update {s}.v set k = 12 where k = 1",
        None,
    ),
]


@pytest.mark.parametrize("grants, statement, refused_on", RIGHTS)
def test_partition_rights(db, schema, writer, grants, statement, refused_on):
    with db.connect() as c:
        prepared(c, schema, writer)
        for leaf, rights in grants.items():
            c.execute(f"grant {rights} on {schema}.{leaf} to {writer}")
        c.execute(f"set role {writer}")
        sql = statement.format(s=schema)
        if refused_on is None:
            c.execute(sql)
        else:
            with pytest.raises(
                psycopg.errors.InsufficientPrivilege,
                match=f'permission denied for table {refused_on}',
            ):
                c.execute(sql)


def test_only_the_owner_creates_partitions(db, schema, writer):
    with db.connect() as c:
        prepared(c, schema, writer)
        c.execute(f"grant create on schema {schema} to {writer}")
        c.execute(f"set role {writer}")
        with pytest.raises(psycopg.errors.InsufficientPrivilege, match='must be owner of table t$'):
            c.execute(f"insert into {schema}.v values (55, 'x')")


@pytest.mark.parametrize("secured", ["t", "t_0_10"])
def test_row_level_security_is_not_bypassed(db, schema, writer, secured):
    with db.connect() as c:
        prepared(c, schema, writer)
        c.execute(f"grant all on {schema}.t_0_10 to {writer}")
        c.execute(f"alter table {schema}.{secured} enable row level security")
        c.execute(f"create policy only_a on {schema}.{secured} using (v = 'a')")
        c.execute(f"set role {writer}")
        for sql in (
            f"insert into {schema}.v values (2, 'x')",
            f"update {schema}.v set v = 'x' where k = 1",
        ):
            with pytest.raises(psycopg.errors.InsufficientPrivilege) as err:
                c.execute(sql)
            assert (
                err.value.diag.message_primary
                == f'cannot write through this view into "{secured}": row-level security is '
                f'enabled on it'
            )
        c.execute("reset role")
        assert c.execute(f"select k, v from {schema}.t order by k").fetchall() == [
            (1, "a"),
            (15, "b"),
        ]


def test_foreign_table_partition_is_refused(db, schema):
    """Rows cannot be stored into a foreign-table partition on this path; the
    backend refuses them (and survives)."""
    with db.connect() as c:
        make_view(c, schema, "k int, v text", "k", "100")
        c.execute(
            f"create server {schema}_loop foreign data wrapper postgres_fdw"
            f" options (host '127.0.0.1', port '{db.port}', dbname 'postgres')"
        )
        c.execute(
            f"create user mapping for postgres server {schema}_loop" " options (user 'postgres')"
        )
        c.execute(f"create table {schema}.remote (k int, v text)")
        c.execute(
            f"create foreign table {schema}.t_100_200 partition of {schema}.t"
            f" for values from (100) to (200) server {schema}_loop"
            f" options (schema_name '{schema}', table_name 'remote')"
        )
        with pytest.raises(psycopg.errors.FeatureNotSupported) as err:
            c.execute(f"insert into {schema}.v values (150, 'x')")
        assert err.value.diag.message_primary == 'cannot route a row into partition "t_100_200"'
        assert c.execute("select 1").fetchone() == (1,)
        assert c.execute(f"select count(*) from {schema}.remote").fetchone()[0] == 0


# A role with too few rights on the table, writing through a view and trigger
# of its own, while the owner holds a lock that the trigger's would wait for.
# (rights on t, owner's lock mode, key: 5 has a partition, 55 needs one)
LOCK_BEFORE_RIGHTS = [
    ("", "access exclusive", 5, "permission denied for table t"),
    ("", "share", 5, "permission denied for table t"),
    ("select", "share", 5, "permission denied for table t"),
    ("", "access share", 55, "permission denied for table t"),
    ("select, insert, update", "share update exclusive", 55, "must be owner of table t"),
]


@pytest.mark.parametrize("rights, owner_lock, key, message", LOCK_BEFORE_RIGHTS)
def test_rights_are_checked_before_locks(db, schema, writer, rights, owner_lock, key, message):
    """The trigger asks for no lock on a table before the user is known to
    have the rights it needs: the refusal comes at once, instead of a wait in
    the lock queue that would hold up the owner's other sessions."""
    with db.connect() as owner, db.connect() as intruder:
        make_view(owner, schema, "k int, v text", "k", "10")
        owner.execute(f"insert into {schema}.v values (1, 'a')")
        owner.execute(f"grant usage, create on schema {schema} to {writer}")
        if rights:
            owner.execute(f"grant {rights} on {schema}.t to {writer}")
        intruder.execute(f"set role {writer}")
        intruder.execute(f"create view {schema}.mine as select 0 as k, '' as v")
        intruder.execute(
            f"create trigger ins instead of insert on {schema}.mine for each row"
            f" execute function ap_instead_of_insert_trigger_func("
            f"'t', '{schema}', '10', '0', '0')"
        )
        intruder.execute("set lock_timeout = '10s'")
        with owner.transaction():
            owner.execute(f"lock table {schema}.t in {owner_lock} mode")
            with pytest.raises(psycopg.errors.InsufficientPrivilege) as err:
                intruder.execute(f"insert into {schema}.mine values ({key}, 'x')")
            assert err.value.diag.message_primary == message
