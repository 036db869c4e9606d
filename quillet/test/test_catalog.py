"""The extension catalog: its objects, the getters over it and their caches."""

import psycopg
import pytest

from crvtest.quillet_cluster import quillet_server


# -- the extension script ----------------------------------------------------------

# Columns the library reads by position.
POSITIONS = [
    (
        "sharded_tables",
        [
            (1, "rel", "oid"),
            (2, "nparts", "int4"),
            (3, "colocated_with", "oid"),
            (4, "relname", "name"),
            (5, "nspname", "name"),
        ],
    ),
    ("global_tables", [(1, "relid", "oid"), (3, "relname", "name"), (4, "nspname", "name")]),
    ("parts", [(1, "rel", "oid")]),
    ("subparts", [(1, "rel", "oid"), (2, "snum", "int4"), (3, "definition", "text")]),
    ("repgroups", [(1, "id", "int4"), (2, "srvid", "oid")]),
    ("tablespaces", [(2, "spcname", "name")]),
    ("sequence", [(1, "seqns", "name"), (2, "seqname", "name")]),
    ("users", [(1, "rolname", "name")]),
]


@pytest.mark.parametrize("table, columns", POSITIONS, ids=[p[0] for p in POSITIONS])
def test_catalog_columns_by_position(cnode, table, columns):
    rows = cnode.sql(
        "select attnum, attname, atttypid::regtype::text from pg_attribute"
        " where attrelid = %s::regclass and attnum > 0",
        (f"quillet.{table}",),
    )
    types = {"oid": "oid", "int4": "integer", "name": "name", "text": "text"}
    got = {r[0]: (r[1], r[2]) for r in rows}
    for attnum, name, typ in columns:
        assert got[attnum] == (name, types[typ])


def test_fixed_search_paths_put_temporary_objects_last(cnode):
    # Without pg_temp named last, a session's temporary tables are searched
    # before pg_catalog and could stand in for the catalog inside a function
    # that runs with its owner's rights.
    rows = cnode.sql(
        "select p.oid::regprocedure::text, c from pg_proc p"
        " join pg_depend d on d.classid = 'pg_proc'::regclass and d.objid = p.oid"
        " join pg_extension e on e.oid = d.refobjid and e.extname = 'quillet',"
        " unnest(p.proconfig) c where c like 'search_path=%'"
    )
    assert rows, "the extension fixes no search path"
    bad = [(f, c) for f, c in rows if not c.replace(" ", "").endswith(",pg_temp")]
    assert bad == []


def test_catalog_indexes_and_view(cnode):
    names = {
        r[0]
        for r in cnode.sql(
            "select indexrelid::regclass::text from pg_index"
            " where indrelid::regclass::text like 'quillet.%'"
        )
    }
    assert {
        f"quillet.{n}"
        for n in (
            "repgroups_pkey",
            "sharded_tables_pkey",
            "sharded_tables_colocated_with",
            "global_tables_pkey",
            "parts_pkey",
            "subparts_pkey",
            "tablespaces_spcname",
            "users_pkey",
            "sequence_pkey",
        )
    } <= names
    cols = [
        r[0]
        for r in cnode.sql(
            "select attname from pg_attribute where attrelid ="
            " 'quillet.lock_graph'::regclass order by attnum"
        )
    ]
    assert cols == [
        "wait_rgid",
        "wait_vxid",
        "hold_rgid",
        "hold_vxid",
        "waiter_application_name",
        "holder_application_name",
    ]


