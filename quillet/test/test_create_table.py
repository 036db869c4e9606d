"""CREATE TABLE of sharded and global tables on three groups: where the
partitions live, where rows land, what is refused, LIKE, subpartitions and
the partition lookup."""

import os
import subprocess
import time

import psycopg
import pytest

from crvtest.quillet_cluster import make_cluster
from crvtest.threads import in_thread
from crvtest.server import PGBIN


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    nodes = make_cluster(pg_module_factory)
    for node in nodes:
        node.sql("insert into quillet.users values ('postgres')")
        node.sql("create role bob login")
        node.sql("grant create on schema public to bob")
    return nodes


def on_each(nodes, query, params=None):
    return [node.sql(query, params) for node in nodes]


def exists_anywhere(nodes, name):
    return [node.sql1("select to_regclass(%s) is not null", (name,)) for node in nodes]


def placement(node, table):
    """Partition number -> group, as the node's catalog records it."""
    rows = node.sql(
        "select regexp_replace(c.relname, '_fdw$', ''), p.rgid from quillet.parts p"
        " join pg_class c on c.oid = p.partrelid where p.rel = %s::regclass",
        (table,),
    )
    return {int(name.rsplit("_", 1)[1]): rgid for name, rgid in rows}


def test_sharded_table_rows_land_on_their_group(nodes):
    n1, n2, n3 = nodes
    n2.sql(
        "create table items (id int primary key, v text not null default 'x')"
        " with (distributed_by = 'id', num_parts = 6)"
    )
    # Every node records the same placement: two partitions per group, in turn.
    assert [placement(n, "items") for n in nodes] == [{i: i % 3 + 1 for i in range(6)}] * 3
    for rgid, node in enumerate(nodes, 1):
        kinds = node.sql(
            "select c.relkind, p.rgid = %s from quillet.parts p"
            " join pg_class c on c.oid = p.partrelid"
            " where p.rel = 'items'::regclass",
            (rgid,),
        )
        assert sorted(kinds) == sorted([("f", False)] * 4 + [("r", True)] * 2)
        assert (
            node.sql1("select nparts from quillet.sharded_tables" " where rel = 'items'::regclass")
            == 6
        )
    n1.sql("insert into items select g, 'v' || g from generate_series(1, 10000) g")
    assert [n.sql1("select count(*) from items") for n in nodes] == [10000] * 3
    # What each group holds in its own partitions, counted there ...
    held = [
        n.sql1(
            "select count(*) from items i join quillet.parts p on p.partrelid = i.tableoid"
            " where p.rgid = %s",
            (rgid,),
        )
        for rgid, n in enumerate(nodes, 1)
    ]
    assert sum(held) == 10000 and min(held) > 2500
    # ... and the same split seen from every node.
    for node in nodes:
        assert node.sql(
            "select p.rgid, count(*) from items i join quillet.parts p"
            " on p.partrelid = i.tableoid group by 1 order by 1"
        ) == [(rgid, count) for rgid, count in enumerate(held, 1)]
    # The key is enforced where the row lives, whichever node writes it.
    with pytest.raises(psycopg.errors.UniqueViolation):
        n3.sql("insert into items values (77, 'again')")
    assert n1.sql1("select v from items where id = 77") == "v77"
    # Lookup: the group and tables that hold a key.
    rgid, lnsp, lrel, rnsp, rrel = n1.sql(
        "select * from quillet.get_partition_for_value(" "'items', 77)"
    )[0]
    assert nodes[rgid - 1].sql1(f"select count(*) from only public.{rrel} where id = 77") == 1
    assert (lnsp, rnsp) == ("public", "public")
    assert lrel == (rrel if rgid == 1 else rrel + "_fdw")


def test_global_table_is_recorded_on_every_group(nodes):
    nodes[2].sql("create table settings_g (k int primary key, v text) with (global)")
    assert (
        on_each(
            nodes,
            "select rgid, relname from quillet.global_tables"
            " where relid = 'settings_g'::regclass",
        )
        == [[(3, "settings_g")]] * 3
    )
    # The option is the library's own, not the table's.
    assert (
        on_each(nodes, "select reloptions from pg_class where relname = 'settings_g'")
        == [[(None,)]] * 3
    )
    nodes[0].sql("create table plain_g (k int) with (global = false)")
    assert exists_anywhere(nodes, "plain_g") == [True, False, False]


