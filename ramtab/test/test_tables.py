"""In-memory tables through the foreign-data wrapper: DDL accepted and
refused, reading and writing with transactional visibility between sessions,
many clients at once, a full pool, TRUNCATE and DROP."""

import psycopg
import pytest

from conftest import make_ramtab_server, run_pgbench


@pytest.fixture(scope="module")
def db(pg_module_factory):
    return make_ramtab_server(
        pg_module_factory, {"max_connections": 40, "max_prepared_transactions": 2}
    )


@pytest.fixture
def table(db):
    db.sql("drop foreign table if exists t")
    db.sql("create foreign table t (k int not null, v text) server ramtab")
    yield "t"
    db.sql("drop foreign table if exists t")


@pytest.mark.parametrize(
    "ddl, error",
    [
        ("create foreign table d (k int not null, v text) server ramtab", None),
        (
            "create foreign table d (a int not null, b text not null) server ramtab "
            "options (indices 'unique (b desc, a)')",
            None,
        ),
        (
            "create foreign table d (a int not null, b text not null) server ramtab "
            "options (indices 'UNIQUE (\"b\" COLLATE \"C\" text_ops ASC);')",
            None,
        ),
        (
            "create foreign table d (k int, v text) server ramtab",
            'default primary key is a first column "k", but it is not NOT NULL',
        ),
        ("create foreign table d () server ramtab", "should contain attributes"),
        (
            "create foreign table d (a int not null) server ramtab options (indices '(a)')",
            "first index should be unique",
        ),
        (
            "create foreign table d (a int not null, b int not null) server ramtab "
            "options (indices 'unique (a), unique (b)')",
            "supports only primary key",
        ),
        (
            "create foreign table d (a int not null) server ramtab options (indices 'unique (b)')",
            "indexed field b is not found in foreign table",
        ),
        (
            "create foreign table d (a int not null, b int) server ramtab "
            "options (indices 'unique (a, b)')",
            "column b is nullable",
        ),
        (
            "create foreign table d (a int not null) server ramtab "
            "options (indices 'unique (a collate \"C\")')",
            "collations are not supported by type integer",
        ),
        (
            "create foreign table d (a int not null) server ramtab options (indices 'unique (a')",
            "syntax error at end of input",
        ),
        (
            "create foreign table d (a int not null) server ramtab options (indices 'unique (a) x')",
            'syntax error at or near "x"',
        ),
        (
            "create foreign table d (a int not null) server ramtab "
            "options (indices 'unique (a nosuch_ops)')",
            'operator class "nosuch_ops" does not exist for access method "btree"',
        ),
        (
            "create foreign table d (a int not null) server ramtab options (other 'x')",
            'invalid option "other"',
        ),
    ],
)
def test_create_accepted_and_refused(db, ddl, error):
    db.sql("drop foreign table if exists d")
    if error is None:
        db.sql(ddl)
        db.sql("insert into d select * from d")  # the table is usable
    else:
        with pytest.raises(psycopg.Error, match=error):
            db.sql(ddl)
        assert db.sql1("select count(*) from pg_class where relname = 'd'") == 0
    db.sql("drop foreign table if exists d")


@pytest.mark.parametrize(
    "alter, error",
    [
        ("alter foreign table t options (add indices 'unique (v)')", "changing indices"),
        ("alter foreign table t alter column k type bigint", "could not change column k"),
        # binary-coercible, but oid orders negative numbers above positive ones
        ("alter foreign table t alter column k type oid", "could not change column k"),
        ("alter foreign table t alter column k drop not null", "Could not drop NOT NULL"),
        ("alter foreign table t drop column k", "Could not drop column `k`"),
        ("alter foreign table t alter column v type varchar", None),
        ("alter foreign table t add column w int", None),
        # ALTER TABLE names a foreign table too
        ("alter table t alter column k type oid", "could not change column k"),
        ("alter table t alter column k drop not null", "Could not drop NOT NULL"),
        ("alter table t drop column k", "Could not drop column `k`"),
        ("alter table t options (add indices 'unique (v)')", "changing indices"),
    ],
)
def test_alter_checked(db, table, alter, error):
    db.sql("insert into t values (-1, 'minus'), (1, 'one')")
    if error is None:
        db.sql(alter)
    else:
        with pytest.raises(psycopg.Error, match=error):
            db.sql(alter)
    assert db.sql("select k, v from t") == [(-1, "minus"), (1, "one")]
    assert db.sql("select v from t where k = -1") == [("minus",)]
    assert db.sql("select v from t where k > 0") == [("one",)]


