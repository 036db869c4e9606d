"""A key is unique across all partitions: inserts, updates that move rows,
deletes, NULLs, vacuum, rights, and index scans through the leaf indexes."""

import psycopg
import pytest

from conftest import duplicate


def test_duplicate_in_another_partition_is_refused(db, schema):
    with db.connect() as c:
        c.execute(f"insert into {schema}.t values (1, 1, 10, 'a')")
        diag = duplicate(c, f"insert into {schema}.t values (2, 2, 10, 'b')")
        assert diag.message_primary == 'duplicate key value violates unique constraint "t_k"'
        assert diag.message_detail == 'Key (k)=(10) already exists (in partition "t1").'
        assert (diag.table_name, diag.constraint_name, diag.schema_name) == ("t1", "t_k", schema)
        # the same partition, and straight into a partition
        duplicate(c, f"insert into {schema}.t values (3, 1, 10, 'c')")
        duplicate(c, f"insert into {schema}.t3 values (4, 3, 10, 'd')")
        # within one statement
        diag = duplicate(c, f"insert into {schema}.t values (5, 2, 20, 'e'), (6, 3, 20, 'f')")
        assert diag.message_detail == 'Key (k)=(20) already exists (in partition "t2").'
        assert c.execute(f"select id from {schema}.t order by id").fetchall() == [(1,)]


def test_deleted_key_can_be_used_again(db, schema):
    with db.connect() as c:
        c.execute(f"insert into {schema}.t values (1, 1, 10, 'a')")
        c.execute(f"delete from {schema}.t where id = 1")
        c.execute(f"insert into {schema}.t values (2, 2, 10, 'b')")
        # deleted in the same transaction, then inserted elsewhere
        with c.transaction():
            c.execute(f"delete from {schema}.t where k = 10")
            c.execute(f"insert into {schema}.t values (3, 3, 10, 'c')")
        assert c.execute(f"select id, region from {schema}.t").fetchall() == [(3, 3)]


def test_nulls_never_conflict(db, schema):
    with db.connect() as c:
        c.execute(
            f"insert into {schema}.t values (1, 1, null, 'a'), (2, 2, null, 'b'),"
            f" (3, 1, null, 'c')"
        )
        c.execute(
            f"create table {schema}.m (id int, region int, a int, b int,"
            f" primary key (id, region)) partition by list (region)"
        )
        c.execute(f"create table {schema}.m1 partition of {schema}.m for values in (1)")
        c.execute(f"create table {schema}.m2 partition of {schema}.m for values in (2)")
        c.execute(f"create index m_ab on {schema}.m using gbtree (a, b) with (unique = on)")
        c.execute(f"insert into {schema}.m values (1, 1, 1, null), (2, 2, 1, null), (3, 1, 1, 2)")
        diag = duplicate(c, f"insert into {schema}.m values (4, 2, 1, 2)")
        assert diag.message_detail == 'Key (a, b)=(1, 2) already exists (in partition "m1").'


def test_update_moves_row_between_partitions(db, schema):
    with db.connect() as c:
        c.execute(f"insert into {schema}.t values (1, 1, 10, 'a'), (2, 2, 20, 'b')")
        c.execute(f"update {schema}.t set region = 3 where id = 1")  # moves, keeps k
        assert (
            c.execute(f"select tableoid::regclass::text from {schema}.t where k = 10").fetchone()[0]
            == f"{schema}.t3"
        )
        diag = duplicate(c, f"insert into {schema}.t values (3, 1, 10, 'c')")
        assert diag.message_detail == 'Key (k)=(10) already exists (in partition "t3").'
        # a move onto a key that another partition holds
        diag = duplicate(c, f"update {schema}.t set region = 1, k = 20 where id = 1")
        assert diag.message_detail == 'Key (k)=(20) already exists (in partition "t2").'
        # updates of other columns, in place and with a new row version
        c.execute(f"update {schema}.t set v = 'x'")
        c.execute(f"update {schema}.t set v = repeat('y', 3000) where id = 2")
        # swap keys through NULL in one transaction
        with c.transaction():
            c.execute(f"update {schema}.t set k = null where id = 1")
            c.execute(f"update {schema}.t set k = 10 where id = 2")
            c.execute(f"update {schema}.t set k = 20 where id = 1")
        assert c.execute(f"select id, k from {schema}.t order by id").fetchall() == [
            (1, 20),
            (2, 10),
        ]