def test_other_options_reach_the_partitions(nodes):
    nodes[0].sql(
        "create table filled (id int, v text) with (fillfactor = 70,"
        " distributed_by = 'id', num_parts = 3)"
    )
    for node in nodes:
        assert node.sql1("select reloptions from pg_class where relname = 'filled'") is None
        assert node.sql(
            "select distinct c.reloptions from pg_class c join quillet.parts p"
            " on p.partrelid = c.oid where p.rel = 'filled'::regclass"
            " and c.relkind = 'r'"
        ) == [(["fillfactor=70"],)]


def test_colocated_table_follows_its_partner(nodes):
    nodes[1].sql(
        "create table orders (id int, item int) with (distributed_by = 'id'," " num_parts = 6)"
    )
    nodes[2].sql(
        "create table lines (order_id int, n int) with (distributed_by = 'order_id',"
        " colocate_with = 'orders')"
    )
    for node in nodes:
        assert (
            node.sql1("select nparts from quillet.sharded_tables" " where rel = 'lines'::regclass")
            == 6
        )
        assert placement(node, "lines") == placement(node, "orders")


def test_if_not_exists_skips_an_existing_table(nodes):
    nodes[0].sql("create table twice (id int) with (distributed_by = 'id', num_parts = 3)")
    with nodes[1].connect() as c:
        notices = []
        c.add_notice_handler(lambda d: notices.append(d.message_primary))
        c.execute(
            "create table if not exists twice (id int, other text)"
            " with (distributed_by = 'id', num_parts = 3)"
        )
    assert notices == ['relation "twice" already exists, skipping']
    assert (
        on_each(
            nodes,
            "select count(*) from pg_attribute where attrelid = 'twice'::regclass"
            " and attname = 'other'",
        )
        == [[(0,)]] * 3
    )


@pytest.fixture(scope="module")
def refusal_setup(nodes):
    nodes[0].sql("create table local_ref (id int primary key)")
    for node in nodes:
        node.sql("create domain dom_int as int")
        node.sql("create type pair as (a int, b int)")
    nodes[0].sql("create table shard_ref (id int) with (distributed_by = 'id', num_parts = 3)")
    nodes[0].sql("create table glob_ref (id int primary key) with (global)")
    nodes[0].sql("create table text_keyed (k text) with (distributed_by = 'k', num_parts = 3)")