@pytest.fixture(params=["partitioned", "inherited"])
def child(db, request):
    """An in-memory table c under the parent h, its key k and a column w
    it inherited, or one it defines itself as well (kept by a drop on h)."""
    db.sql("drop table if exists h cascade")
    if request.param == "partitioned":
        db.sql(
            "create table h (p int not null, k int not null, w int not null, own int) "
            "partition by list (p)"
        )
        db.sql(
            "create foreign table c partition of h for values in (0) server ramtab "
            "options (indices 'unique (k, w)')"
        )
    else:
        db.sql("create table h (p int not null, k int not null, w int not null, own int)")
        db.sql(
            "create foreign table c (own int not null) inherits (h) server ramtab "
            "options (indices 'unique (k, w, own)')"
        )
    db.sql("insert into c values (0, -1, 1, 1), (0, 1, 1, 1)")
    yield "c"
    db.sql("drop table h cascade")


@pytest.mark.parametrize(
    "alter, error",
    [
        ("alter table h alter column k type oid", "could not change column k"),
        ("alter table h alter column w drop not null", "Could not drop NOT NULL"),
        ("alter table h drop column w", "Could not drop column `w`"),
        ("alter table h add column x int", None),
        ("alter table h drop column own", None),
        # the key is named in the option indices: found by its name
        ("alter table h rename column w to w2", "Could not rename column `w`"),
        ("alter table h rename column p to p2", None),
    ],
)
def test_alter_of_a_parent_checked_in_its_in_memory_children(db, child, alter, error):
    if error is None:
        db.sql(alter)
    else:
        with pytest.raises(psycopg.Error, match=error):
            db.sql(alter)
    assert db.sql("select k from c where k = -1") == [(-1,)]
    assert db.sql("select k from c where k > 0") == [(1,)]


def test_rename_of_a_named_key_column_refused(db):
    db.sql("drop foreign table if exists rn")
    db.sql(
        "create foreign table rn (a int not null, b text not null) server ramtab "
        "options (indices 'unique (b)')"
    )
    db.sql("insert into rn values (1, 'x')")
    with pytest.raises(psycopg.Error, match="Could not rename column `b`"):
        db.sql("alter foreign table rn rename column b to c")
    db.sql("alter table rn rename column a to z")
    assert db.sql("select z from rn where b = 'x'") == [(1,)]
    db.sql("drop foreign table rn")


@pytest.mark.parametrize(
    "named",
    [
        ("collation", "nocase", "unique (k collate nocase)"),
        ("operator class", "my_int_ops using btree", "unique (k my_int_ops)"),
    ],
)
def test_what_the_key_names_cannot_be_dropped_under_it(db, named):
    kind, name, indices = named
    db.sql(
        "create collation nocase (provider = icu, locale = 'und-u-ks-level2', deterministic = false)"
    )
    db.sql(
        "create operator class my_int_ops for type int using btree as "
        "operator 1 <, operator 2 <=, operator 3 =, operator 4 >=, operator 5 >, "
        "function 1 btint4cmp(int, int)"
    )
    try:
        key = "k text" if kind == "collation" else "k int"
        db.sql(
            f"create foreign table dep ({key} not null) server ramtab options (indices '{indices}')"
        )
        db.sql("insert into dep values ('1'), ('2')")
        with pytest.raises(psycopg.errors.DependentObjectsStillExist):
            db.sql(f"drop {kind} {name}")
        assert db.sql("select k from dep where k = '1'") == [
            ("1",) if kind == "collation" else (1,)
        ]
        db.sql(f"drop {kind} {name} cascade")
        assert db.sql1("select count(*) from pg_class where relname = 'dep'") == 0
    finally:
        db.sql("drop foreign table if exists dep")
        db.sql("drop operator family if exists my_int_ops using btree cascade")
        db.sql("drop collation if exists nocase")