def test_savepoint_rollback_releases_the_key(db, schema):
    with db.connect(autocommit=False) as c:
        c.execute("savepoint a")
        c.execute(f"insert into {schema}.t values (1, 1, 10, 'a')")
        c.execute("rollback to savepoint a")
        c.execute(f"insert into {schema}.t values (2, 2, 10, 'b')")
        c.commit()
        assert c.execute(f"select id from {schema}.t").fetchall() == [(2,)]


def test_index_scan_and_vacuum(db, schema):
    with db.connect() as c:
        c.execute(
            f"insert into {schema}.t select g, g % 3 + 1, g, 'v' from generate_series(1, 3000) g"
        )
        c.execute(f"delete from {schema}.t where k % 2 = 0")
        c.execute(f"vacuum {schema}.t")
        c.execute("set enable_seqscan = off")
        plan = "\n".join(
            r[0] for r in c.execute(f"explain select id from {schema}.t where k = 1001").fetchall()
        )
        assert "Index Scan using t2_k_idx" in plan, plan
        assert c.execute(f"select id from {schema}.t where k = 1001").fetchall() == [(1001,)]
        assert c.execute(f"select id from {schema}.t where k = 1000").fetchall() == []
        assert (
            c.execute(f"select count(*) from {schema}.t where k between 1 and 100").fetchone()[0]
            == 50
        )
        # vacuumed keys are free again; live ones are still guarded
        c.execute(f"insert into {schema}.t values (5000, 1, 1000, 'again')")
        duplicate(c, f"insert into {schema}.t values (5001, 3, 1001, 'dup')")


def test_key_is_hidden_from_a_role_that_cannot_read_it(db, schema):
    with db.connect() as c:
        c.execute(f"insert into {schema}.t values (1, 1, 10, 'a')")
        c.execute("drop role if exists gbt_writer")
        c.execute("create role gbt_writer login")
        c.execute(f"grant usage on schema {schema} to gbt_writer")
        c.execute(f"grant insert on {schema}.t to gbt_writer")
    with db.connect(user="gbt_writer") as w:
        diag = duplicate(w, f"insert into {schema}.t values (2, 2, 10, 'b')")
        assert diag.message_primary == 'duplicate key value violates unique constraint "t_k"'
        assert diag.message_detail is None


def test_plain_index_and_plain_table(db, schema):
    with db.connect() as c:
        # without unique = on the index is a B-tree per partition
        c.execute(f"create index t_v on {schema}.t using gbtree (v)")
        c.execute(f"insert into {schema}.t values (1, 1, 1, 'same'), (2, 2, 2, 'same')")
        # on a table without partitions, UNIQUE is the B-tree's own
        c.execute(f"create table {schema}.p (k text)")
        c.execute(f"create unique index p_k on {schema}.p using gbtree (k)")
        c.execute(f"insert into {schema}.p values ('a')")
        with pytest.raises(psycopg.errors.UniqueViolation):
            c.execute(f"insert into {schema}.p values ('a')")


def test_unique_cannot_be_changed_on_the_partitioned_index(db, schema):
    with db.connect() as c:
        with pytest.raises(psycopg.errors.WrongObjectType):
            c.execute(f"alter index {schema}.t_k set (unique = off)")
        with pytest.raises(psycopg.errors.InvalidParameterValue):
            c.execute(f"create index on {schema}.t using gbtree (v) with (unique = 'maybe')")