REFUSED = [
    # (statement, SQLSTATE class, message)
    (
        "create table r (id int) with (distributed_by = 'id', num_parts = 2)",
        psycopg.errors.FeatureNotSupported,
        "num_parts less than number of replication groups",
    ),
    (
        "create table r (id int) with (global, distributed_by = 'id')",
        psycopg.errors.FeatureNotSupported,
        'table "r" cannot be both global and sharded',
    ),
    (
        "create table r (id int[]) with (distributed_by = 'id')",
        psycopg.errors.FeatureNotSupported,
        'array types are not allowed in "distributed_by"',
    ),
    (
        "create table r (id dom_int) with (distributed_by = 'id')",
        psycopg.errors.FeatureNotSupported,
        'non-base types are not allowed in "distributed_by"',
    ),
    (
        "create table r (id pair) with (distributed_by = 'id')",
        psycopg.errors.FeatureNotSupported,
        'non-base types are not allowed in "distributed_by"',
    ),
    (
        "create table r (id int) with (distributed_by = 'nope')",
        psycopg.errors.FeatureNotSupported,
        'should be a list of table column names',
    ),
    (
        "create table r (id int) with (distributed_by = 'id,')",
        psycopg.errors.FeatureNotSupported,
        'should be a list of table column names',
    ),
    (
        "create temp table r (id int) with (distributed_by = 'id')",
        psycopg.errors.FeatureNotSupported,
        "cannot create temporary sharded or global tables",
    ),
    (
        "create unlogged table r (id int) with (global)",
        psycopg.errors.FeatureNotSupported,
        "cannot create unlogged sharded or global tables",
    ),
    (
        "create table r (id int) with (num_parts = 4)",
        psycopg.errors.FeatureNotSupported,
        "cannot create local tables with extended properties",
    ),
    (
        "create table r (id int generated always as identity) with (distributed_by = 'id')",
        psycopg.errors.FeatureNotSupported,
        "identity columns are not supported",
    ),
    (
        "create table r (id int, d int generated always as (id * 2) stored) with (global)",
        psycopg.errors.FeatureNotSupported,
        "generated columns are not supported",
    ),
    (
        "create table r (id int references local_ref) with (global)",
        psycopg.errors.FeatureNotSupported,
        "on global table should reference global table",
    ),
    (
        "create table r (id int references glob_ref on delete set null)"
        " with (distributed_by = 'id')",
        psycopg.errors.FeatureNotSupported,
        "only NO ACTION, RESTRICT and ON DELETE CASCADE",
    ),
    (
        "create table r (id int, foreign key (id) references shard_ref (id))"
        " with (distributed_by = 'id')",
        psycopg.errors.FeatureNotSupported,
        "should reference global or colocated sharded tables",
    ),
    (
        "create table r (id int references shard_ref (id))",
        psycopg.errors.InternalError,
        "references from local to sharded tables are forbidden",
    ),
    (
        "create table r (id int, constraint f foreign key (id) references shard_ref (id))",
        psycopg.errors.InternalError,
        "references from local to sharded tables are forbidden",
    ),
    (
        "create table r with (global) as select 1 as a",
        psycopg.errors.FeatureNotSupported,
        "cannot create global tables with create table as",
    ),
    (
        "create table r with (distributed_by = 'a') as select 1 as a",
        psycopg.errors.FeatureNotSupported,
        "cannot create distributed tables with create table",
    ),
    (
        "create table r with (num_parts = 3) as select 1 as a",
        psycopg.errors.FeatureNotSupported,
        'cannot set "num_parts" property in create table',
    ),
    (
        "create table r (id int, d int) with (distributed_by = 'id', partition_bounds = '{{1,2}}')",
        psycopg.errors.FeatureNotSupported,
        '"partition_bounds" clause without "partition_by"',
    ),
    (
        "create table r (id int, d int) with (distributed_by = 'id', partition_by = 'd',"
        " partition_bounds = '{1,2}')",
        psycopg.errors.ArraySubscriptError,
        'failed to parse property "partition_bounds"',
    ),
    (
        "create table r (id int, d int) with (distributed_by = 'id', partition_by = 'd',"
        " partition_bounds = 'not an array')",
        psycopg.errors.ArraySubscriptError,
        'failed to parse property "partition_bounds"',
    ),
    (
        "create table r (id int, d int) with (distributed_by = 'id', partition_by = 'e')",
        psycopg.errors.FeatureNotSupported,
        '"partition_by" should be a table column name',
    ),
    (
        "create table r (id int) with (distributed_by = 'id', partition_by = 'id')",
        psycopg.errors.FeatureNotSupported,
        'cannot use "partition_by" property for "distributed_by"',
    ),
    (
        "create table r (id int) with (distributed_by = 'id', colocate_with = 'local_ref')",
        psycopg.errors.FeatureNotSupported,
        'relation "local_ref" is not a sharded table',
    ),
    (
        "create table r (id int) with (distributed_by = 'id', colocate_with = 'no_such')",
        psycopg.errors.UndefinedTable,
        'relation "no_such" does not exist',
    ),
    (
        "create table r (id int) with (distributed_by = 'id', colocate_with = 'text_keyed')",
        psycopg.errors.FeatureNotSupported,
        "must be equivalent to the partition key",
    ),
    (
        "create table r (id int) partition by range (id) with (global)",
        psycopg.errors.FeatureNotSupported,
        "cannot use PARTITION BY/OF for global table",
    ),
    (
        "create table r (id int) with (global, colocate_with = 'shard_ref')",
        psycopg.errors.FeatureNotSupported,
        'cannot use "colocate_with" property for global table',
    ),
    (
        "create table r (id int) partition by range (id) with (distributed_by = 'id')",
        psycopg.errors.FeatureNotSupported,
        'cannot use PARTITION BY/OF and "distributed_by"',
    ),
    (
        "create table r (id int) inherits (local_ref) with (global)",
        psycopg.errors.FeatureNotSupported,
        "global and sharded tables cannot inherit",
    ),
    (
        "create table r (id int, p int, foreign key (p) references r (id))"
        " with (distributed_by = 'id')",
        psycopg.errors.FeatureNotSupported,
        'foreign key should start with "distributed_by" columns',
    ),
    (
        "create table r (id int, foreign key (id) references r) with (distributed_by = 'id')",
        psycopg.errors.FeatureNotSupported,
        "cannot get primary key colnames of relation with OID 0",
    ),
    (
        "create table r (id int, p int, foreign key (id, p) references r (id))"
        " with (distributed_by = 'id')",
        psycopg.errors.InvalidForeignKey,
        "number of referencing and referenced columns",
    ),
    (
        "create table shard_ref (id int) with (distributed_by = 'id')",
        psycopg.errors.DuplicateTable,
        'relation "shard_ref" already exists',
    ),
]