@pytest.mark.parametrize(
    "language, body",
    [
        ("sql", "return btint4cmp($2, $1)"),
        ("plpgsql", "as $$ begin return btint4cmp($2, $1); end $$"),
    ],
)
def test_key_compared_by_a_function_not_in_c_refused(db, language, body):
    # Keys are compared at commit too, where such a function cannot run (one
    # in SQL crashed the server there, emptying every in-memory table).
    db.sql(f"create function rev_cmp(int, int) returns int language {language} immutable {body}")
    try:
        db.sql(
            "create operator class rev_ops for type int using btree as "
            "operator 1 >, operator 2 >=, operator 3 =, operator 4 <=, operator 5 <, "
            "function 1 rev_cmp(int, int)"
        )
        for ddl in [
            "create foreign table rc (k int not null) server ramtab "
            "options (indices 'unique (k rev_ops)')",
            "create foreign table rc partition of rcp for values in (1) server ramtab "
            "options (indices 'unique (k rev_ops)')",
        ]:
            db.sql("create table if not exists rcp (k int not null) partition by list (k)")
            with pytest.raises(psycopg.errors.FeatureNotSupported, match="not written in C"):
                db.sql(ddl)
            assert db.sql1("select count(*) from pg_class where relname = 'rc'") == 0
    finally:
        db.sql("drop table if exists rcp")
        db.sql("drop operator family if exists rev_ops using btree cascade")
        db.sql("drop function rev_cmp(int, int)")


def test_alter_by_a_role_that_may_not_waits_for_no_lock(db, table):
    # Someone else's table: refused at once, not after queueing for its lock
    # (which would hold up every later reader of the table).
    db.sql("drop role if exists stranger")
    db.sql("create role stranger login")
    with db.connect(autocommit=False) as holder, db.connect(user="stranger") as s:
        holder.execute("select * from t").fetchall()
        s.execute("set lock_timeout = '20s'")
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            s.execute("alter foreign table t alter column k type int")
        holder.rollback()
    db.sql("drop role stranger")


@pytest.mark.parametrize(
    "key, alter, error",
    [
        ("k text", "alter column k type varchar(10)", None),
        ("k varchar(10)", "alter column k type text", None),
        ('k text collate "C"', 'alter column k type varchar(10) collate "C"', None),
        ('k text collate "C"', "alter column k type varchar(10)", "Could not drop collation"),
        ("k text", 'alter column k type text collate "C"', "Could not change collation"),
    ],
)
def test_key_type_change_keeps_the_key_order(db, key, alter, error):
    db.sql("drop foreign table if exists kt")
    db.sql(f"create foreign table kt ({key} not null, n int) server ramtab")
    try:
        db.sql("insert into kt values ('b', 1), ('a', 2), ('B', 3)")
        if error is None:
            db.sql(f"alter foreign table kt {alter}")
        else:
            with pytest.raises(psycopg.Error, match=error):
                db.sql(f"alter foreign table kt {alter}")
        assert db.sql("select n from kt where k = 'a'") == [(2,)]
        assert db.sql("select k from kt where k > 'a'") == db.sql(
            "select k from kt where k > 'a' order by k"
        )
        with pytest.raises(psycopg.errors.UniqueViolation):
            db.sql("insert into kt values ('b', 4)")
    finally:
        db.sql("drop foreign table kt")


def test_crud_and_key_lookups(db, table):
    db.sql("insert into t select g, 'v' || g from generate_series(1, 3000) g")
    assert db.sql("select count(*), sum(k) from t") == [(3000, 4501500)]
    assert db.sql("select v from t where k = 77") == [("v77",)]
    plan = "\n".join(r[0] for r in db.sql("explain select * from t where k = 77"))
    assert "Pk conds: (k = 77)" in plan
    assert db.sql("select k from t where k > 2997") == [(2998,), (2999,), (3000,)]
    assert db.sql("select k from t where k = any(array[5, 3, 5, 99999]) order by k") == [(3,), (5,)]
    db.sql("update t set v = 'x' where k = 5")
    assert db.sql("select v from t where k = 5") == [("x",)]
    with pytest.raises(psycopg.errors.UniqueViolation, match=r"Key \('6'\) already exists"):
        db.sql("update t set k = 6 where k = 5")
    db.sql("update t set k = 5000 where k = 5")
    assert db.sql("select k, v from t where k in (5, 5000)") == [(5000, "x")]
    assert db.sql("delete from t where k = 4 returning *") == [(4, "v4")]
    with pytest.raises(psycopg.errors.UniqueViolation):
        db.sql("insert into t values (1, 'again')")
    with pytest.raises(psycopg.errors.NotNullViolation):
        db.sql("insert into t values (null, 'no key')")
    assert db.sql1("select count(*) from t") == 2999
    db.sql("analyze t")


