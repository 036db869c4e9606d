"""Reads of sharded tables through the transport: postgres_fdw still plans
the scans of foreign partitions, and a WeftScan runs their remote SQL over
weft instead of a libpq connection.  The same queries (filters, joins,
aggregates, ORDER BY/LIMIT, parameters, prepared statements, cursors,
rescans under nested loops) give the same rows over weft as over libpq
(quillet.query_engine_mode = none); EXPLAIN says which transport a scan
used; a read in a transaction that wrote through libpq, or at repeatable
read, stays on libpq and sees what it must; statement_timeout ends a remote
scan; a stopped group gives a clear error."""

import contextlib
import os
import re
import signal
import socket
import threading
import time
from decimal import Decimal

import struct

import psycopg
import pytest

from crvtest.quillet_cluster import (
    everywhere,
    free_weft_port,
    local,
    make_cluster,
    make_global_cluster,
)
from crvtest.sockets import recv_exact
from crvtest.threads import in_thread
from crvtest.weft_handshake import weft_hello
from test_weft_streams import (
    MT_ABORT,
    MT_EOS,
    MT_ERROR,
    MT_TUPLES,
    UUID,
    FakeNode,
    error_body,
    key,
    raw_tuple,
    text_tuple,
    tuples_body,
)


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    nodes = make_global_cluster(
        pg_module_factory, conf={i: {"quillet.cluster_uuid": UUID} for i in (1, 2, 3)}
    )
    for node in nodes:
        node.wport = int(node.sql1("show quillet.weft_use_port"))
    for i, node in enumerate(nodes, 1):
        for j, other in enumerate(nodes, 1):
            if j != i:
                local(node, f"alter server quillet_rg_{j} options (add weft_port '{other.wport}')")
    for node in nodes:
        node.sql("select pg_reload_conf()")
    n1 = nodes[0]
    n1.sql(
        "create table items (id int primary key, grp int not null, name text,"
        " price numeric(10,2), made timestamptz, tags text[], flag bool)"
        " with (distributed_by = 'id', num_parts = 6)"
    )
    n1.sql(
        "create table owners (id int primary key, item int, who text)"
        " with (distributed_by = 'id', num_parts = 3)"
    )
    n1.sql(
        "insert into items select g, g % 7, case when g % 11 = 0 then null else 'n' || g end,"
        " (g * 1.25)::numeric(10,2), timestamptz '2024-01-01 00:00+00' + g * interval '1 hour',"
        " array['t' || (g % 3), 'u' || (g % 5)], g % 2 = 0 from generate_series(1, 3000) g"
    )
    n1.sql(
        "insert into owners select g, g * 3 % 3000 + 1, 'w' || (g % 13)"
        " from generate_series(1, 900) g"
    )
    n1.sql("create table local_keys (k int)")
    n1.sql("insert into local_keys values (5), (17), (2999), (1234), (-1)")
    local(
        n1,
        "create function count_group(g int) returns bigint language plpgsql as"
        " $$ begin return (select count(*) from items where grp = g); end $$",
    )
    for node in nodes:
        node.sql("analyze")
    return nodes


def remote_key(node, start):
    """The first key from start whose row lives on another group than node's."""
    key = start
    while node.sql1(
        "select rgid from quillet.get_partition_for_value('items', %s::int)", (key,)
    ) == int(node.sql1("show quillet.rgid")):
        key += 1
    return key


def rows(node, query, params=None, mode="text", setup=()):
    with node.connect() as conn:
        conn.execute(f"set quillet.query_engine_mode = {mode}")
        for statement in setup:
            conn.execute(statement)
        return conn.execute(query, params).fetchall()


def plan(node, query, params=None, mode="text", setup=()):
    return "\n".join(r[0] for r in rows(node, "explain (verbose) " + query, params, mode, setup))


NO_NESTLOOP_ALTERNATIVES = ("set enable_hashjoin = off", "set enable_mergejoin = off")

QUERIES = [
    # filters
    ("select * from items order by id", None, ()),
    ("select id, name from items where id = 77", None, ()),
    ("select id from items where id between 100 and 140 order by id", None, ()),
    ("select id, grp from items where grp = 3 and price > 1000 order by id", None, ()),
    ("select id from items where name is null order by id", None, ()),
    ("select id from items where name like 'n12%' order by id", None, ()),
    ("select id from items where tags @> array['t1'] and flag order by id limit 30", None, ()),
    (
        "select id, made from items where made >= '2024-02-01' and made < '2024-02-02'"
        " order by id",
        None,
        (),
    ),
    ("select id from items where id in (1, 2, 3, 2999, 5000) order by id", None, ()),
    ("select id from items where price::text like '%.75' order by id desc limit 10", None, ()),
    ("select tableoid::regclass::text, count(*) from items group by 1 order by 1", None, ()),
    ("select ctid is not null, count(*) from items group by 1", None, ()),
    # aggregates
    ("select count(*), sum(price), min(made), max(name) from items", None, ()),
    (
        "select grp, count(*), avg(price)::numeric(12,4) from items group by grp order by grp",
        None,
        (),
    ),
    ("select grp, count(*) from items group by grp having count(*) > 428 order by grp", None, ()),
    ("select count(distinct grp) from items", None, ()),
    (
        "select flag, array_agg(id order by id) from items where id < 20 group by flag"
        " order by flag",
        None,
        (),
    ),
    ("select string_agg(name, ',' order by id) from items where id < 15", None, ()),
    # ORDER BY / LIMIT
    ("select id from items order by price desc, id limit 5", None, ()),
    ("select id, name from items order by name nulls first, id limit 12", None, ()),
    ("select id from items order by id offset 2990", None, ()),
    ("select * from items where grp = 1 order by made desc limit 3", None, ()),
    # joins
    (
        "select o.id, i.name from owners o join items i on i.id = o.item where o.id < 40"
        " order by o.id",
        None,
        (),
    ),
    (
        "select i.grp, count(o.id) from items i left join owners o on o.item = i.id"
        " group by i.grp order by i.grp",
        None,
        (),
    ),
    ("select k, i.name from local_keys l left join items i on i.id = l.k order by k", None, ()),
    (
        "select k, i.name from local_keys l join items i on i.id = l.k order by k",
        None,
        NO_NESTLOOP_ALTERNATIVES,
    ),
    (
        "select k, x.id from local_keys l, lateral (select id from items where grp = l.k % 7"
        " order by id limit 2) x order by k, x.id",
        None,
        (),
    ),
    ("select count(*) from items a join items b on a.id = b.id + 1", None, ()),
    (
        "select o.who, sum(i.price) from owners o join items i on i.id = o.item"
        " group by o.who order by o.who",
        None,
        (),
    ),
    (
        "select id from items i where exists (select 1 from owners o where o.item = i.id"
        " and o.who = 'w3') order by id",
        None,
        (),
    ),
    ("select id from items where id = (select max(item) from owners)", None, ()),
    (
        "select id from items where id in (select item from owners where id < 10) order by id",
        None,
        (),
    ),
    # parameters
    (
        "select id, name, price from items where id = any(%s) order by id",
        ([42, 43, 44, 45, 46],),
        (),
    ),
    ("select id from items where grp = %s and price < %s order by id", (4, 300), ()),
    ("select id from items where name = %s", ("n300",), ()),
    ("select id from items where made > %s order by id limit 4", ("2024-04-01 10:00+00",), ()),
    ("select count(*) from items where tags && %s", (["u4", "t0"],), ()),
    ("select count(*) from items where name is not distinct from %s", (None,), ()),
    ("select id from items where flag = %s and id < %s order by id", (True, 30), ()),
    # a PL/pgSQL function's generic plan, and a rescan per row calling it
    ("select count_group(3)", None, ("set plan_cache_mode = force_generic_plan",)),
    ("select k, count_group(k) from local_keys order by k", None, ()),
    # set operations and subqueries
    (
        "select id from items where id < 5 union all select id from items where id > 2996"
        " order by 1",
        None,
        (),
    ),
    ("select grp from items except select grp from items where grp > 4 order by 1", None, ()),
    (
        "with t as (select grp, max(price) m from items group by grp) select * from t"
        " order by grp",
        None,
        (),
    ),
    (
        "select (select count(*) from items where grp = g.g) from generate_series(0, 7) g(g)"
        " order by g",
        None,
        (),
    ),
]