@pytest.mark.parametrize("statement, error, message", REFUSED)
def test_refusals(nodes, refusal_setup, statement, error, message):
    with pytest.raises(error, match=message):
        nodes[0].sql(statement)
    assert exists_anywhere(nodes, "r") == [False] * 3


@pytest.mark.parametrize(
    "length, num_parts, refused",
    [
        (57, 10, False),  # l..l_9_fdw: 63 bytes
        (58, 3, True),
        (57, 11, True),  # l..l_10_fdw: 64 bytes
    ],
)
def test_partition_names_are_never_cut_short(nodes, length, num_parts, refused):
    name = "l" * length
    create = f"create table {name} (id int) with (distributed_by = 'id', num_parts = {num_parts})"
    if not refused:
        nodes[1].sql(create)
        assert (
            on_each(nodes, "select count(*) from pg_class where relname like %s", (name + "\\_%",))
            == [[(num_parts,)]] * 3
        )
        nodes[1].sql(f"drop table {name}")
        return
    with pytest.raises(psycopg.errors.NameTooLong, match="would be too long"):
        nodes[1].sql(create)
    assert exists_anywhere(nodes, name) == [False] * 3


def test_refusals_of_the_session(nodes, refusal_setup):
    with nodes[0].connect() as c:
        c.execute("set quillet.sync_schema = off")
        with pytest.raises(
            psycopg.errors.FeatureNotSupported,
            match='cannot create distributed tables when "quillet.sync_schema"',
        ):
            c.execute("create table r (id int) with (distributed_by = 'id')")
    # Not a global user: refused before anything is locked or created.
    with pytest.raises(
        psycopg.errors.FeatureNotSupported,
        match="cannot CREATE global or sharded table by non-global user",
    ) as refused:
        nodes[0].sql("create table r (id int) with (global)", user="bob")
    hint = refused.value.diag.message_hint or ""
    assert "quillet.users" in hint and "quillet.repgroups" in hint, hint
    # A global user who is not a superuser hears so, not of quillet's internals.
    for node in nodes:
        node.sql("insert into quillet.users values ('bob')")
    try:
        for create in (
            "create table r (id int) with (global)",
            "create table r (id int) with (distributed_by = 'id')",
        ):
            with pytest.raises(psycopg.errors.InsufficientPrivilege) as caught:
                nodes[1].sql(create, user="bob")
            assert caught.value.diag.message_primary == (
                "only a superuser can create sharded or global tables"
            )
            assert "quillet" not in str(caught.value)
    finally:
        for node in nodes:
            node.sql("delete from quillet.users where rolname = 'bob'")
    with pytest.raises(
        psycopg.errors.FeatureNotSupported,
        match="operation is not supported for remote manual execution",
    ):
        with nodes[0].connect() as c:
            c.execute("set quillet.manual_execution = on")
            c.execute("create table r (id int) with (global)")
    assert exists_anywhere(nodes, "r") == [False] * 3