def test_tuple_size_limit(db, table):
    # The longest text that fits gives a row of exactly 304 bytes.
    for n in range(250, 300):
        try:
            db.sql("insert into t values (%s, repeat('x', %s))", (n, n))
        except psycopg.Error as e:
            assert e.diag.message_primary == 'tuple is too large for in-memory table "t"'
            assert (
                e.diag.message_detail == "Tuple length 305 exceeds the maximum allowed 304 value."
            )
            break
    else:
        pytest.fail("no row was too large")


def test_visibility_between_sessions(db, table):
    db.sql("insert into t values (1, 'a'), (2, 'b')")
    with db.connect(autocommit=False) as w, db.connect(autocommit=False) as r:
        w.execute("insert into t values (3, 'c')")
        w.execute("update t set v = 'A' where k = 1")
        w.execute("delete from t where k = 2")
        # The writer sees its own changes; the reader sees none of them.
        assert w.execute("select * from t order by k").fetchall() == [(1, "A"), (3, "c")]
        assert w.execute("select v from t where k = 1").fetchall() == [("A",)]
        assert r.execute("select * from t order by k").fetchall() == [(1, "a"), (2, "b")]
        assert r.execute("select v from t where k = 3").fetchall() == []
        r.rollback()
        r.execute("set transaction isolation level repeatable read")
        assert r.execute("select count(*) from t").fetchone()[0] == 2
        w.commit()
        # Repeatable read keeps its snapshot; a new transaction sees the commit.
        assert r.execute("select * from t order by k").fetchall() == [(1, "a"), (2, "b")]
        r.rollback()
        assert r.execute("select * from t order by k").fetchall() == [(1, "A"), (3, "c")]
        r.rollback()
        w.execute("update t set v = 'gone' where k = 1")
        w.execute("savepoint s")
        w.execute("insert into t values (4, 'd')")
        w.execute("update t set v = 'inner' where k = 1")
        w.execute("rollback to savepoint s")
        assert w.execute("select * from t order by k").fetchall() == [(1, "gone"), (3, "c")]
        w.rollback()
    assert db.sql("select * from t order by k") == [(1, "A"), (3, "c")]


@pytest.mark.parametrize(
    "first",
    [
        # a plain expression: evaluated without starting the executor
        "do $$ declare x text; begin x := pg_advisory_lock(55)::text; end $$",
        "do $$ begin perform pg_advisory_lock(55); end $$",
        "select pg_advisory_lock(55)",
    ],
)
def test_repeatable_read_snapshot_is_the_transaction_snapshot(db, table, first):
    """The first statement takes the transaction's snapshot and then waits;
    rows committed meanwhile are seen neither in an ordinary table nor in an
    in-memory one."""
    import threading
    from crvtest import wait_until

    db.sql("drop table if exists h")
    db.sql("create table h (k int)")
    with db.connect() as locker, db.connect(autocommit=False) as r:
        locker.execute("select pg_advisory_lock(55)")
        pid = r.execute("select pg_backend_pid()").fetchone()[0]
        r.rollback()
        r.execute("set transaction isolation level repeatable read")
        failure = []

        def run_first():
            try:
                r.execute(first)
            except psycopg.Error as e:
                failure.append(e)

        thread = threading.Thread(target=run_first, daemon=True)
        thread.start()
        wait_until(
            lambda: db.sql1(
                "select wait_event = 'advisory' from pg_stat_activity where pid = %s", (pid,)
            )
            is True,
            60,
            "the first statement to wait",
        )
        db.sql("insert into h values (1)")
        db.sql("insert into t values (1, 'later')")
        locker.execute("select pg_advisory_unlock(55)")
        thread.join(60)
        assert not thread.is_alive() and not failure
        assert r.execute("select count(*) from h").fetchone()[0] == 0
        assert r.execute("select count(*) from t").fetchone()[0] == 0
        r.rollback()
        assert r.execute("select count(*) from t").fetchone()[0] == 1
        r.rollback()
        r.execute("select pg_advisory_unlock_all()")
        r.commit()
    db.sql("drop table h")