def test_lock_graph_shows_a_wait(cnode):
    cnode.sql("create table if not exists lg(x int)")
    with cnode.connect(autocommit=False) as holder, cnode.connect() as waiter:
        holder.execute("set application_name = 'holder'")
        holder.execute("lock table lg")
        waiter.execute("set application_name = 'waiter'")
        waiter.execute("set lock_timeout = '20s'")
        import threading

        t = threading.Thread(target=lambda: waiter.execute("select * from lg"))
        t.start()
        try:
            import time

            deadline = time.time() + 20
            rows = []
            while time.time() < deadline and not rows:
                rows = cnode.sql("select * from quillet.lock_graph")
                time.sleep(0.05)
        finally:
            holder.rollback()
            t.join(30)
    ((wait_rgid, wait_vxid, hold_rgid, hold_vxid, wname, hname),) = rows
    assert (wait_rgid, hold_rgid, wname, hname) == ("1", "1", "waiter", "holder")
    assert wait_vxid.count("/") == 1 and hold_vxid.count("/") == 1


def test_drop_and_create_extension_again(pg_factory):
    node = quillet_server(pg_factory, conf={"quillet.rgid": 1})
    node.sql("create extension quillet cascade")
    node.sql("create extension quillet_probe")
    validator = (
        "select fdwvalidator::regproc::text from pg_foreign_data_wrapper"
        " where fdwname = 'postgres_fdw'"
    )
    assert node.sql1(validator) == "quillet.postgres_fdw_validator"
    with node.connect() as watcher:
        assert watcher.execute("select quillet_probe.is_extension_installed()").fetchone()[0]
        # Dropping another extension leaves the wrapper with quillet's validator.
        node.sql("create extension array_elemtype")
        node.sql("drop extension array_elemtype")
        assert node.sql1(validator) == "quillet.postgres_fdw_validator"
        node.sql("drop extension quillet")
        assert node.sql1(validator) == "postgres_fdw_validator"
        # Another session sees the extension gone, and back again.
        assert (
            watcher.execute("select quillet_probe.is_extension_installed()").fetchone()[0] is False
        )
        node.sql("create extension quillet")
        assert watcher.execute("select quillet_probe.is_extension_installed()").fetchone()[0]
        # The catalog relation ids were dropped with the old schema.
        node.sql("insert into quillet.repgroups values (5, null)")
        assert watcher.execute("select quillet_probe.repgroups()").fetchone()[0] == [5]


# -- extension version ----------------------------------------------------------------


def test_version_check_matches(cnode):
    assert cnode.sql1("select quillet_probe.check_extension_version(false)") is True
    assert cnode.sql1("select extversion from pg_extension where extname = 'quillet'") == "0.2.82"


def test_version_check_without_rgid(qnode):
    # The extension is installed at the library's version, yet without a
    # group the answer comes before pg_extension is read.
    assert qnode.sql1("select quillet_probe.check_extension_version(true)") is False
    with pytest.raises(psycopg.errors.InternalError, match="quillet.rgid is not set"):
        qnode.sql("select quillet_probe.check_extension_version(false)")


def test_version_mismatch(pg_factory):
    node = quillet_server(pg_factory, conf={"quillet.rgid": 1})
    node.sql("create extension quillet cascade")
    node.sql("create extension quillet_probe")
    node.sql("update pg_extension set extversion = '0.2.80' where extname = 'quillet'")
    with node.connect() as c:
        for _ in range(2):
            assert (
                c.execute("select quillet_probe.check_extension_version(true)").fetchone()[0]
                is False
            )
        with pytest.raises(psycopg.errors.UndefinedObject) as err:
            c.execute("select quillet_probe.check_extension_version(false)")
        assert err.value.diag.message_primary == (
            "quillet shared library version 0.2.82 and installed extension version 0.2.80 are "
            "incompatible"
        )
        assert (
            err.value.diag.message_hint
            == "Use ALTER EXTENSION quillet UPDATE to update installed extension."
        )


# -- replication groups -----------------------------------------------------------------


@pytest.fixture
def groups(cnode):
    cnode.sql("delete from quillet.repgroups")
    yield cnode
    cnode.sql("delete from quillet.repgroups")