def test_like_a_local_table(nodes):
    n1 = nodes[0]
    n1.sql("create table src (id int primary key, a int not null, b text, c numeric(8, 2))")
    n1.sql("create unique index src_ab on src (id, a, b)")
    n1.sql("create index src_b on src (b)")
    with n1.connect() as c:
        warnings = []
        c.add_notice_handler(lambda d: warnings.append((d.severity_nonlocalized, d.message_hint)))
        c.execute(
            "create table copy_s (like src including indexes, extra text storage external)"
            " with (distributed_by = 'id', num_parts = 3, fillfactor = 60)"
        )
    assert warnings == [
        ("WARNING", 'Source table contains index that cannot be created:' ' "src_b".')
    ]
    for node in nodes:
        assert node.sql(
            "select attname, format_type(atttypid, atttypmod), attnotnull, attstorage"
            " from pg_attribute where attrelid = 'copy_s'::regclass and attnum > 0"
            " order by attnum"
        ) == [
            ("id", "integer", True, "p"),
            ("a", "integer", True, "p"),
            ("b", "text", False, "x"),
            ("c", "numeric(8,2)", False, "m"),
            ("extra", "text", False, "e"),
        ]
        # Keys sit on the partitions this group holds.
        keys = node.sql(
            "select c.contype, pg_get_constraintdef(c.oid) from pg_constraint c"
            " join quillet.parts p on p.partrelid = c.conrelid"
            " where p.rel = 'copy_s'::regclass order by 1, 2"
        )
        assert keys == [("p", "PRIMARY KEY (id)"), ("u", "UNIQUE (id, a, b)")]
        assert node.sql(
            "select distinct c.reloptions from pg_class c join quillet.parts p"
            " on p.partrelid = c.oid where p.rel = 'copy_s'::regclass"
            " and c.relkind = 'r'"
        ) == [(["fillfactor=60"],)]


LIKE_REFUSED = [
    (
        "create table lx_src (id int default 1)",
        "(like lx_src)",
        "cannot use DEFAULT, IDENTITY and GENERATED in LIKE clause",
    ),
    (
        "create table lx_src (id int, t text collate \"C\")",
        "(like lx_src)",
        "cannot use DEFAULT, IDENTITY and GENERATED in LIKE clause",
    ),
    (
        "create table lx_src (id int)",
        "(like lx_src including defaults)",
        "feature not yet implemented",
    ),
    (
        "create table lx_src (id int); create unique index on lx_src (id) where id > 0",
        "(like lx_src including indexes)",
        "feature not yet implemented",
    ),
    (
        "create table lx_src (id int); create unique index on lx_src ((id + 1))",
        "(like lx_src including indexes)",
        "feature not yet implemented",
    ),
    # A key without the distribution column cannot hold across partitions.
    (
        "create table lx_src (id int, a int unique)",
        "(like lx_src including indexes)",
        "unique constraint on partitioned table must include all partitioning columns",
    ),
    (
        "create table lx_src (id int, p pair)",
        "(like lx_src)",
        "cannot use table with columns of non-base type",
    ),
    (
        "create table lx_src (id int)",
        "(like lx_src, t text collate \"C\")",
        "cannot use COLLATE in LIKE clause",
    ),
    (
        "create table lx_src (id int)",
        "(like lx_src, t text default 'x')",
        "unsupported constraint type",
    ),
    (
        "create table lx_src (id int)",
        "(like lx_src, check (id > 0))",
        "unsupported constraint type",
    ),
]


@pytest.mark.parametrize("source, body, message", LIKE_REFUSED)
def test_like_refusals(nodes, refusal_setup, source, body, message):
    n1 = nodes[0]
    n1.psql("-c", source)
    try:
        with pytest.raises(psycopg.errors.FeatureNotSupported, match=message):
            n1.sql(f"create table r {body} with (distributed_by = 'id')")
        assert exists_anywhere(nodes, "r") == [False] * 3
    finally:
        n1.sql("drop table lx_src")