def test_prepared_transaction_leaves_no_snapshot_behind(db, table):
    # A transaction that only read in-memory rows may be prepared; the
    # session's next repeatable-read transaction takes a snapshot of its own.
    with db.connect() as c:
        c.execute("begin isolation level repeatable read")
        assert c.execute("select count(*) from t").fetchone()[0] == 0
        c.execute("prepare transaction 'read_only'")
        db.sql("commit prepared 'read_only'")
        db.sql("insert into t values (1, 'later')")
        c.execute("begin isolation level repeatable read")
        assert c.execute("select count(*) from t").fetchone()[0] == 1
        c.execute("commit")


def test_concurrent_update_waits_and_repeatable_read_fails(db, table):
    db.sql("insert into t values (1, 'a')")
    with db.connect(autocommit=False) as a, db.connect(autocommit=False) as b:
        b.execute("set transaction isolation level repeatable read")
        b.execute("select * from t").fetchall()
        a.execute("update t set v = 'by a' where k = 1")
        b.execute("set statement_timeout = '300ms'")
        # The second writer waits for the first and can be stopped by a timeout.
        with pytest.raises(psycopg.errors.QueryCanceled):
            b.execute("update t set v = 'by b' where k = 1")
        b.rollback()
        b.execute("set transaction isolation level repeatable read")
        b.execute("select * from t").fetchall()
        a.commit()
        with pytest.raises(psycopg.errors.SerializationFailure):
            b.execute("update t set v = 'by b' where k = 1")
        b.rollback()
    assert db.sql("select v from t") == [("by a",)]


def test_truncate(db, table):
    db.sql("create table plain (x int)")
    try:
        db.sql("insert into t select g, 'v' from generate_series(1, 500) g")
        db.sql("insert into plain values (1)")
        with db.connect(autocommit=False) as c:
            c.execute("truncate t")
            assert c.execute("select count(*) from t").fetchone()[0] == 0
            c.rollback()
        assert db.sql1("select count(*) from t") == 500
        used = db.sql1("select used_pages from ramtab_page_stats()")
        db.sql("truncate t, plain")
        assert db.sql1("select count(*) from t") == 0
        assert db.sql1("select count(*) from plain") == 0
        assert db.sql1("select used_pages from ramtab_page_stats()") < used
        db.sql("create role truncater login")
        db.sql("grant select on t to truncater")
        with db.connect(user="truncater") as c:
            with pytest.raises(psycopg.errors.InsufficientPrivilege):
                c.execute("truncate t")
    finally:
        db.sql("drop table plain")
        if db.sql1("select count(*) from pg_roles where rolname = 'truncater'"):
            db.sql("drop owned by truncater")
            db.sql("drop role truncater")


def test_drop_frees_pages_at_commit(db):
    base = db.sql1("select used_pages from ramtab_page_stats()")
    db.sql("create foreign table gone (k int not null, v text) server ramtab")
    db.sql("insert into gone select g, repeat('x', 100) from generate_series(1, 2000) g")
    assert db.sql1("select used_pages from ramtab_page_stats()") > base + 100
    with db.connect(autocommit=False) as c:
        c.execute("drop foreign table gone")
        c.rollback()
    assert db.sql1("select count(*) from gone") == 2000
    db.sql("drop foreign table gone")
    assert db.sql1("select used_pages from ramtab_page_stats()") == base


