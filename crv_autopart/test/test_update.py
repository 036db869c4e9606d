"""Updates through the view: in place while the key stays in its range, a move
(creating the target partition when needed) when it leaves it."""

import pytest

from conftest import Notices, make_view, partitions

# The stored row is found by its primary key, by its replica identity index,
# or, with neither, by comparing every column.
LOOKUPS = {
    "primary key": ("k date not null, id int not null, v text, primary key (k, id)", None),
    "replica identity": (
        "k date not null, id int not null, v text",
        "create unique index on {s}.t (id, k);"
        "alter table {s}.t_2024_05 replica identity using index t_2024_05_id_k_idx",
    ),
    "no key": ("k date, id int, v text", None),
}


def setup(c, schema, lookup):
    columns, extra = LOOKUPS[lookup]
    make_view(c, schema, columns, "k", "month")
    c.execute(f"insert into {schema}.v values ('2024-05-17', 1, 'a'), ('2024-05-18', 2, 'b')")
    if extra:
        for stmt in extra.format(s=schema).split(";"):
            c.execute(stmt)


def rows(c, schema):
    return c.execute(
        f"select tableoid::regclass::text, k::text, id, v from {schema}.t" " order by id"
    ).fetchall()


@pytest.mark.parametrize("lookup", LOOKUPS)
def test_update_within_the_range_stays_in_place(db, schema, lookup):
    with db.connect() as c:
        setup(c, schema, lookup)
        notices = Notices(c)
        cur = c.execute(f"update {schema}.v set v = 'A', k = '2024-05-01' where id = 1")
        assert cur.rowcount == 1
        assert rows(c, schema) == [
            (f"{schema}.t_2024_05", "2024-05-01", 1, "A"),
            (f"{schema}.t_2024_05", "2024-05-18", 2, "b"),
        ]
        assert notices.created() == []
        assert list(partitions(c, schema)) == ["t_2024_05"]


@pytest.mark.parametrize("lookup", LOOKUPS)
def test_update_out_of_the_range_moves_the_row(db, schema, lookup):
    with db.connect() as c:
        setup(c, schema, lookup)
        notices = Notices(c)
        cur = c.execute(
            f"update {schema}.v set k = '2024-07-04', v = 'moved' where id = 1"
            " returning k::text, v"
        )
        assert cur.fetchall() == [("2024-07-04", "moved")]
        assert notices.created() == [f'New partition "{schema}"."t_2024_07" created']
        assert rows(c, schema) == [
            (f"{schema}.t_2024_07", "2024-07-04", 1, "moved"),
            (f"{schema}.t_2024_05", "2024-05-18", 2, "b"),
        ]
        # Into a partition that exists already: nothing is created.
        c.execute(f"update {schema}.v set k = '2024-07-05' where id = 2")
        assert len(notices.created()) == 1
        assert c.execute(f"select count(*) from {schema}.t_2024_05").fetchone()[0] == 0
        assert c.execute(f"select count(*) from {schema}.t_2024_07").fetchone()[0] == 2


def test_update_of_a_row_that_is_not_stored_is_skipped(db, schema):
    """The view reads rows the table does not hold: the trigger finds nothing
    to update and the statement counts no row."""
    with db.connect() as c:
        make_view(
            c,
            schema,
            "k date, v text",
            "k",
            "month",
            view_sql=f"create view {schema}.v as select * from"
            " (values (date '2024-05-17', 'ghost')) as g(k, v)",
        )
        c.execute(
            f"create table {schema}.t_2024_05 partition of {schema}.t"
            " for values from ('2024-05-01') to ('2024-06-01')"
        )
        c.execute(f"insert into {schema}.t values ('2024-05-17', 'real')")
        cur = c.execute(f"update {schema}.v set v = 'x'")
        assert cur.rowcount == 0
        assert c.execute(f"select v from {schema}.t").fetchall() == [("real",)]


def test_moved_row_keeps_the_table_consistent_for_other_rows(db, schema):
    """A multi-row update that moves some rows and keeps others, with the
    unique index of the table checking both."""
    with db.connect() as c:
        make_view(c, schema, "k int not null, id int not null, primary key (id, k)", "k", "10")
        c.execute(f"insert into {schema}.v select i, i from generate_series(1, 25) i")
        c.execute(f"update {schema}.v set k = k + 5 where id % 2 = 0")
        got = c.execute(
            f"select id, k, tableoid::regclass::text from {schema}.t order by id"
        ).fetchall()
        for id_, k, part in got:
            assert k == (id_ + 5 if id_ % 2 == 0 else id_)
            low = (k // 10) * 10
            assert part == f"{schema}.t_{low}_{low + 10}"
        assert len(got) == 25


def test_updated_generated_column_is_recomputed(db, schema):
    with db.connect() as c:
        make_view(
            c, schema, "k int, v text, up text generated always as (upper(v)) stored", "k", "100"
        )
        c.execute(f"insert into {schema}.v (k, v) values (1, 'a')")
        c.execute(f"update {schema}.v set v = 'b'")
        c.execute(f"update {schema}.v set k = 150, v = 'c'")
        assert c.execute(f"select k, v, up from {schema}.t").fetchall() == [(150, "c", "C")]