def test_repgroups_order_and_count(groups):
    assert groups.sql1("select quillet_probe.repgroups()") == []
    groups.sql("insert into quillet.repgroups values (3, 103), (1, null), (2, 102)")
    assert groups.sql1("select quillet_probe.repgroups()") == [1, 2, 3]
    assert groups.sql1("select quillet_probe.repgroups_count()") == 3
    assert groups.sql1("select quillet_probe.rgid_by_server_id(102)") == 2
    assert groups.sql1("select quillet_probe.rgid_by_server_id(999)") == -1


def test_server_of_a_group(groups):
    groups.sql("insert into quillet.repgroups values (7, null), (8, 108)")
    assert groups.sql1("select quillet_probe.server_id_by_rgid(7, true)") == "found 0"
    assert groups.sql1("select quillet_probe.server_id_by_rgid(9, true)") == "missing 0"
    assert groups.sql1("select quillet_probe.server_id_by_rgid(8, false)") == "108"
    for rgid in (7, 9):
        with pytest.raises(
            psycopg.errors.InternalError, match=f"server for replication group id {rgid} not found"
        ):
            groups.sql("select quillet_probe.server_id_by_rgid(%s, false)", (rgid,))
    assert groups.sql1("select quillet_probe.repgroup_exists(7)") is True
    assert groups.sql1("select quillet_probe.repgroup_exists(9)") is False


# -- sharded and global relations ---------------------------------------------------------


@pytest.fixture
def sharded(cnode):
    """Sharded table s1.a with a partition, a subpartition and a sub-subpartition."""
    cnode.psql(
        "-1",
        input="""
        create schema s1;
        create schema s2;
        create table s1.a (k int, v text) partition by hash (k);
        create table s1.a_0 partition of s1.a for values with (modulus 2, remainder 0)
            partition by hash (k);
        create table s1.a_0_0 partition of s1.a_0 for values with (modulus 2, remainder 0)
            partition by hash (k);
        create table s1.a_0_0_0 partition of s1.a_0_0 for values with (modulus 1, remainder 0);
        create table s1.a_1 partition of s1.a for values with (modulus 2, remainder 1);
        create table s1.b (k int) partition by hash (k);
        create table s1.c (k int) partition by hash (k);
        create table s1.d (k int) partition by hash (k);
        create table s2.e (k int) partition by hash (k);
        create table s1.g (k int);
        insert into quillet.sharded_tables values
          ('s1.a'::regclass, 2, null, 'a', 's1'),
          ('s1.b'::regclass, 4, 's1.a'::regclass, 'b', 's1'),
          ('s1.c'::regclass, 4, 's1.a'::regclass, 'c', 's1'),
          ('s1.d'::regclass, 4, 's1.a'::regclass, 'd', 's1'),
          ('s2.e'::regclass, 8, null, 'e', 's2');
        insert into quillet.parts values ('s1.a'::regclass, 's1.a_0'::regclass, 1),
                                         ('s1.a'::regclass, 's1.a_1'::regclass, 2);
        insert into quillet.subparts values ('s1.a'::regclass, 2, 'two'),
                                            ('s1.a'::regclass, 1, 'one');
        insert into quillet.global_tables values ('s1.g'::regclass, 1, 'g', 's1');
    """,
    )
    yield cnode
    cnode.psql(
        input="""
        drop schema s1, s2 cascade;
        delete from quillet.sharded_tables; delete from quillet.parts;
        delete from quillet.subparts; delete from quillet.global_tables;
    """
    )


def oid(node, name):
    return node.sql1("select %s::regclass::oid", (name,))


@pytest.mark.parametrize(
    "rel, classes",
    [
        ("s1.a", ["sharded", "partitioned"]),
        ("s1.a_1", ["sharded_part", "cached_sharded_part", "cached_quillet"]),
        ("s1.a_0", ["sharded_part", "partitioned", "cached_sharded_part", "cached_quillet"]),
        ("s1.a_0_0", ["sharded_part", "partitioned", "cached_sharded_part", "cached_quillet"]),
        # Three levels below the sharded table is no longer one of its parts.
        ("s1.a_0_0_0", []),
        ("s1.g", ["global", "cached_quillet"]),
        ("s1.b", ["sharded", "partitioned"]),
    ],
)
def test_relation_classes(sharded, rel, classes):
    assert sharded.sql1("select quillet_probe.relation_class(%s)", (oid(sharded, rel),)) == classes