def test_full_pool_fails_and_table_stays_usable(db, table):
    with pytest.raises(psycopg.errors.OutOfMemory, match="shared pool size is exceeded"):
        db.sql("insert into t select g, repeat('x', 200) from generate_series(1, 100000) g")
    assert db.sql1("select count(*) from t") == 0
    db.sql("insert into t select g, 'v' from generate_series(1, 1000) g")
    assert db.sql1("select count(*) from t") == 1000


def test_full_pool_met_by_a_new_tables_first_row_fails_with_53200(db, table):
    db.sql("drop foreign table if exists fresh")
    db.sql("create foreign table fresh (k int not null) server ramtab")
    try:
        with pytest.raises(psycopg.errors.OutOfMemory):
            db.sql("insert into t select g, repeat('x', 200) from generate_series(1, 100000) g")
        # The failed insert's pages stay with t: the pool is still full, and
        # fresh's first row needs pages for its trees.
        with pytest.raises(psycopg.errors.OutOfMemory, match="out of space for shared cache"):
            db.sql("insert into fresh values (1)")
        db.sql("truncate t")
        db.sql("insert into fresh values (1)")
        assert db.sql1("select count(*) from fresh") == 1
    finally:
        db.sql("drop foreign table fresh")


def test_savepoint_rolled_back_gives_its_ring_space_back(db, table):
    db.sql("insert into t select g, 'v' from generate_series(1, 1000) g")
    with db.connect() as c:
        c.execute("begin")
        c.execute("savepoint s")
        # Each statement keeps every row's earlier version: far more than the
        # ring holds, with no new page taken from the pool.
        with pytest.raises(psycopg.errors.InternalError_, match="undo size is exceeded"):
            c.execute("do $$ begin for i in 1..50 loop update t set v = 'u' || i; end loop; end $$")
        c.execute("rollback to savepoint s")
        for k in range(1, 201):  # each row in a statement of its own
            c.execute("update t set v = 'after' where k = %s", (k,))
        c.execute("commit")
    assert db.sql("select v, count(*) from t group by v order by v") == [("after", 200), ("v", 800)]


def test_restart_empties_tables_but_keeps_them(pg_factory):
    server = make_ramtab_server(pg_factory)
    server.sql("create foreign table r (k int not null) server ramtab")
    server.sql("insert into r values (1), (2)")
    server.restart()
    assert server.sql1("select count(*) from r") == 0
    server.sql("insert into r values (3)")
    assert server.sql("select k from r") == [(3,)]


def test_many_clients_insert_and_update(db, tmp_path):
    """Eight pgbench clients insert disjoint keys and add to shared counters."""
    db.sql("drop foreign table if exists counters")
    db.sql("drop foreign table if exists items")
    db.sql("create foreign table counters (k int not null, n bigint not null) server ramtab")
    db.sql("create foreign table items (k int not null, c int not null) server ramtab")
    db.sql("insert into counters select g, 0 from generate_series(1, 4) g")
    db.sql("create sequence seq")
    try:
        run_pgbench(
            db,
            tmp_path,
            {
                "mix": "\\set c random(1, 4)\n"
                "update counters set n = n + 1 where k = :c;\n"
                "insert into items values (nextval('seq')::int, :client_id);\n"
            },
            8,
            300,
        )
        assert db.sql1("select sum(n) from counters") == 8 * 300
        assert db.sql1("select count(*) from items") == 8 * 300
        assert db.sql("select c, count(*) from items group by c order by c") == [
            (i, 300) for i in range(8)
        ]
    finally:
        db.sql("drop foreign table counters")
        db.sql("drop foreign table items")
        db.sql("drop sequence seq")