def test_like_a_sharded_table_copies_defaults_constraints_storage(nodes):
    nodes[0].sql(
        "create table tmpl (id int, v text default 'none' check (length(v) < 10),"
        " w text storage external) with (distributed_by = 'id', num_parts = 3)"
    )
    nodes[1].sql(
        "create table from_tmpl (like tmpl including all)"
        " with (distributed_by = 'id', num_parts = 3)"
    )
    for node in nodes:
        assert (
            node.sql1(
                "select pg_get_expr(adbin, adrelid) from pg_attrdef"
                " where adrelid = 'from_tmpl'::regclass"
            )
            == "'none'::text"
        )
        assert (
            node.sql1(
                "select pg_get_constraintdef(oid) from pg_constraint"
                " where conrelid = 'from_tmpl'::regclass and contype = 'c'"
            )
            == "CHECK ((length(v) < 10))"
        )
        assert (
            node.sql1(
                "select attstorage from pg_attribute where attname = 'w'"
                " and attrelid = 'from_tmpl'::regclass"
            )
            == "e"
        )
    with pytest.raises(psycopg.errors.CheckViolation):
        nodes[2].sql("insert into from_tmpl values (1, 'much too long')")


def test_subpartitions(nodes):
    n1, n2, n3 = nodes
    n1.sql(
        "create table events (id int, day int) with (distributed_by = 'id', num_parts = 3,"
        " partition_by = 'day', partition_bounds = '{{0,10},{10,20}}')"
    )
    n2.sql("insert into events select g, g % 20 from generate_series(1, 300) g")
    assert [n.sql1("select count(*) from events") for n in nodes] == [300] * 3
    assert (
        on_each(
            nodes,
            "select snum, definition from quillet.subparts"
            " where rel = 'events'::regclass order by 1",
        )
        == [[(0, "for values from (0) to (10)"), (1, "for values from (10) to (20)")]] * 3
    )
    # NULL snum: each group takes its next free number; NULL bounds: the default.
    n3.sql("select quillet.create_subpart('events', null, array[null, null])")
    n3.sql("insert into events values (1000, 55)")
    assert [n.sql1("select count(*) from events where day = 55") for n in nodes] == [1] * 3
    # Partition 1 lives on group 2: elsewhere its subpartitions are foreign tables.
    assert n1.sql1(
        "select ftoptions from pg_foreign_table" " where ftrelid = 'events_1_2_fdw'::regclass"
    ) == ["schema_name=public", "table_name=events_1_2"]
    assert n2.sql1("select relkind from pg_class where relname = 'events_1_2'") == "r"
    with pytest.raises(
        psycopg.errors.InvalidParameterValue, match="NULL partition bounds are not supported"
    ):
        n1.sql("select quillet.create_subpart('events', null, array['1', null])")
    with pytest.raises(psycopg.errors.UndefinedObject, match="subpart 2 of .* already exist"):
        n1.sql("select quillet.create_subpart('events', 2, array['30', '40'])")
    n2.sql("select quillet.detach_subpart('events', 2)")
    assert [n.sql1("select count(*) from events where day = 55") for n in nodes] == [0] * 3
    n2.sql("select quillet.attach_subpart('events', 2, array[null, null])")
    assert [n.sql1("select count(*) from events where day = 55") for n in nodes] == [1] * 3
    n1.sql("select quillet.drop_subpart('events', 2)")
    assert exists_anywhere(nodes, "events_0_2") == [False] * 3
    assert (
        on_each(nodes, "select count(*) from quillet.subparts" " where rel = 'events'::regclass")
        == [[(2,)]] * 3
    )
    with pytest.raises(psycopg.errors.UndefinedObject, match="subpart 2 of .* does not exist"):
        n1.sql("select quillet.drop_subpart('events', 2)")


SUBPART_ERRORS = [
    (
        "select quillet.create_subpart(null, 1, array['1', '2'])",
        psycopg.errors.NullValueNotAllowed,
        "invalid argument 0",
    ),
    (
        "select quillet.create_subpart('events', 1, null)",
        psycopg.errors.InvalidParameterValue,
        "partition_bound must be set",
    ),
    (
        "select quillet.attach_subpart('events', null, array['1', '2'])",
        psycopg.errors.NullValueNotAllowed,
        "invalid argument 1",
    ),
    (
        "select quillet.attach_subpart('events', -1, array['1', '2'])",
        psycopg.errors.InvalidParameterValue,
        "snum is not set",
    ),
    (
        "select quillet.create_subpart('events', 7, array['1', '2', '3'])",
        psycopg.errors.InvalidParameterValue,
        "wrong number of array members",
    ),
    (
        "select quillet.create_subpart('events', 7, array[array['1', '2']])",
        psycopg.errors.InvalidParameterValue,
        "wrong number of array subscripts",
    ),
    (
        "select quillet.create_subpart('items', 7, array['1', '2'])",
        psycopg.errors.ObjectNotInPrerequisiteState,
        "partitions of .* are not partitioned",
    ),
    (
        "select quillet.get_partition_for_value('items', variadic array[1, 2])",
        psycopg.errors.InternalError,
        "passing variadic value argument as array",
    ),
]