def test_relation_class_cache_is_off_without_a_group(qnode):
    # A global table by the catalog, yet outside a group the cache has no
    # entry for it.
    qnode.sql("create table if not exists plain(x int)")
    qnode.sql(
        "insert into quillet.global_tables values ('plain'::regclass, 1, 'plain', 'public')"
        " on conflict do nothing"
    )
    assert qnode.sql1("select quillet_probe.relation_class('plain'::regclass)") == ["global"]


def test_relation_class_cache_follows_relation_changes(sharded):
    with sharded.connect() as c:
        c.execute("create table s1.later (k int)")
        rel = oid(sharded, "s1.later")
        assert c.execute("select quillet_probe.relation_class(%s)", (rel,)).fetchone()[0] == []
        # The catalog row alone does not reach the cache ...
        c.execute("insert into quillet.global_tables values (%s, 1, 'later', 's1')", (rel,))
        assert c.execute("select quillet_probe.relation_class(%s)", (rel,)).fetchone()[0] == [
            "global"
        ]
        # ... a change of the relation does.
        sharded.sql("alter table s1.later add column w int")
        assert c.execute("select quillet_probe.relation_class(%s)", (rel,)).fetchone()[0] == [
            "global",
            "cached_quillet",
        ]


def test_table_lists(sharded):
    a = oid(sharded, "s1.a")
    all_tables = sharded.sql1("select quillet_probe.sharded_tables(null)")
    assert sorted(all_tables) == sorted(
        [f"s1.a/2/0", f"s1.b/4/{a}", f"s1.c/4/{a}", f"s1.d/4/{a}", "s2.e/8/0"]
    )
    assert sorted(sharded.sql1("select quillet_probe.sharded_tables('s2')")) == ["s2.e/8/0"]
    assert sharded.sql1("select quillet_probe.global_tables('s1')") == [
        f"s1.g/{oid(sharded, 's1.g')}"
    ]
    assert sharded.sql1("select quillet_probe.global_tables('s2')") == []
    assert sharded.sql1("select quillet_probe.subparts(%s)", (a,)) == ["1:one", "2:two"]


def test_local_partitions(sharded):
    parts = sharded.sql1("select quillet_probe.local_partitions(%s)", (oid(sharded, "s1.a"),))
    assert sorted(parts) == sorted(
        [
            "s1.a_0/local/top/1",
            "s1.a_1/local/top/2",
            "s1.a_0_0/local/sub/1",
            "s1.a_0_0_0/local/sub/1",
        ]
    )
    assert sharded.sql1("select quillet_probe.local_partitions(%s)", (oid(sharded, "s1.b"),)) == []


def test_colocation(sharded):
    a, b, c, e = (oid(sharded, n) for n in ("s1.a", "s1.b", "s1.c", "s2.e"))
    cases = [
        (a, a, False),
        (b, c, True),
        (c, b, True),
        (a, b, True),
        (b, a, True),
        (a, e, False),
        (0, a, False),
    ]
    for x, y, expected in cases:
        assert (
            sharded.sql1("select quillet_probe.are_rels_colocated(%s, %s)", (x, y)) is expected
        ), (x, y)


def test_drop_sharded_table_repoints_colocated_tables(sharded):
    a, b, c, d = (oid(sharded, n) for n in ("s1.a", "s1.b", "s1.c", "s1.d"))
    sharded.sql("select quillet_probe.drop_sharded_table(%s)", (a,))
    rows = dict(
        sharded.sql(
            "select rel, colocated_with from quillet.sharded_tables" " where rel in (%s, %s, %s)",
            (b, c, d),
        )
    )
    # b came first in index order (equal keys go by row position).
    assert rows == {b: None, c: b, d: b}
    assert sharded.sql1("select count(*) from quillet.parts where rel = %s", (a,)) == 0
    assert sharded.sql1("select count(*) from quillet.subparts where rel = %s", (a,)) == 0
    assert sharded.sql1("select quillet_probe.are_rels_colocated(%s, %s)", (b, d)) is True