def test_many_clients_mixing_lookups_updates_and_reinserts(db, tmp_path):
    """Ten clients on overlapping keys: counters read and raised, every raise
    logged under a fresh key, rows of a fixed set deleted and inserted again
    in one transaction, and readers that must always see the whole set once
    (a key missing or seen twice fails the client)."""
    for t in ("counters", "log", "slots"):
        db.sql(f"drop foreign table if exists {t}")
    db.sql("create foreign table counters (k int not null, n bigint not null) server ramtab")
    db.sql("create foreign table log (id bigint not null, k int not null) server ramtab")
    db.sql(
        "create foreign table slots (a int not null, b int not null, owner int) server ramtab "
        "options (indices 'unique (a, b)')"
    )
    db.sql("insert into counters select g, 0 from generate_series(1, 6) g")
    db.sql("insert into slots select g % 5, g, null from generate_series(1, 40) g")
    db.sql("drop sequence if exists logseq")
    db.sql("create sequence logseq")
    writer = (
        "\\set k random(1, 6)\n\\set j random(1, 40)\n"
        "begin;\n"
        "select n from counters where k = :k;\n"
        "update counters set n = n + 1 where k = :k;\n"
        "insert into log values (nextval('logseq'), :k);\n"
        "delete from slots where a = :j % 5 and b = :j;\n"
        "insert into slots values (:j % 5, :j, :client_id);\n"
        "commit;\n"
    )
    reader = (
        "\\set j random(1, 40)\n"
        "select count(*) as n, count(distinct (a, b)) as d from slots \\gset\n"
        "\\if :n != 40 or :d != 40\n"
        "select 1 / 0;\n"
        "\\endif\n"
        "select count(*) as one from slots where a = :j % 5 and b = :j \\gset\n"
        "\\if :one != 1\n"
        "select 1 / 0;\n"
        "\\endif\n"
        "select count(*) as part from slots where a in (1, 3) and b > 10 \\gset\n"
        "\\if :part != 12\n"
        "select 1 / 0;\n"
        "\\endif\n"
    )
    try:
        run_pgbench(db, tmp_path, {"writer": writer, "reader": reader}, 10, 200)
        raised = db.sql1("select sum(n) from counters")
        assert raised == db.sql1("select count(*) from log") > 0
        assert db.sql("select k, n from counters order by k") == db.sql(
            "select c.k, count(l.k) from counters c left join log l using (k) group by c.k order by c.k"
        )
        assert db.sql1("select count(distinct id) from log") == raised
        assert db.sql("select a, b from slots order by a, b") == sorted(
            (g % 5, g) for g in range(1, 41)
        )
        assert db.sql1("select count(*) from slots where owner is not null") > 0
    finally:
        for t in ("counters", "log", "slots"):
            db.sql(f"drop foreign table {t}")
        db.sql("drop sequence logseq")


def test_reader_held_between_leaves_sees_its_snapshot_through_splits(db, table):
    """A scan stopped at a breakpoint while it moves to the next leaf, while
    another session splits every leaf, inserts and deletes: it still returns
    exactly the rows of its snapshot, none lost and none twice."""
    import threading
    from crvtest import wait_until

    db.sql("insert into t select g * 10, 'v' from generate_series(1, 2000) g")
    result = {}
    with db.connect() as arming, db.connect() as reader:
        reader.execute("set ramtab.debug_slot_number = 12")
        pid = reader.execute("select pg_backend_pid()").fetchone()[0]
        arming.execute("select set_breakpoint(12, 2)")

        def scan():
            try:
                result["rows"] = reader.execute(
                    "select count(*), sum(k), count(distinct k) from t"
                ).fetchone()
            except psycopg.Error as e:
                result["error"] = e

        thread = threading.Thread(target=scan, daemon=True)
        thread.start()
        wait_until(
            lambda: db.sql1(
                "select wait_event = 'userlock' from pg_stat_activity " "where pid = %s", (pid,)
            )
            is True,
            60,
            "the reader to stop",
        )
        db.sql("insert into t select g * 10 + 5, 'new' from generate_series(1, 3000) g")
        db.sql("delete from t where k % 70 = 0")
        db.sql("update t set v = 'changed' where k % 30 = 0")
        arming.execute("select reset_breakpoint(12)")
        thread.join(60)
        assert not thread.is_alive()
    assert "error" not in result, result.get("error")
    assert result["rows"] == (2000, sum(g * 10 for g in range(1, 2001)), 2000)
    assert db.sql1("select count(*) from t") == 5000 - 2000 // 7


