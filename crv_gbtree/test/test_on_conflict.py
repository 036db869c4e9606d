"""INSERT ... ON CONFLICT: a global unique index is no unique index of the
server's, so it cannot decide a conflict; a row such a statement inserts is
refused, whether its key is taken or not, and the table stays as it was.  A
row found by the statement's own arbiter is skipped or updated as usual."""

import psycopg
import pytest

ON_CONFLICT = [
    # the duplicate in another partition, in the same one, none at all
    "insert into {s}.t values (2, 2, 10, 'b') on conflict do nothing",
    "insert into {s}.t values (2, 1, 10, 'b') on conflict do nothing",
    "insert into {s}.t values (2, 2, 11, 'b') on conflict do nothing",
    # straight into a partition; a key with a NULL; an arbiter of its own
    "insert into {s}.t3 values (2, 3, 10, 'b') on conflict do nothing",
    "insert into {s}.t values (2, 2, null, 'b') on conflict do nothing",
    "insert into {s}.t values (2, 2, 10, 'b') on conflict (id, region) do nothing",
    "insert into {s}.t values (2, 2, 12, 'b') on conflict (id, region) do update set v = 'c'",
    # rows from a query, from PL/pgSQL, through a view's rule
    "insert into {s}.t select 2, 2, 10, 'b' on conflict do nothing",
    "do $$ begin insert into {s}.t values (2, 2, 10, 'b') on conflict do nothing; end $$",
    "create view {s}.v as select * from {s}.t;"
    " create rule r as on insert to {s}.v do instead"
    " insert into {s}.t values (new.*) on conflict do nothing;"
    " insert into {s}.v values (2, 2, 10, 'b')",
]


@pytest.mark.parametrize("statement", ON_CONFLICT)
def test_on_conflict_is_refused(db, schema, statement):
    with db.connect() as c:
        c.execute(f"insert into {schema}.t values (1, 1, 10, 'a')")
        with pytest.raises(psycopg.errors.FeatureNotSupported) as err:
            c.execute(statement.format(s=schema))
        assert err.value.diag.message_primary == (
            "INSERT ... ON CONFLICT is not supported on a table with a global unique index"
        )
        assert err.value.diag.message_detail == (
            'Index "t_k" keeps its key unique across partitions and cannot decide a conflict'
            " of ON CONFLICT."
        )
        assert c.execute(f"select id, region, k, v from {schema}.t").fetchall() == [(1, 1, 10, "a")]


def test_other_inserts_and_plain_indexes_are_unchanged(db, schema):
    with db.connect() as c:
        c.execute(f"insert into {schema}.t values (1, 1, 10, 'a')")
        # the arbiter finds the row: nothing is inserted
        c.execute(
            f"insert into {schema}.t values (1, 1, 10, 'b') on conflict (id, region) do nothing"
        )
        c.execute(
            f"insert into {schema}.t values (1, 1, 10, 'b')"
            f" on conflict (id, region) do update set v = excluded.v"
        )
        assert c.execute(f"select v from {schema}.t").fetchall() == [("b",)]
        c.execute(
            f"insert into {schema}.t select 2, 2, 11, 'b' where not exists"
            f" (select from {schema}.t where k = 11)"
        )
        # an index without unique = on takes no part
        c.execute(
            f"create table {schema}.p (id int, region int, k int, primary key (id, region))"
            f" partition by list (region)"
        )
        c.execute(f"create table {schema}.p1 partition of {schema}.p for values in (1)")
        c.execute(f"create index on {schema}.p using gbtree (k)")
        c.execute(f"insert into {schema}.p values (1, 1, 5)")
        c.execute(f"insert into {schema}.p values (1, 1, 5) on conflict do nothing")
        assert c.execute(f"select count(*) from {schema}.p").fetchone() == (1,)
        assert c.execute(f"select count(*) from {schema}.t").fetchone() == (2,)


# Other ways a row arrives: checked against every partition as a plain INSERT is.
@pytest.mark.parametrize(
    "statement",
    [
        "merge into {s}.t using (values (2, 2, 10)) x(id, region, k)"
        " on t.id = x.id and t.region = x.region"
        " when not matched then insert values (x.id, x.region, x.k, 'b')",
        "merge into {s}.t using (values (1, 1, 10)) x(id, region, k)"
        " on t.id = x.id and t.region = x.region"
        " when matched then update set region = 2, k = 20",
        "copy {s}.t from program 'printf \"2\\t2\\t10\\tb\\n\"'",
    ],
    ids=["merge-insert", "merge-update-moving-the-row", "copy-from"],
)
def test_other_ways_in_check_every_partition(db, schema, statement):
    with db.connect() as c:
        c.execute(f"insert into {schema}.t values (1, 1, 10, 'a'), (3, 3, 20, 'c')")
        c.execute(f"insert into {schema}.t values (4, 2, 30, 'd')")
        c.execute(f"delete from {schema}.t where id = 4")
        with pytest.raises(psycopg.errors.UniqueViolation):
            c.execute(statement.format(s=schema))
        # nothing of the statement stays
        assert c.execute(f"select id, region, k from {schema}.t order by id").fetchall() == [
            (1, 1, 10),
            (3, 3, 20),
        ]