def test_drop_global_table_and_tablespace(sharded):
    g = oid(sharded, "s1.g")
    sharded.sql("select quillet_probe.drop_global_table(%s)", (g,))
    assert sharded.sql1("select quillet_probe.relation_class(%s)", (g,)) == []
    sharded.sql("insert into quillet.tablespaces (spcname, location) values ('ts1', '/x/{rgid}')")
    assert sharded.sql1("select quillet_probe.global_names('tablespace', 'ts1')") is True
    sharded.sql("select quillet_probe.drop_global_tablespace('ts1')")
    assert sharded.sql1("select quillet_probe.global_names('tablespace', 'ts1')") is False
    with pytest.raises(psycopg.errors.InternalError, match='Failed "tsname": invalid argument'):
        sharded.sql("select quillet_probe.drop_global_tablespace(null)")


def test_global_names(sharded):
    sharded.psql(
        input="""
        create sequence s1.gs;
        create sequence s1.ls;
        insert into quillet.sequence values ('s1', 'gs', 1, 100, 10, 10);
        insert into quillet.users values ('alice');
    """
    )
    cases = [
        ("user", "alice", True),
        ("user", "bob", False),
        ("user", None, False),
        ("role", "postgres", True),
        ("role", "nobody", False),
        ("schema", "quillet", True),
        ("schema", "Quillet", False),
        ("schema", None, False),
        ("sequence", "s1.gs", True),
        ("sequence", "s1.ls", False),
        ("sequence", "nosuch", False),
    ]
    for kind, name, expected in cases:
        assert (
            sharded.sql1("select quillet_probe.global_names(%s, %s)", (kind, name)) is expected
        ), (kind, name)
    with sharded.connect() as c:
        c.execute("set search_path = s1")
        assert c.execute("select quillet_probe.global_names('sequence', 'gs')").fetchone()[0]
    seqs = sharded.sql1("select quillet_probe.global_sequences(null)")
    assert seqs == [f"s1.gs/{oid(sharded, 's1.gs')}"]
    sharded.psql(input="delete from quillet.sequence; delete from quillet.users;")


def test_table_types(sharded):
    sharded.psql(
        input="""
        create type s1.inner_t as (x int);
        create domain s1.dom as s1.inner_t;
        create type s1.unused as (x int);
        create table s1.h (k int, v s1.dom) partition by hash (k);
        insert into quillet.sharded_tables values ('s1.h'::regclass, 2, null, 'h', 's1');
    """
    )
    for typ, expected in [
        ("s1.dom", True),
        ("s1.inner_t", True),
        ("s1.unused", False),
        ("text", True),
        ("int4", True),
        ("bytea", False),
    ]:
        assert (
            sharded.sql1("select quillet_probe.is_quillet_table_type(%s)", (typ,)) is expected
        ), typ


def test_any_partition(sharded):
    assert sharded.sql1("select quillet_probe.any_partition('s1.a'::regclass)") in (
        oid(sharded, "s1.a_0"),
        oid(sharded, "s1.a_1"),
    )
    assert sharded.sql1("select quillet_probe.any_partition('s1.g'::regclass)") == 0
    # A partitioned table without partitions has no bounds to look at.
    seen = []
    with sharded.connect() as c:
        c.add_notice_handler(lambda d: seen.append(d.message_primary))
        c.execute("create table s1.nothing (k int) partition by hash (k)")
        assert (
            c.execute("select quillet_probe.any_partition('s1.nothing'::regclass)").fetchone()[0]
            == 0
        )
    assert seen == [f"partition bound info is missing for relation {oid(sharded, 's1.nothing')}"]