def test_drop_on_primary_frees_pages_on_standby(pg_factory):
    from crvtest import wait_until

    primary = make_ramtab_server(pg_factory, {"wal_level": "replica"})
    primary.sql("create foreign table s (k int not null) server ramtab")
    standby = pg_factory.replica(primary)
    wait_until(
        lambda: standby.sql1("select count(*) from pg_class where relname = 's'") == 1,
        60,
        "the table on the standby",
    )
    base = standby.sql1("select used_pages from ramtab_page_stats()")
    # The standby makes its own (empty) trees when it first reads the table.
    assert standby.sql1("select count(*) from s") == 0
    assert standby.sql1("select used_pages from ramtab_page_stats()") == base + 2
    primary.sql("drop foreign table s")
    lsn = primary.sql1("select pg_current_wal_insert_lsn()")
    wait_until(
        lambda: standby.sql1("select pg_last_wal_replay_lsn() >= %s::pg_lsn", (lsn,)),
        60,
        "the drop to be replayed",
    )
    assert standby.sql1("select used_pages from ramtab_page_stats()") == base
    assert "PANIC" not in standby.log_text()


def test_many_clients_split_pages_in_the_middle_of_the_key_range(pg_factory, tmp_path):
    """Wide rows under keys in random order split leaves and inner pages all
    over the tree while other clients race for the same unique keys, move
    rows out and back and count them: a row lost, doubled or written into a
    page that no longer covers its key shows in the totals."""
    # The two tables take about as many pages as the smallest pool has, more
    # when concurrent writers leave their leaves less full: a server of its own
    # with room to spare.
    db = make_ramtab_server(pg_factory, {"ramtab.shared_pool_size": 512})
    for t in ("spread", "moves"):
        db.sql(f"drop foreign table if exists {t}")
    db.sql(
        "create foreign table spread (k int not null, c int not null, pad text) server ramtab "
        "options (indices 'unique (k)')"
    )
    db.sql("create foreign table moves (id bigint not null, k int not null) server ramtab")
    db.sql("drop sequence if exists spreadseq")
    db.sql("drop sequence if exists moveseq")
    db.sql("create sequence spreadseq")
    db.sql("create sequence moveseq")
    keys = 1000
    # Two clients insert each key: the second finds it taken.
    inserter = (
        f"select nextval('spreadseq') % {keys} as i \\gset\n"
        f"\\set k permute(:i, {keys}, 7)\n"
        "do $$ begin insert into spread values (:k, 0, repeat('p', 150 + :k % 90));\n"
        "exception when unique_violation then null; end $$;\n"
    )
    # Repeatable read: both statements read at one snapshot.  Under read
    # committed the insert may log a key that an inserter committed after
    # the update found none, as on a heap table.
    mover = (
        f"\\set k random(0, {keys} - 1)\n"
        "begin isolation level repeatable read;\n"
        "update spread set c = c + 1 where k = :k;\n"
        "insert into moves select nextval('moveseq'), k from spread where k = :k;\n"
        "commit;\n"
    )
    # One statement, one snapshot: every raise and its log row, or neither.
    reader = (
        "select count(*) as n, count(distinct k) as d, coalesce(sum(c), 0) as raised, "
        "(select count(*) from moves) as logged from spread \\gset\n"
        "\\if :n != :d\n"
        "select 'doubled'::int;\n"
        "\\endif\n"
        "\\if :raised != :logged\n"
        "select 'unlogged'::int;\n"
        "\\endif\n"
    )
    try:
        run_pgbench(db, tmp_path, {"inserter": inserter, "mover": mover, "reader": reader}, 8, 4000)
        inserted = db.sql1("select count(*) from spread")
        assert inserted == db.sql1("select count(distinct k) from spread")
        assert db.sql1("select min(k) >= 0 and max(k) < %d from spread" % keys)
        assert db.sql1("select sum(c) from spread") == db.sql1("select count(*) from moves")
        assert db.sql("select k, c from spread where c > 0 order by k") == db.sql(
            "select k, count(*) from moves group by k order by k"
        )
        # Every key looked up on its own finds its row.
        assert (
            db.sql1(
                "select count(*) from generate_series(0, %d) g "
                "where exists (select 1 from spread where k = g)" % (keys - 1)
            )
            == inserted
        )
    finally:
        for t in ("spread", "moves"):
            db.sql(f"drop foreign table {t}")
        db.sql("drop sequence spreadseq")
        db.sql("drop sequence moveseq")