@pytest.mark.parametrize("statement, error, message", SUBPART_ERRORS)
def test_subpartition_errors(nodes, statement, error, message):
    with pytest.raises(error, match=message):
        nodes[0].sql(statement)


def test_partition_lookup_of_other_tables(nodes):
    n1 = nodes[0]
    assert n1.sql1("select quillet.get_partition_for_value('local_ref', 1)") is None
    # A NULL key still finds its partition.
    assert n1.sql1("select (quillet.get_partition_for_value('events', null)).rgid") in (1, 2, 3)


def test_subpartition_functions_need_the_owner(nodes):
    nodes[0].sql("grant usage on schema quillet to bob")
    with nodes[0].connect(user="bob", autocommit=False) as c:
        c.execute("set lock_timeout = '5s'")
        with pytest.raises(psycopg.errors.InsufficientPrivilege, match="must be owner"):
            c.execute("select quillet.drop_subpart('events', 0)")


def test_same_name_from_two_nodes_at_once(nodes):
    """Two nodes create the same table at the same time: one wins, the other
    gets a clear error, no group is left waiting or with a stray table."""
    with nodes[0].connect(autocommit=False) as gate:
        # The creators queue at group 1 on the name's cluster lock.
        gate.execute(
            "select quillet.qlet_lock(true, hashtextextended('table public.raced', 0),"
            " false, true)"
        )
        threads = [
            in_thread(
                lambda n=n: n.sql(
                    "create table raced (id int)" " with (distributed_by = 'id', num_parts = 3)"
                )
            )
            for n in nodes[1:]
        ]
        deadline = time.monotonic() + 120
        while (
            nodes[0].sql1(
                "select count(*) from pg_locks where not granted" " and locktype = 'advisory'"
            )
            < 2
        ):
            assert time.monotonic() < deadline
            time.sleep(0.1)
    for t, _ in threads:
        t.join(180)
        assert not t.is_alive()
    errors = [box["error"] for _, box in threads if "error" in box]
    assert len(errors) == 1 and isinstance(errors[0], psycopg.errors.DuplicateTable)
    for node in nodes:
        assert node.sql1("select count(*) from quillet.sharded_tables where relname = 'raced'") == 1
        assert node.sql1("select count(*) from pg_class where relname like 'raced%'") == 4
    assert nodes[0].sql("select * from quillet.dictionary_check()") == []


def test_group_down_leaves_nothing_behind(nodes):
    n1, n2, n3 = nodes
    n3.stop()
    try:
        with pytest.raises(psycopg.Error, match="replication group 3|could not connect"):
            n1.sql("create table lonely (id int) with (distributed_by = 'id', num_parts = 3)")
        assert exists_anywhere(nodes[:2], "lonely") == [False] * 2
    finally:
        n3.start()
    assert n1.sql1("select count(*) from pg_prepared_xacts") == 0
    n1.sql("create table lonely (id int) with (distributed_by = 'id', num_parts = 3)")
    assert exists_anywhere(nodes, "lonely") == [True] * 3