@pytest.mark.parametrize(
    "query, params, setup", QUERIES, ids=[f"q{i:02d}" for i in range(len(QUERIES))]
)
def test_query_gives_same_rows_over_weft_and_libpq(nodes, query, params, setup):
    n1 = nodes[0]
    over_libpq = rows(n1, query, params, "none", setup)
    if "count_group" not in query:  # (the function's scans are not in the plan)
        assert "Transport: weft" in plan(n1, query, params, "text", setup)
    assert rows(n1, query, params, "text", setup) == over_libpq


def test_many_clients_each_get_their_own_rows(nodes):
    """Clients of every node look up keys at once over weft; each answer must
    be the row asked for, every time (streams of backends are not crossed)."""
    errors = []

    def client(node, seed):
        try:
            with node.connect() as conn:
                conn.execute("set quillet.query_engine_mode = text")
                for round_ in range(60):
                    key = (seed * 7919 + round_ * 104729) % 3000 + 1
                    got = conn.execute(
                        "select id, grp, price from items where id = %s", (key,)
                    ).fetchall()
                    want = [(key, key % 7, Decimal(key * 125) / 100)]
                    if got != want:
                        errors.append((key, got))
                total = conn.execute("select count(*), sum(id) from items").fetchone()
                if total != (3000, 3000 * 3001 // 2):
                    errors.append(("total", total))
        except Exception as e:  # noqa: BLE001 (reported below)
            errors.append(("error", repr(e)))

    threads = [threading.Thread(target=client, args=(nodes[i % 3], i)) for i in range(24)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_a_large_value_comes_back_whole(nodes):
    n1 = nodes[0]
    key = remote_key(n1, 7001)
    n1.sql(
        "insert into items (id, grp, name) values (%s, 0,"
        " (select string_agg(md5(g::text), '') from generate_series(1, 100000) g))",
        (key,),
    )
    try:
        # The value itself travels (a length or md5 would be computed there).
        query = f"select name from items where id = {key}"
        assert "Transport: weft" in plan(n1, query)
        got = rows(n1, query)
        assert len(got[0][0]) == 3200000 and got == rows(n1, query, mode="none")
    finally:
        n1.sql("delete from items where id = %s", (key,))


def test_jit_compiled_plans_read_rows_without_unread_not_null_columns(nodes):
    """Rows come with NULL in the columns the remote SQL does not read (grp is
    NOT NULL); JIT-compiled deforming must not take them as present."""
    jit = ("set jit = on", "set jit_above_cost = 0", "set jit_tuple_deforming = on")
    query = "select id, name from items where id < 40 and random() >= 0" " order by id"
    assert "Transport: weft" in plan(n1 := nodes[0], query, setup=jit)
    assert rows(n1, query, setup=jit) == rows(n1, query, mode="none", setup=jit)


def test_explain_names_the_transport_of_each_scan(nodes):
    n1 = nodes[0]
    weft = plan(n1, "select * from items where grp = 1")
    # Six partitions, two of them local.
    assert weft.count("Custom Scan (WeftScan) on public.items_") == 4
    assert weft.count("Transport: weft") == 4 and weft.count("Remote SQL: SELECT") == 4
    libpq = plan(n1, "select * from items where grp = 1", mode="none")
    assert libpq.count("Transport: libpq (quillet.query_engine_mode is none)") == 4
    # A pushed-down join keeps postgres_fdw's relations line.
    joined = plan(n1, "select * from owners o join items i on i.id = o.item where o.id = 1")
    assert "Transport:" in joined
    # Locking reads keep postgres_fdw's own scan.
    locked = plan(n1, "select * from items where grp = 1 for update")
    assert "WeftScan" not in locked and "Foreign Scan" in locked
    # With no weft_port the server's scans stay postgres_fdw's.
    local(n1, "alter server quillet_rg_2 options (drop weft_port)")
    try:
        text = plan(n1, "select * from items")
        assert text.count("Foreign Scan on public.items_") == 2
        assert text.count("WeftScan") == 2
    finally:
        local(n1, f"alter server quillet_rg_2 options (add weft_port '{nodes[1].wport}')")


def test_huge_fetch_size_reads_in_bounded_batches(nodes):
    n1 = nodes[0]
    partition = partition_on(n1, 2)
    local(n1, f"alter foreign table {partition} options (add fetch_size '2147483647')")
    try:
        query = f"select id, name from {partition} order by id"
        assert rows(n1, query) == rows(n1, query, mode="none")
    finally:
        local(n1, f"alter foreign table {partition} options (drop fetch_size)")


def test_a_user_without_a_mapping_is_refused_as_over_libpq(nodes):
    n1 = nodes[0]
    n1.sql("grant select on items to bob")
    for mode in ("text", "none"):
        with n1.connect(user="bob") as conn:
            conn.execute(f"set quillet.query_engine_mode = {mode}")
            with pytest.raises(
                psycopg.errors.UndefinedObject, match='user mapping not found for user "bob"'
            ):
                conn.execute("select count(*) from items")


def test_a_mapping_to_another_role_is_checked_as_over_libpq(nodes):
    """A plain role whose mapping names another remote role must prove it
    with the mapping's password, as libpq makes it.  Even with a superuser's
    password_required 'false' the transport never acts as that role: the
    role may change its own mapping's user option, and over libpq the remote
    node's authentication still decides."""
    n1 = nodes[0]
    partition = partition_on(n1, 2)
    local(
        n1,
        "create role eve login",
        f"grant select on {partition} to eve",
        "create user mapping for eve server quillet_rg_2 options (user 'postgres')",
    )
    try:
        for mode in ("text", "none"):
            with n1.connect(user="eve") as conn:
                conn.execute(f"set quillet.query_engine_mode = {mode}")
                with pytest.raises(
                    psycopg.errors.ProhibitedSqlStatementAttempted,
                    match="password or GSSAPI delegated credentials required",
                ):
                    conn.execute(f"select count(*) from {partition}")
        local(
            n1,
            "alter user mapping for eve server quillet_rg_2"
            " options (add password_required 'false')",
        )
        with n1.connect(user="eve") as conn:
            conn.execute("set quillet.query_engine_mode = text")
            shown = "\n".join(r[0] for r in conn.execute(f"explain select * from {partition}"))
            assert "Transport: libpq (user mapping names another remote role)" in shown, shown
            # Nor can the role point its own mapping at another remote role.
            local(n1, "grant usage on foreign server quillet_rg_2 to eve")
            with pytest.raises(
                psycopg.errors.InsufficientPrivilege,
                match="password_required=false is superuser-only",
            ):
                conn.execute(
                    "alter user mapping for eve server quillet_rg_2" " options (set user 'eve')"
                )
    finally:
        local(
            n1,
            "drop user mapping for eve server quillet_rg_2",
            "drop owned by eve",
            "drop role eve",
        )


def remote_table(node, partition):
    """The name the foreign partition has on its group."""
    return node.sql1(
        "select coalesce(max(option_value) filter (where option_name = 'table_name'),"
        " %s) from pg_foreign_table, pg_options_to_table(ftoptions)"
        " where ftrelid = %s::regclass",
        (partition, partition),
    )


def test_a_plain_roles_mapping_without_a_password_is_refused_as_over_libpq(nodes):
    """postgres_fdw's rule for plain roles holds over weft too: a mapping
    without a password (even to the role's own name) is refused; the
    transport checks no password, so it serves a plain role only where a
    superuser set password_required 'false'."""
    n1 = nodes[0]
    partition = partition_on(n1, 2)
    everywhere(nodes, "create role dave login")
    local(
        n1,
        f"grant select on {partition} to dave",
        "create user mapping for dave server quillet_rg_2",
    )
    local(nodes[1], f"grant select on {remote_table(n1, partition)} to dave")
    try:
        for mode in ("text", "none"):
            with n1.connect(user="dave") as conn:
                conn.execute(f"set quillet.query_engine_mode = {mode}")
                with pytest.raises(
                    psycopg.errors.ProhibitedSqlStatementAttempted,
                    match="password or GSSAPI delegated credentials required",
                ):
                    conn.execute(f"select count(*) from {partition}")
        local(
            n1,
            "alter user mapping for dave server quillet_rg_2"
            " options (add password 'not-checked-by-weft')",
        )
        with n1.connect(user="dave") as conn:
            conn.execute("set quillet.query_engine_mode = text")
            shown = "\n".join(r[0] for r in conn.execute(f"explain select * from {partition}"))
            assert "Transport: libpq (user mapping requires a password)" in shown
    finally:
        local(n1, "drop user mapping for dave server quillet_rg_2")
        everywhere(nodes, "drop owned by dave", "drop role dave")


def test_a_server_of_another_database_is_read_from_that_database(nodes):
    """Workers run in quillet.database only: a server naming another
    database keeps its scans on libpq, which reads that database."""
    n1, n2 = nodes[0], nodes[1]
    partition = partition_on(n1, 2)
    n2.sql("drop database if exists other_db")
    n2.sql("create database other_db")
    remote = remote_table(n1, partition)
    n2.sql(
        f"create table public.{remote} (id int, grp int, name text, price numeric(10,2),"
        " made timestamptz, tags text[], flag bool)",
        dbname="other_db",
    )
    n2.sql(
        f"insert into public.{remote} values (-1, 0, 'from other_db', 1, now(), null, true)",
        dbname="other_db",
    )
    local(n1, "alter server quillet_rg_2 options (set dbname 'other_db')")
    try:
        query = f"select id, name from {partition} order by id"
        assert rows(n1, query, mode="none") == [(-1, "from other_db")]
        assert "Transport: libpq (server's database is not quillet.database)" in plan(n1, query)
        assert rows(n1, query) == [(-1, "from other_db")]
    finally:
        local(n1, "alter server quillet_rg_2 options (set dbname 'postgres')")
        n2.sql("drop database other_db with (force)")


def test_repeated_scans_reuse_the_plan_and_a_changed_table_is_planned_again(nodes):
    n1, n2 = nodes[0], nodes[1]
    partition = partition_on(n1, 2)
    there = remote_table(n1, partition)
    local(n2, "alter system set quillet.plan_cache_mem = '1MB'")
    n2.sql("select pg_reload_conf()")
    query = f"select id, name from {partition} where id = any(%s) order by id"
    keys = n1.sql1(f"select array_agg(id) from (select id from {partition} order by id limit 2)")
    before = rows(n1, query, (keys,), mode="none")

    def plans_of_the_scan():
        return n1.sql1(
            "select coalesce(sum(custom_plans + generic_plans), 0)"
            " from quillet.mp_plan_cache() where query like %s",
            (f"%{there} %",),
        )

    try:
        assert "Transport: weft" in plan(n1, query, (keys,))
        # (one after the other: the worker freed last serves, and lists)
        for _ in range(3):
            assert rows(n1, query, (keys,)) == before
        assert plans_of_the_scan() >= 3
        for change, want in [
            (
                f"alter table {there} rename to {there}_kept;"
                f" create table {there} (name text, id int);"
                f" insert into {there} values ('new', {keys[0]})",
                [(keys[0], "new")],
            ),
            (
                f"alter table {there} rename column name to name_before;"
                f" alter table {there} add column name text default 'altered'",
                [(keys[0], "altered")],
            ),
            (
                f"drop table {there};"
                f" create table {there} (id int, name varchar(2), extra int);"
                f" insert into {there} values ({keys[0]}, 'ab', 1)",
                [(keys[0], "ab")],
            ),
            (
                f"drop table {there};"
                f" create table {there} (extra text, name text, id int);"
                f" insert into {there} values ('x', 'again', {keys[0]})",
                [(keys[0], "again")],
            ),
        ]:
            local(n2, *change.split(";"))
            # As over libpq, never an answer of the plan made before.
            assert rows(n1, query, (keys,), mode="none") == want
            assert rows(n1, query, (keys,)) == want, change
    finally:
        if n2.sql1(f"select to_regclass('{there}_kept') is not null"):
            local(n2, f"drop table {there}", f"alter table {there}_kept rename to {there}")
        local(n2, "alter system reset quillet.plan_cache_mem")
        n2.sql("select pg_reload_conf()")


def test_object_identifier_columns_and_parameters_read_as_over_libpq(nodes):
    """regclass, regtype, regprocedure, regrole and aclitem values are object
    ids of the node that holds them: their names must come back as libpq
    gives them, in columns and as parameters."""
    n1, n2 = nodes[0], nodes[1]
    # Objects of the same names get other ids on each node.
    local(
        n2,
        "create table oid_shift_1 ()",
        "create table oid_shift_2 ()",
        "create role oid_shift_role",
    )
    everywhere(
        nodes,
        "create table odd (x int)",
        "create role oddrole",
        "create function oddfn(int) returns int language sql as 'select $1'",
    )
    n1.sql(
        "create table oids (id int primary key, c regclass, t regtype, p regprocedure,"
        " r regrole, a aclitem[], ca regclass[]) with (distributed_by = 'id', num_parts = 3)"
    )
    n1.sql(
        "insert into oids select g, 'odd', 'odd', 'oddfn(int)', 'oddrole',"
        " array['oddrole=r/postgres']::aclitem[], array['odd']::regclass[]"
        " from generate_series(1, 30) g"
    )
    grouped = "select c, t, p, r, a, ca, count(*) from oids group by 1, 2, 3, 4, 5, 6"
    expected = rows(n1, grouped, mode="none")
    assert len(expected) == 1 and expected[0][-1] == 30
    assert rows(n1, grouped) == expected
    for column in ("c", "t", "p", "r", "a", "ca"):
        assert "Transport: libpq (column of type" in plan(n1, f"select {column} from oids")
    # Parameters of those types, sent in binary, are ids as well.
    for kind, value in [("regclass", "odd"), ("regrole", "oddrole"), ("regclass[]", "{odd}")]:
        column = "ca" if kind.endswith("[]") else ("c" if kind == "regclass" else "r")
        setup = (
            "set plan_cache_mode = force_generic_plan",
            f"prepare by_oid({kind}) as select count(*) from oids where {column} = $1",
        )
        assert rows(n1, f"execute by_oid('{value}')", mode="none", setup=setup) == [(30,)]
        assert rows(n1, f"execute by_oid('{value}')", setup=setup) == [(30,)]
        assert f"libpq (parameter of type {kind})" in plan(
            n1, f"execute by_oid('{value}')", setup=setup
        )


def say_hello(node, payload):
    """Sends a hello to node's router; True when it is answered."""
    with socket.create_connection(("127.0.0.1", node.wport), timeout=30) as s:
        s.sendall(payload)
        return len(recv_exact(s, 80)) == 80


def test_a_plain_role_cannot_learn_the_identity_to_pose_as_a_node(nodes):
    # The attack: a plain role read the identity with SHOW and said hello to
    # node 1 as node 2's router, then ran SQL there as any role.
    n1 = nodes[0]
    with n1.connect(user="bob") as conn:
        for query in (
            "show quillet.cluster_uuid",
            "select current_setting('quillet.cluster_uuid')",
            "select * from pg_file_settings",
        ):
            with pytest.raises(psycopg.errors.InsufficientPrivilege):
                conn.execute(query)
        assert (
            conn.execute(
                "select count(*) from pg_settings" " where name = 'quillet.cluster_uuid'"
            ).fetchone()[0]
            == 0
        )


def cleartext_hello(origin_port, target_port, identity):
    """The hello as it was when the identity travelled in clear."""
    return (
        struct.pack("<IIHHII", 0xBADC0DED, 80, 0, 0x20, 0, 0)
        + bytes([127, 0, 0, 1]) * 2
        + struct.pack("<HHQI", origin_port, target_port, 0x55AA, 17000501)
        + identity.encode()
    )


# Posing as node 2 at node 1's router: each is refused for its reason.
ROGUE_NODES = [
    (
        "wrong-secret",
        lambda n1, n2: weft_hello("0" * 36, n2.wport, n1.wport),
        r"remote cluster UUID does not match local one",
    ),
    (
        "secret-in-clear",
        lambda n1, n2: cleartext_hello(n2.wport, n1.wport, UUID),
        r"remote cluster UUID does not match local one",
    ),
    (
        "right-secret-wrong-port",
        lambda n1, n2: weft_hello(UUID, n2.wport ^ 0x100, n1.wport),
        r"which is not the transport address of a replication group's server",
    ),
    (
        "right-secret-stale",
        lambda n1, n2: weft_hello(
            UUID, n2.wport, n1.wport, stamp_us=time.time_ns() // 1000 - 3_600_000_000
        ),
        r"more than 60 s: check the nodes' clocks",
    ),
]


@pytest.mark.parametrize(
    "payload, log", [r[1:] for r in ROGUE_NODES], ids=[r[0] for r in ROGUE_NODES]
)
def test_rogue_nodes_are_refused_by_a_real_node(nodes, payload, log):
    n1, n2 = nodes[0], nodes[1]
    mark = n1.log_size()
    assert not say_hello(n1, payload(n1, n2))
    n1.wait_for_log(log, start=mark)
    # The real link goes on.
    assert rows(n1, f"select count(*) from {partition_on(n1, 2)}")[0][0] > 0


def test_the_first_read_of_new_groups_does_not_wait_for_a_reload(pg_module_factory):
    """Routers keep a list of the catalog's nodes; a node whose link comes
    before its router read the new catalog is taken once the list is read
    again, instead of failing the first query."""
    pair = make_cluster(
        pg_module_factory, 2, conf={i: {"quillet.cluster_uuid": UUID} for i in (1, 2)}
    )
    ports = [int(n.sql1("show quillet.weft_use_port")) for n in pair]
    for i, node in enumerate(pair):
        j = 1 - i
        local(node, f"alter server quillet_rg_{j + 1} options (add weft_port '{ports[j]}')")
    a, b = pair
    a.sql("insert into quillet.users values ('postgres')")
    b.sql("insert into quillet.users values ('postgres')")
    a.sql("create table fresh (id int primary key) with (distributed_by = 'id', num_parts = 2)")
    a.sql("insert into fresh select generate_series(1, 100)")
    with a.connect() as conn:
        shown = "\n".join(r[0] for r in conn.execute("explain select count(*) from fresh"))
        assert "Transport: weft" in shown
        assert conn.execute("select count(*) from fresh").fetchone()[0] == 100


def test_analyze_shows_the_transport_that_ran(nodes):
    text = "\n".join(
        r[0]
        for r in rows(
            nodes[0],
            "explain (analyze, costs off, timing off, summary off)"
            " select count(*) from items where grp = 2",
        )
    )
    assert text.count("Transport: weft") == 4


def test_generic_plan_of_a_prepared_statement_follows_the_setting(nodes):
    with nodes[0].connect() as conn:
        conn.execute("set plan_cache_mode = force_generic_plan")
        conn.execute(
            "prepare by_group(int, int) as select id from items"
            " where grp = $1 and id < $2 order by id"
        )
        expected = [(i,) for i in range(1, 200) if i % 7 == 3]
        for mode in ("text", "none", "text"):
            conn.execute(f"set quillet.query_engine_mode = {mode}")
            assert conn.execute("execute by_group(3, 200)").fetchall() == expected
            shown = "\n".join(
                r[0] for r in conn.execute("explain (verbose) execute by_group(3, 200)")
            )
            assert "$1" in shown  # the generic plan, parameters sent at run time
            assert ("Transport: weft" in shown) == (mode == "text")


def test_cursor_reads_in_pieces_and_is_closed_early(nodes):
    with nodes[0].connect(autocommit=False) as conn:
        conn.execute("declare c cursor for select id from items where id % 100 = 0" " order by id")
        got = []
        for _ in range(4):
            got += [r[0] for r in conn.execute("fetch 7 from c")]
        assert got == list(range(100, 2900, 100))[:28]
        conn.execute("declare d no scroll cursor for select id from items")
        assert len(conn.execute("fetch 10 from d").fetchall()) == 10
        conn.execute("close d")  # the remote reads end here
        assert conn.execute("select count(*) from items").fetchone()[0] == 3000
        conn.commit()


def test_read_after_write_in_one_transaction_sees_the_write(nodes):
    n1 = nodes[0]
    key = remote_key(n1, 5001)
    with n1.connect(autocommit=False) as conn:
        assert "Transport: weft" in "\n".join(
            r[0] for r in conn.execute("explain select * from items")
        )
        conn.execute("insert into items values (%s, 1, 'fresh', 1, now(), null, true)", (key,))
        assert conn.execute("select name from items where id = %s", (key,)).fetchone() == ("fresh",)
        assert conn.execute("select count(*) from items").fetchone()[0] == 3001
        shown = "\n".join(r[0] for r in conn.execute("explain select * from items"))
        assert "Transport: libpq (transaction already wrote)" in shown
        conn.rollback()
        # A new transaction reads over weft again, without the rolled back row.
        shown = "\n".join(r[0] for r in conn.execute("explain select * from items"))
        assert "Transport: weft" in shown and "libpq" not in shown
        assert conn.execute("select count(*) from items").fetchone()[0] == 3000
        conn.rollback()


@pytest.mark.parametrize(
    "write",
    [
        "update items set name = 'changed' where id = {old}",
        "delete from items where id = {old}",
        "copy items from program 'echo {new},1,fresh,1,2024-01-01,,t' with (format csv)",
    ],
    ids=["update", "delete", "copy"],
)
def test_every_kind_of_write_keeps_later_reads_on_libpq(nodes, write):
    n1 = nodes[0]
    old, new = remote_key(n1, 6), remote_key(n1, 5002)
    query = (
        f"select count(*), string_agg(name, ',' order by id) from items where id in ({old}, {new})"
    )
    with n1.connect(autocommit=False) as conn:
        conn.execute("set quillet.query_engine_mode = none")
        before = conn.execute(query).fetchone()
        conn.execute("set quillet.query_engine_mode = text")
        conn.execute(write.format(old=old, new=new))
        shown = "\n".join(r[0] for r in conn.execute("explain " + query))
        assert "Transport: libpq (transaction already wrote)" in shown
        after = conn.execute(query).fetchone()
        assert after != before
        conn.rollback()


def test_schema_changes_keep_later_reads_on_libpq(nodes):
    with nodes[0].connect(autocommit=False) as conn:
        conn.execute("create index items_grp_idx on items (grp)")
        shown = "\n".join(r[0] for r in conn.execute("explain select * from items"))
        assert "Transport: libpq (transaction already wrote)" in shown
        assert conn.execute("select count(*) from items").fetchone()[0] == 3000
        conn.rollback()


def test_repeatable_read_keeps_one_remote_snapshot(nodes):
    n1, n2 = nodes[0], nodes[1]
    with n1.connect(autocommit=False) as conn:
        conn.execute("set transaction isolation level repeatable read")
        shown = "\n".join(r[0] for r in conn.execute("explain select * from items"))
        assert "Transport: libpq (repeatable read or serializable transaction)" in shown
        first = conn.execute("select count(*) from items").fetchone()[0]
        key = remote_key(n1, 5003)
        n2.sql("insert into items values (%s, 1, 'other', 1, now(), null, true)", (key,))
        try:
            assert conn.execute("select count(*) from items").fetchone()[0] == first
        finally:
            conn.rollback()
            n2.sql("delete from items where id = %s", (key,))


def test_user_types_stay_on_libpq(nodes):
    n1 = nodes[0]
    everywhere(nodes, "create type mood as enum ('low', 'high')")
    n1.sql(
        "create table moods (id int primary key, m mood) with (distributed_by = 'id',"
        " num_parts = 3)"
    )
    n1.sql(
        "insert into moods select g, case when g % 2 = 0 then 'high' else 'low' end::mood"
        " from generate_series(1, 30) g"
    )
    shown = plan(n1, "select * from moods")
    assert "Transport: libpq (column of type mood)" in shown
    assert rows(n1, "select m, count(*) from moods group by m order by m") == [
        ("low", 15),
        ("high", 15),
    ]


def test_a_remote_column_of_another_type_reads_as_over_libpq(nodes):
    # Group 2's partitions drift from the table (altered on that node only).
    # Where libpq reads the other type through the local type's input, the
    # transport's worker refuses it before any row and the scan goes to
    # libpq, said in EXPLAIN ANALYZE; where libpq refuses, both refuse.
    n1, n2 = nodes[0], nodes[1]
    n1.sql(
        "create table retyped (id int primary key, v int, w varchar(10), x int)"
        " with (distributed_by = 'id', num_parts = 3)"
    )
    n1.sql("insert into retyped select g, g * 10, 'w' || g, g from generate_series(1, 30) g")
    for part in n2.sql(
        "select c.relname from quillet.parts p join pg_class c"
        " on c.oid = p.partrelid where p.rel = 'retyped'::regclass"
        " and p.rgid = 2"
    ):
        local(
            n2,
            f"alter table retyped detach partition {part[0]}",
            f"alter table {part[0]} alter column v type bigint, alter column w type text,"
            " alter column x type text using 'x' || x",
        )
    expected = [(g, g * 10, f"w{g}") for g in range(1, 31)]
    for query, result in [
        ("select id, v, w from retyped order by id", expected),
        ("select id, w from retyped order by id", [(i, w) for i, _, w in expected]),
        ("select id, v from retyped order by id", [(i, v) for i, v, _ in expected]),
        ("select sum(v) from retyped", [(sum(v for _, v, _ in expected),)]),
    ]:
        assert rows(n1, query, mode="none") == result, query
        assert rows(n1, query) == result, query
    shown = "\n".join(
        r[0] for r in rows(n1, "explain (analyze, costs off) select id, v from retyped order by id")
    )
    assert (
        "Transport: libpq (remote column 2 has type bigint where integer is expected)" in shown
    ), shown
    for mode in ("none", "text"):
        with pytest.raises(psycopg.errors.InvalidTextRepresentation, match="type integer"):
            rows(n1, "select id, x from retyped order by id", mode=mode)


@pytest.mark.parametrize(
    "name, code, message, error",
    [
        (
            "forged_type",
            "42804",
            "remote column 2 has type bigint where integer is expected",
            psycopg.errors.DatatypeMismatch,
        ),
        (
            "forged_workers",
            "53400",
            "no available workers",
            psycopg.errors.ConfigurationLimitExceeded,
        ),
    ],
)
def test_a_user_error_that_reads_like_a_refusal_is_raised(nodes, name, code, message, error):
    # A function on the serving node raises a refusal's code and text before
    # any row, and only in the transport's worker: the read must fail with
    # it, not go quietly to libpq, where the function lets the rows through.
    n1, n2 = nodes[0], nodes[1]
    n1.sql(
        f"create table {name} (id int primary key, v int)"
        " with (distributed_by = 'id', num_parts = 3)"
    )
    n1.sql(f"insert into {name} select g, g from generate_series(1, 30) g")
    local(
        n2,
        f"create function {name}_raise() returns bool language plpgsql as $$ begin"
        " if (select backend_type from pg_stat_activity where pid = pg_backend_pid())"
        f" <> 'client backend' then raise sqlstate '{code}' using message = '{message}';"
        " end if; return true; end $$",
    )
    for part in n2.sql(
        "select c.relname from quillet.parts p join pg_class c"
        f" on c.oid = p.partrelid where p.rel = '{name}'::regclass and p.rgid = 2"
    ):
        local(
            n2,
            f"alter table {name} detach partition {part[0]}",
            f"alter table {part[0]} rename to {part[0]}_t",
            f"create view {part[0]} as select id, v from {part[0]}_t where {name}_raise()",
        )
    assert len(rows(n1, f"select id, v from {name}", mode="none")) == 30
    with pytest.raises(error, match=message):
        rows(n1, f"select id, v from {name} order by id")


def test_remote_sql_resolves_names_in_pg_catalog_only(nodes):
    """The remote SQL names built-in operators unqualified: an operator of a
    user's schema on the serving node that matches the types better must not
    take their place (over libpq the remote session searches pg_catalog only)."""
    n1, n2 = nodes[0], nodes[1]
    query = "select count(*) from items where tags @> array['t1']"
    expected = rows(n1, query, mode="none")
    local(
        n2,
        "create function public.always(text[], text[]) returns bool language sql"
        " as 'select true'",
        "create operator public.@> (leftarg = text[], rightarg = text[],"
        " function = public.always)",
    )
    try:
        assert rows(n1, query) == rows(n1, query, mode="none") == expected
    finally:
        local(n2, "drop function public.always(text[], text[]) cascade")


def partition_on(node, rgid):
    """A foreign partition of items that lives on group rgid, as node names it."""
    return node.sql1(
        "select c.relname from quillet.parts p join pg_class c"
        " on c.oid = p.partrelid where p.rel = 'items'::regclass and p.rgid = %s"
        " order by 1 limit 1",
        (rgid,),
    )


def router_pid(node):
    return int(re.findall(r"weftroad started\.\.\. MyProcPid=(\d+)", node.log_text())[-1])


def test_statement_timeout_ends_a_remote_scan(nodes):
    n1, n2 = nodes[0], nodes[1]
    pid = router_pid(n2)
    os.kill(pid, signal.SIGSTOP)
    try:
        with n1.connect() as conn:
            conn.execute("set statement_timeout = '2s'")
            started = time.monotonic()
            with pytest.raises(psycopg.errors.QueryCanceled):
                conn.execute(f"select count(*) from {partition_on(n1, 2)}")
            assert time.monotonic() - started < 15
            # The session is usable at once.
            conn.execute("set statement_timeout = 0")
            assert conn.execute("select 1").fetchone() == (1,)
    finally:
        os.kill(pid, signal.SIGCONT)


def test_a_group_stopped_mid_scan_gives_a_clear_error(nodes):
    n1, n3 = nodes[0], nodes[2]
    p = partition_on(n1, 3)
    # A scan of one group's partition, sent again for every outer row.
    query = f"select (select name from {p} where id = g) from generate_series(1, 100000) g"
    assert plan(n1, query).count("Custom Scan (WeftScan)") == 1
    try:
        with n1.connect(autocommit=False) as conn:
            conn.execute("set statement_timeout = '60s'")
            conn.execute(f"declare c no scroll cursor for {query}")
            assert len(conn.execute("fetch 100 from c").fetchall()) == 100
            n3.stop(mode="immediate")
            with pytest.raises(psycopg.errors.Error) as caught:
                while conn.execute("fetch 1000 from c").fetchall():
                    pass
            # (the router reports the refused link as XX000)
            assert "Connection refused" in str(caught.value)
            assert f"remote scan of {p} over weft" in str(caught.value)
            conn.rollback()
            assert conn.execute("select 1").fetchone() == (1,)
    finally:
        if not n3.is_running():
            n3.start()


def test_a_stopped_group_gives_a_clear_error(nodes):
    n1, n3 = nodes[0], nodes[2]
    partition = partition_on(n1, 3)
    n3.stop(mode="immediate")
    try:
        with n1.connect() as conn:
            conn.execute("set statement_timeout = '60s'")
            with pytest.raises(psycopg.errors.ConnectionFailure) as caught:
                conn.execute(f"select count(*) from {partition}")
            # What failed and for which scan.
            assert "Connection refused" in str(caught.value)
            # (count(*) is pushed down: the scan is one of the server, not the table)
            assert 'remote scan on server "quillet_rg_3" over weft' in str(caught.value)
            assert conn.execute("select 1").fetchone() == (1,)
    finally:
        n3.start()


def remote_jobs(node, table):
    """Pids of node's executor workers running a query that names table (a
    foreign partition's name less its "_fdw")."""
    return [
        r[0]
        for r in node.sql(
            "select pid from pg_stat_activity where backend_type = 'weftworm'"
            " and state = 'active' and query like %s",
            (f"%{table.removesuffix('_fdw')} %",),
        )
    ]


def wait_until(condition, timeout=15):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "waited in vain"
        time.sleep(0.1)


def endless(table):
    """A read pushed down whole that runs for hours on the serving node."""
    return f"select count(*) from {table} a, {table} b, {table} c, {table} d"


def cancel_remote_jobs(node, table):
    for pid in remote_jobs(node, table):
        node.sql("select pg_cancel_backend(%s)", (pid,))


@pytest.mark.parametrize(
    "how, message",
    [
        ("set statement_timeout = '2s'", "canceling statement due to statement timeout"),
        ("pg_cancel_backend", "canceling statement due to user request"),
    ],
)
def test_a_cancel_ends_the_remote_statement_at_once(nodes, how, message):
    n1, n2 = nodes[0], nodes[1]
    table = partition_on(n1, 2)
    assert "Transport: weft" in plan(n1, endless(table))
    pid = []

    def long_read():
        with n1.connect() as conn:
            pid.append(conn.info.backend_pid)
            if how.startswith("set"):
                conn.execute(how)
            conn.execute(endless(table))

    thread, box = in_thread(long_read)
    try:
        wait_until(lambda: remote_jobs(n2, table))
        started = time.monotonic()
        if not how.startswith("set"):
            n1.sql("select pg_cancel_backend(%s)", (pid[0],))
        thread.join(30)
        # As over libpq: the stock error and text, at once.
        assert isinstance(box.get("error"), psycopg.errors.QueryCanceled)
        assert message in str(box["error"])
        assert time.monotonic() - started < 10
        # The serving node's statement is cancelled too and its worker freed.
        wait_until(lambda: not remote_jobs(n2, table), 10)
    finally:
        thread.join(30)
        cancel_remote_jobs(n2, table)


def test_a_worker_still_ending_a_cancelled_job_takes_no_new_one(nodes):
    n1, n2 = nodes[0], nodes[1]
    table = partition_on(n1, 2)

    def long_read():
        with n1.connect() as conn:
            conn.execute("set statement_timeout = '3s'")
            conn.execute(endless(table))

    thread, box = in_thread(long_read)
    stopped = None
    try:
        wait_until(lambda: remote_jobs(n2, table))
        # The worker cannot take the cancel while it is stopped.
        stopped = remote_jobs(n2, table)[0]
        os.kill(stopped, signal.SIGSTOP)
        thread.join(30)
        assert isinstance(box.get("error"), psycopg.errors.QueryCanceled)
        # The other worker is free: a new read of that node is served at once.
        with n1.connect() as conn:
            conn.execute("set statement_timeout = '20s'")
            for _ in range(3):
                assert conn.execute(f"select count(*) from {table}").fetchone()[0] > 0
    finally:
        if stopped is not None:
            os.kill(stopped, signal.SIGCONT)
        thread.join(30)
        try:
            wait_until(lambda: stopped not in remote_jobs(n2, table), 10)
        finally:
            cancel_remote_jobs(n2, table)


@pytest.mark.parametrize("readers", [1, 3], ids=["one", "more than the serving workers"])
def test_an_idle_cursor_never_stops_other_sessions_reads(nodes, readers):
    n1, n2 = nodes[0], nodes[1]
    table = partition_on(n1, 2)
    # Far more rows than the transport buffers for one reader.
    big = f"select a.*, b.name, c.id from {table} a, {table} b, {table} c"
    assert "Transport: weft" in plan(n1, big)
    try:
        with contextlib.ExitStack() as stack:
            idle = [stack.enter_context(n1.connect(autocommit=False)) for _ in range(readers)]
            for conn in idle:
                conn.execute(f"declare c cursor for {big}")
                assert len(conn.execute("fetch 1 from c").fetchall()) == 1
            time.sleep(3)  # the serving node sends what it can meanwhile
            with n1.connect() as other:
                other.execute("set statement_timeout = '20s'")
                for _ in range(3):
                    assert other.execute(f"select count(*) from {table}").fetchone()[0] > 0
            # The idle readers go on where they stopped, past what was kept
            # for them while their producers waited.
            for conn in idle:
                assert len(conn.execute("fetch 100000 from c").fetchall()) == 100000
            # Left waiting again, then given up: the jobs there end too.
            time.sleep(1)
        wait_until(lambda: not remote_jobs(n2, table), 10)
    finally:
        cancel_remote_jobs(n2, table)


def test_idle_cursors_on_every_worker_leave_other_sessions_reads_to_libpq(nodes):
    """As many idle cursors as the serving node has workers: each worker waits
    in a paused stream.  A third session's read is refused a worker at once
    and goes to libpq, as EXPLAIN ANALYZE says, instead of waiting for the
    cursors (for ever, or until its statement_timeout)."""
    n1, n2 = nodes[0], nodes[1]
    table = partition_on(n1, 2)
    workers = int(n2.sql1("show quillet.weft_num_workers"))
    # Far more than the transport buffers for a reader that reads nothing.
    n1.sql(
        "create table wide_rows (id int primary key, pad text)"
        " with (distributed_by = 'id', num_parts = 3)"
    )
    n1.sql("insert into wide_rows select g, repeat('x', 300) from generate_series(1, 150000) g")
    big_part = n1.sql1(
        "select c.relname from quillet.parts p join pg_class c on c.oid = p.partrelid"
        " where p.rel = 'wide_rows'::regclass and p.rgid = 2 order by 1 limit 1"
    )
    big = f"select * from {big_part} where id > 0"  # (remote_jobs finds it by "name ")
    read = f"select * from {table} where id % 7 = 3"
    expected = rows(n1, read, mode="none")
    try:
        with contextlib.ExitStack() as stack:
            idle = [stack.enter_context(n1.connect(autocommit=False)) for _ in range(workers)]
            for conn in idle:
                conn.execute(f"declare c cursor for {big}")
                assert len(conn.execute("fetch 1 from c").fetchall()) == 1
            wait_until(lambda: len(remote_jobs(n2, big_part)) == workers)
            # One cursor more than workers: refused a worker, it reads over libpq.
            extra = stack.enter_context(n1.connect(autocommit=False))
            extra.execute(f"declare c cursor for {big}")
            assert len(extra.execute("fetch 1 from c").fetchall()) == 1
            with n1.connect() as other:
                # A generous bound: over libpq the read takes well under a second.
                other.execute("set statement_timeout = '30s'")
                other.execute("set quillet.query_engine_mode = text")
                shown = "\n".join(
                    r[0] for r in other.execute(f"explain (analyze, verbose) {read}").fetchall()
                )
                assert "Transport: libpq (no free executor worker on the serving node)" in shown
                assert other.execute(read).fetchall() == expected
            # Resumed, every cursor gives every row, once.
            total = n1.sql1(f"select count(*) from {big_part}")
            for conn in idle + [extra]:
                ids = [r[0] for r in conn.execute("fetch all from c").fetchall()]
                assert len(ids) == total - 1 == len(set(ids))
        wait_until(lambda: not remote_jobs(n2, big_part), 10)
    finally:
        cancel_remote_jobs(n2, big_part)


def test_an_idle_cursor_whose_session_is_killed_frees_its_remote_job(nodes):
    n1, n2 = nodes[0], nodes[1]
    table = partition_on(n1, 2)
    big = f"select a.*, b.name, c.id from {table} a, {table} b, {table} c"
    try:
        idle = n1.connect(autocommit=False)
        idle.execute(f"declare c cursor for {big}")
        assert len(idle.execute("fetch 1 from c").fetchall()) == 1
        wait_until(lambda: remote_jobs(n2, table))
        n1.sql("select pg_terminate_backend(%s)", (idle.info.backend_pid,))
        idle.close()
        # As over libpq, where the remote session ends with its connection.
        wait_until(lambda: not remote_jobs(n2, table), 10)
        with n1.connect() as other:
            other.execute("set statement_timeout = '20s'")
            assert other.execute(f"select count(*) from {table}").fetchone()[0] > 0
    finally:
        cancel_remote_jobs(n2, table)


@pytest.mark.parametrize("mode", ["none", "text"])
def test_a_read_stopped_early_logs_no_error_on_the_serving_node(nodes, mode):
    """A LIMIT met before the remote rows end: libpq closes its cursor, weft
    cancels the running job; neither is a failure of the serving node."""
    n1, n2 = nodes[0], nodes[1]
    table = partition_on(n1, 2)
    query = f"select a.id from {table} a, {table} b where random() >= 0 limit 1"
    assert "Transport: weft" in plan(n1, query)
    mark = n2.log_size()
    for _ in range(20):
        assert len(rows(n1, query, mode=mode)) == 1
    time.sleep(1)  # the serving node's log is written as its jobs end
    assert " ERROR: " not in n2.log_text()[mark:]


class GroupTwoPeer(FakeNode):
    """Plays group 2's node for node 1's scans: each request is answered with
    the messages script(peer, channel, query, params) makes."""

    script = None

    def answer(self, channel, query, params):
        for m in self.script(self, channel, query, params):
            self.reply(m)

    def messages_after(self, channel):
        return [struct.unpack_from("<H", m, 32)[0] for m in self.others.get(channel, [])]

    def last(self):
        channel = max(self.requests)
        return (channel,) + self.requests[channel]


def answer_rows(*tuples):
    return lambda p, ch, q, params: [p.msg(MT_TUPLES, 0x43, ch, tuples_body(list(tuples)))]


@pytest.fixture
def peer(nodes):
    """Node 1's scans of group 2's partitions go to a scripted peer."""
    n1 = nodes[0]
    port = free_weft_port()
    while key(port) <= key(n1.wport):
        port = free_weft_port()
    fake = GroupTwoPeer(n1, port)
    fake.script = answer_rows()
    fake.partition = partition_on(n1, 2)
    local(n1, f"alter server quillet_rg_2 options (set weft_port '{port}')")
    n1.sql("select pg_reload_conf()")
    # The router takes the new address on its next read of the catalog.
    deadline = time.monotonic() + 60
    while True:
        try:
            n1.sql(f"select name from {fake.partition}")
            break
        except psycopg.errors.Error:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.5)
    yield fake
    local(n1, f"alter server quillet_rg_2 options (set weft_port '{nodes[1].wport}')")
    n1.sql("select pg_reload_conf()")
    fake.listener.close()


def test_rows_and_binary_parameters_travel_through_the_scan(nodes, peer):
    peer.script = answer_rows(text_tuple(b"a"), text_tuple(None), text_tuple(b"b" * 3000))
    with nodes[0].connect() as conn:
        conn.execute("set plan_cache_mode = force_generic_plan")
        got = conn.execute(f"select name from {peer.partition} where id = %s", (42,)).fetchall()
    assert got == [("a",), (None,), ("b" * 3000,)]
    _, state, query, params, _, _, role = peer.last()
    assert role == "postgres"  # the remote user of postgres's mapping
    # (psycopg sends a small Python int as smallint)
    assert query.startswith("SELECT name FROM public.") and "(id = $1::smallint)" in query
    assert params == [struct.pack(">h", 42)]
    assert state["iso"] == 1  # read committed
    assert state["batch"] == 100  # postgres_fdw's fetch_size


def test_the_query_runs_as_the_mappings_remote_user(nodes, peer):
    """The request names the mapping's remote role (a plain role is served
    only as its own name; a superuser's mapping may name another)."""
    n1 = nodes[0]
    local(
        n1,
        "create role boss superuser login",
        "create user mapping for boss server quillet_rg_2 options (user 'carol')",
    )
    try:
        peer.script = answer_rows(text_tuple(b"seen"))
        with n1.connect(user="boss") as conn:
            assert conn.execute(f"select name from {peer.partition}").fetchall() == [("seen",)]
        assert peer.last()[-1] == "carol"
    finally:
        local(n1, "drop user mapping for boss server quillet_rg_2", "drop role boss")


def test_pushed_down_aggregate_reads_its_own_row_type(nodes, peer):
    # count(*) runs there: one bigint comes back, on no relation of ours.
    peer.script = answer_rows(raw_tuple(1, 0, struct.pack("<q", 77)))
    n1 = nodes[0]
    assert n1.sql1(f"select count(*) from {peer.partition}") == 77
    assert peer.last()[2].startswith("SELECT count(*) FROM public.")
    shown = "\n".join(
        r[0]
        for r in n1.sql(
            f"explain (analyze, verbose, costs off, timing off, summary off)"
            f" select count(*) from {peer.partition}"
        )
    )
    assert "Custom Scan (WeftScan)" in shown and "(actual rows=1 loops=1)" in shown
    assert "Relations: Aggregate on (public." in shown and "Transport: weft" in shown


def test_ctid_and_tableoid_of_a_remote_row(nodes, peer):
    # (text 'x', tid (3,7)): the tid is aligned to two bytes after the text.
    peer.script = answer_rows(
        raw_tuple(
            2, 0x0002, struct.pack("<I", 5 << 2) + b"x" + b"\0" + struct.pack("<HHH", 0, 3, 7)
        )
    )
    got = nodes[0].sql(f"select tableoid::regclass::text, ctid, name from {peer.partition}")
    assert got == [(peer.partition, "(3,7)", "x")]
    assert peer.last()[2].startswith("SELECT name, ctid FROM public.")


def test_rescans_send_each_outer_rows_parameter(nodes, peer):
    def echo(p, ch, q, params):
        (value,) = struct.unpack(">i", params[0])
        return [p.msg(MT_TUPLES, 0x43, ch, tuples_body([text_tuple(str(value).encode())]))]

    peer.script = echo
    before = len(peer.requests)
    got = nodes[0].sql(
        f"select k, (select name from {peer.partition} where id = k)" " from local_keys order by k"
    )
    assert got == [(k, str(k)) for k in (-1, 5, 17, 1234, 2999)]
    assert len(peer.requests) - before == 5


def test_a_scan_stopped_early_tells_the_peer(nodes, peer):
    # One row and no end: the rest would follow.
    peer.script = lambda p, ch, q, params: [
        p.msg(MT_TUPLES, 0x41, ch, tuples_body([text_tuple(b"first")]))
    ]
    with nodes[0].connect(autocommit=False) as conn:
        conn.execute(f"declare c cursor for select name from {peer.partition}")
        assert conn.execute("fetch 1 from c").fetchall() == [("first",)]
        channel = peer.last()[0]
        conn.execute("close c")
        conn.commit()
    peer.wait_for(lambda: MT_EOS in peer.messages_after(channel))


def test_a_cancelled_scan_tells_the_peer_and_a_remote_error_keeps_its_state(nodes, peer):
    peer.script = lambda p, ch, q, params: []  # never answers
    with nodes[0].connect() as conn:
        conn.execute("set statement_timeout = '1s'")
        with pytest.raises(psycopg.errors.QueryCanceled):
            conn.execute(f"select name from {peer.partition}")
        channel = peer.last()[0]
        peer.wait_for(lambda: MT_ABORT in peer.messages_after(channel))
        peer.script = lambda p, ch, q, params: [
            p.msg(
                MT_ERROR,
                0x83,
                ch,
                error_body("42501", b"permission denied for table far_away", port=p.port),
            )
        ]
        with pytest.raises(
            psycopg.errors.InsufficientPrivilege, match="permission denied for table far_away"
        ) as caught:
            conn.execute(f"select name from {peer.partition}")
        assert f"remote scan of {peer.partition} over weft" in str(caught.value)


def test_subtransactions_rolled_back_around_weft_reads(nodes):
    """Reads inside savepoints rolled back, released and failed read as over
    libpq, and the transaction goes on reading."""
    n1 = nodes[0]
    table = partition_on(n1, 2)
    read = f"select id, name, price from {table} where id % 5 = 1 order by id"
    expected = rows(n1, read, mode="none")
    with n1.connect(autocommit=False) as conn:
        conn.execute("set quillet.query_engine_mode = text")
        conn.execute("set transaction isolation level repeatable read")
        conn.execute("savepoint a")
        assert conn.execute(read).fetchall() == expected
        conn.execute("rollback to savepoint a")
        assert conn.execute(read).fetchall() == expected
        conn.execute("savepoint b")
        with pytest.raises(psycopg.errors.DivisionByZero):
            conn.execute(f"select id / (id - id) from {table}").fetchall()
        conn.execute("rollback to savepoint b")
        assert conn.execute(read).fetchall() == expected
        conn.execute("savepoint c")
        assert conn.execute(read).fetchall() == expected
        conn.execute("release savepoint c")
        assert conn.execute(read).fetchall() == expected
        conn.commit()


def test_a_with_hold_cursor_over_weft_reads_as_over_libpq(nodes):
    n1 = nodes[0]
    table = partition_on(n1, 2)
    read = f"select id, name, made, tags from {table} order by id"
    expected = rows(n1, read, mode="none")
    with n1.connect(autocommit=False) as conn:
        conn.execute("set quillet.query_engine_mode = text")
        conn.execute(f"declare c cursor with hold for {read}")
        first = conn.execute("fetch 10 from c").fetchall()
        conn.commit()
        assert first + conn.execute("fetch all from c").fetchall() == expected
        conn.execute("close c")
        conn.commit()


def test_a_requester_killed_mid_stream_frees_its_worker(nodes):
    """kill -9 of the reading backend (its node then restarts): the serving
    node's worker ends its job and serves the next read over weft."""
    n1, n2 = nodes[0], nodes[1]
    table = partition_on(n1, 2)
    big = f"select a.*, b.name, c.id from {table} a, {table} b, {table} c"
    try:
        reader = n1.connect(autocommit=False)
        reader.execute("set quillet.query_engine_mode = text")
        reader.execute(f"declare c cursor for {big}")
        assert len(reader.execute("fetch 1 from c").fetchall()) == 1
        wait_until(lambda: remote_jobs(n2, table))
        n1.kill_backend(reader.info.backend_pid)
        with contextlib.suppress(psycopg.Error):
            reader.close()
        n1.wait_ready()
        wait_until(lambda: not remote_jobs(n2, table), 30)
        read = f"select id, name from {table} order by id"
        expected = rows(n1, read, mode="none")
        # Every worker of the serving node is free again: reads over weft
        # are served (not refused to libpq, nor kept waiting).
        for _ in range(int(n2.sql1("show quillet.weft_num_workers")) + 1):
            with n1.connect() as other:
                other.execute("set statement_timeout = '30s'")
                other.execute("set quillet.query_engine_mode = text")
                shown = "\n".join(
                    r[0] for r in other.execute(f"explain (analyze) {read}").fetchall()
                )
                assert "Transport: weft" in shown
                assert other.execute(read).fetchall() == expected
    finally:
        cancel_remote_jobs(n2, table)