def test_dictionary_check_names_what_differs(nodes):
    n1, n2 = nodes[0], nodes[1]
    n1.sql("create table checked (id int) with (distributed_by = 'id', num_parts = 3)")
    assert n1.sql("select * from quillet.dictionary_check()") == []
    with n2.connect(autocommit=False) as c:
        c.execute(
            "delete from quillet.parts where rel = 'checked'::regclass"
            " and partrelid = (select min(partrelid) from quillet.parts"
            " where rel = 'checked'::regclass)"
        )
        c.execute("delete from quillet.global_tables where relname = 'settings_g'")
        c.commit()
    rows = n1.sql("select * from quillet.dictionary_check() order by 1, 3")
    assert rows == [
        ("public.checked", "partitions of sharded table differ between replication groups", [1, 3]),
        ("public.checked", "partitions of sharded table differ between replication groups", [2]),
        ("public.settings_g", "global table is missing on some replication groups", [2]),
    ]


def test_foreign_keys_are_kept_per_group(nodes, refusal_setup):
    """A sharded table may reference a global table (ON DELETE CASCADE) and
    itself; each group checks the rows of the partitions it holds."""
    n1 = nodes[0]
    n1.sql(
        "create table tree (id int, v int, prev int, kind int"
        " references glob_ref on delete cascade, primary key (id, v),"
        " foreign key (id, prev) references tree (id, v))"
        " with (distributed_by = 'id', num_parts = 3)"
    )
    n1.sql("insert into glob_ref values (1), (2)")  # shipped to every group's copy
    n1.sql("insert into tree select g, 1, null, 1 + g % 2 from generate_series(1, 30) g")
    with pytest.raises(psycopg.errors.ForeignKeyViolation):
        nodes[1].sql("insert into tree select g, 1, null, 3 from generate_series(100, 130) g")
    # The self-reference is checked in the partition the row hashes to.
    nodes[2].sql("insert into tree select g, 2, 1, 1 from generate_series(2, 30, 2) g")
    with pytest.raises(psycopg.errors.ForeignKeyViolation):
        nodes[2].sql("insert into tree values (7, 3, 5, 1)")
    assert n1.sql1("select count(*) from tree") == 45
    # Deleted on one node, the row goes from every copy and each group
    # cascades into the partitions it holds: odd ids go.
    nodes[1].sql("delete from glob_ref where id = 2")
    assert n1.sql1("select count(*) from tree") == 30


def test_concurrent_writers_on_two_nodes_lose_nothing(nodes, tmp_path):
    n1, n2 = nodes[0], nodes[1]
    n1.sql(
        "create table hits (id int primary key, n int not null)"
        " with (distributed_by = 'id', num_parts = 6)"
    )
    n1.sql("insert into hits select g, 0 from generate_series(1, 20) g")
    script = tmp_path / "hit.sql"
    script.write_text("\\set k random(1, 20)\nupdate hits set n = n + 1 where id = :k;\n")
    clients, transactions = 4, 40
    procs = [
        subprocess.Popen(
            [
                os.path.join(PGBIN, "pgbench"),
                "-n",
                "-c",
                str(clients),
                "-t",
                str(transactions),
                "--max-tries",
                "1000",
                "-f",
                str(script),
                "-h",
                n.host,
                "-p",
                str(n.port),
                "-U",
                "postgres",
                "postgres",
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for n in (n1, n2)
    ]
    for proc in procs:
        out, err = proc.communicate(timeout=600)
        assert proc.returncode == 0, out + err
        assert "number of failed transactions: 0 " in out, out
    expected = 2 * clients * transactions
    assert [n.sql1("select sum(n) from hits") for n in nodes] == [expected] * 3


def test_no_foreign_partition_under_a_table_published_through_its_root(nodes):
    n1 = nodes[0]
    n1.sql("create table pubbed (id int) partition by list (id)")
    n1.sql(
        "create table pubbed_mid partition of pubbed for values in (1, 2)" " partition by list (id)"
    )
    n1.sql("create publication pub_root for table pubbed with (publish_via_partition_root)")
    create = (
        "create foreign table pubbed_1 partition of pubbed_mid for values in (1)"
        " server quillet_rg_2"
    )
    with pytest.raises(
        psycopg.errors.InvalidParameterValue,
        match="cannot attach foreign partition to published table",
    ) as refused:
        n1.sql(create)
    assert refused.value.diag.message_hint == 'Table published by "pub_root".'
    n1.sql("alter publication pub_root set (publish_via_partition_root = false)")
    n1.sql(create)
    assert n1.sql1("select to_regclass('pubbed_1') is not null")
