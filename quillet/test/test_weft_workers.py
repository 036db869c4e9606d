"""Executor workers serving other nodes' queries over the transport, on three
loopback nodes: parameters in their binary forms, rows of every size class,
errors with their SQLSTATE, cancel; the role the requester's user mapping
names (never the worker's superuser rights); no session state from one job
to the next; jobs queued while every worker is busy and refused over the
limit; a worker killed mid-query; the plan cache and its listing."""

import os
import re
import signal
import threading
import time

import psycopg
import pytest

from crvtest.quillet_cluster import free_weft_port, local, quillet_server
from crvtest.threads import in_thread

UUID = "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f"
MAX_MESSAGE = 32768
TUPLE_MAX = MAX_MESSAGE - 40
QUEUE = 2
WORKERS = 2


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    ports = [free_weft_port() for _ in range(3)]
    nodes = [
        quillet_server(
            pg_module_factory,
            conf={
                "quillet.rgid": i + 1,
                "quillet.weft_use_port": ports[i],
                "quillet.cluster_uuid": UUID,
                "quillet.weft_hello_timeout": 5,
                "quillet.weft_max_message": MAX_MESSAGE,
                "quillet.weft_num_workers": WORKERS,
                "quillet.weft_unassigned_job_queue_size": QUEUE,
                "quillet.plan_cache_mem": "512kB",
            },
        )
        for i in range(3)
    ]
    for i, node in enumerate(nodes):
        script = [
            "create extension quillet cascade;",
            "create extension quillet_probe;",
            f"insert into quillet.repgroups values ({i + 1}, null);",
            "create role bob login;",
            "create role carol login;",
            "create role dave login;",
            "create role cannot_login nologin;",
            "grant usage on schema quillet_probe, quillet to bob, carol, dave;",
            "grant execute on all functions in schema quillet_probe to bob, carol, dave;",
        ]
        for j, other in enumerate(nodes):
            if j == i:
                continue
            srv = f"quillet_rg_{j + 1}"
            script += [
                f"create server {srv} foreign data wrapper postgres_fdw options"
                f" (host '127.0.0.1', port '{other.port}', dbname 'postgres',"
                f" weft_port '{ports[j]}');",
                f"create user mapping for bob server {srv} options (user 'bob');",
                f"create user mapping for postgres server {srv} options (user 'postgres');",
                # carol acts as a role that exists nowhere else
                f"create user mapping for carol server {srv} options (user 'nobody_there');",
                f"create user mapping for dave server {srv} options (user 'cannot_login');",
                f"insert into quillet.repgroups select {j + 1}, oid from pg_foreign_server"
                f" where srvname = '{srv}';",
            ]
        node.psql("-1", input="\n".join(script))
    for node in nodes:
        node.sql("select pg_reload_conf()")
    b = nodes[1]
    b.psql(
        "-1",
        input="""
set quillet.sync_schema = off;
create table secret(v text);
insert into secret values ('hidden');
create table open_rows(v text);
grant select on open_rows to bob;
create table toasted(v text);
alter table toasted alter column v set storage external;
insert into toasted select string_agg(md5(g::text), '') from generate_series(1, 3000) g;
create function leave_setting() returns text language sql
    as $$ select set_config('work_mem', '7MB', false) $$;
create function leave_lock() returns bool language sql as $$ select pg_advisory_lock(4242) is not null $$;
create function leave_prepared() returns int language plpgsql
    as $$ begin execute 'prepare leftover as select 1'; return 1; end $$;
create function leave_temp() returns int language plpgsql
    as $$ begin create temp table leftover_t(x int); return 1; end $$;
create table shadowed(v varchar);
insert into shadowed values ('abc');
grant select on shadowed to bob;
create function public.upper(varchar) returns text language sql as $$ select 'shadow' $$;
alter role bob set work_mem = '3MB';
-- stale since it was set: a warning at a login, never a failed job
alter role bob set default_text_search_config = 'no_such_config';
""",
    )
    for node in nodes:
        node.ports = ports
    for i, node in enumerate(nodes):
        for j in range(3):
            if i != j:
                wait_until_served(node, j + 1)
    return nodes


def remote(conn, rgid, query, params=None, columns="v text", cache=False):
    return conn.execute(
        f"select * from quillet_probe.weft_remote_query_bin({rgid}, %s, {params or 'null'},"
        f" %s) as t({columns})",
        (query, cache),
    ).fetchall()


def wait_until_served(node, rgid, timeout=90):
    """The routers link up on the first request; a node that restarts needs
    its workers again."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with node.connect() as conn:
                if remote(conn, rgid, "select 'up'") == [("up",)]:
                    return
        except psycopg.Error:
            if time.monotonic() > deadline:
                raise
        time.sleep(0.3)


def worker_pids(node):
    return [
        r[0]
        for r in node.sql(
            "select pid from pg_stat_activity where backend_type = 'weftworm' order by pid"
        )
    ]


def test_workers_start_and_announce(nodes):
    for node in nodes:
        assert len(worker_pids(node)) == WORKERS
        assert "all worms initialized" in node.log_text()


# Each value in the binary form its type's send function makes: the worker
# turns them back with the receive function of the type the query gives.
PARAMS = [
    ("int4", "int4send(-42)", "-42"),
    ("int8", "int8send(9007199254740993)", "9007199254740993"),
    ("float8", "float8send(1.5e300)", "1.5e+300"),
    ("numeric", "numeric_send(-12345678901234567890.123456789)", "-12345678901234567890.123456789"),
    ("text", "textsend('\u00e9t\u00e9 ' || repeat('x', 5000))", "\u00e9t\u00e9 " + "x" * 5000),
    ("bool", "boolsend(true)", "true"),
    ("date", "date_send('2024-02-29')", "2024-02-29"),
    ("timestamptz", "timestamptz_send('2024-02-29 12:34:56.789+00')", "2024-02-29 12:34:56.789+00"),
    (
        "uuid",
        "uuid_send('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11')",
        "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
    ),
    ("jsonb", "jsonb_send('{\"k\": [1, null, \"v\"]}')", '{"k": [1, null, "v"]}'),
    ("bytea", "byteasend('\\x00ff00'::bytea)", "\\x00ff00"),
    ("int4[]", "array_send(array[1, null, 3]::int4[])", "{1,NULL,3}"),
    ("int4", "null::bytea", None),
]


def test_parameters_of_many_types_arrive_as_sent(nodes):
    a = nodes[0]
    query = "select " + ", ".join(f"${i + 1}::{t}::text" for i, (t, _, _) in enumerate(PARAMS))
    columns = ", ".join(f"c{i} text" for i in range(len(PARAMS)))
    with a.connect() as conn:
        conn.execute("set timezone = 'UTC'")
        params = "array[" + ", ".join(v for _, v, _ in PARAMS) + "]"
        rows = remote(conn, 2, query, params, columns)
    # The worker prints timestamps in its own zone: compare instants there.
    expected = [e for _, _, e in PARAMS]
    got = list(rows[0])
    ts = [i for i, (t, _, _) in enumerate(PARAMS) if t == "timestamptz"][0]
    assert nodes[1].sql1(f"select '{got[ts]}'::timestamptz = '{expected[ts]}'::timestamptz")
    got[ts] = expected[ts]
    assert got == expected


@pytest.mark.parametrize(
    "query, params, sqlstate, message",
    [
        # one byte more than an int4 takes
        (
            "select $1::int4",
            "array['\\x0000000100'::bytea]",
            "22P03",
            "incorrect binary data format in plan parameter 1",
        ),
        (
            "select $1::int4, $2::int4",
            "array[int4send(1), '\\x00000001ff'::bytea]",
            "22P03",
            "incorrect binary data format in plan parameter 2",
        ),
        ("select 1/0", None, "22012", "division by zero"),
        ("select * from no_such_table", None, "42P01", 'relation "no_such_table" does not exist'),
        ("insert into public.open_rows values ('x') returning v", None, None, None),
    ],
    ids=["extra-byte", "second-param", "division", "missing-table", "write"],
)
def test_errors_come_back_with_their_sqlstate(nodes, query, params, sqlstate, message):
    with nodes[0].connect() as conn:
        with pytest.raises(psycopg.Error) as info:
            remote(conn, 2, query, params)
        if sqlstate is not None:
            assert (info.value.diag.sqlstate, info.value.diag.message_primary) == (
                sqlstate,
                message,
            )
        # The worker goes on with the next request.
        assert remote(conn, 2, "select 'next'") == [("next",)]
    assert nodes[1].sql1("select count(*) from open_rows") == 0


# One text column of n characters: a minimal tuple of 20 + n bytes.
@pytest.mark.parametrize(
    "sql, n_rows, width",
    [
        ("select repeat('s', 10) from generate_series(1, 5000)", 5000, 10),
        (f"select repeat('q', {TUPLE_MAX - 20})", 1, TUPLE_MAX - 20),
        (f"select repeat('q', {TUPLE_MAX - 19})", 1, TUPLE_MAX - 19),
        (f"select repeat('q', {MAX_MESSAGE - 34 - 19})", 1, MAX_MESSAGE - 34 - 19),
        ("select repeat(md5(g::text), 40000) from generate_series(1, 3) g", 3, 32 * 40000),
    ],
    ids=["many-small", "exactly-one-message", "big-tuple", "one-byte-over", "many-chunks"],
)
def test_rows_of_every_size_come_back(nodes, sql, n_rows, width):
    with nodes[0].connect() as conn:
        rows = remote(conn, 2, sql)
    assert len(rows) == n_rows and all(len(r[0]) == width for r in rows)


def test_toasted_values_come_back_whole(nodes):
    want = nodes[1].sql1("select md5(v) from toasted")
    with nodes[0].connect() as conn:
        (got,) = remote(conn, 2, "select v from public.toasted")
    import hashlib

    assert hashlib.md5(got[0].encode()).hexdigest() == want


def test_streams_between_two_nodes_both_ways(nodes):
    a, b, c = nodes
    with c.connect() as conn:
        assert remote(conn, 1, "select current_setting('quillet.rgid')") == [("1",)]
    with b.connect() as conn:
        assert remote(conn, 3, "select current_setting('quillet.rgid')") == [("3",)]


def test_statement_timeout_ends_the_wait_and_the_worker_serves_again(nodes):
    with nodes[0].connect() as conn:
        conn.execute("set statement_timeout = '300ms'")
        started = time.monotonic()
        with pytest.raises(psycopg.errors.QueryCanceled):
            remote(conn, 2, "select pg_sleep(2)")
        assert time.monotonic() - started < 1.5
        conn.execute("reset statement_timeout")
        assert remote(conn, 2, "select 'after'") == [("after",)]


def test_cancel_mid_read_stops_the_worker_at_its_next_batch(nodes):
    a, b = nodes[0], nodes[1]
    with a.connect() as conn:
        pid = conn.info.backend_pid
        t, box = in_thread(
            lambda: remote(conn, 2, "select pg_sleep(0.01) from generate_series(1, 100000)")
        )
        time.sleep(1)
        a.sql("select pg_cancel_backend(%s)", (pid,))
        t.join(10)
        assert isinstance(box.get("error"), psycopg.errors.QueryCanceled)
    # The worker left the job: nothing of it runs there any more.
    deadline = time.monotonic() + 10
    while b.sql1(
        "select count(*) from pg_stat_activity where backend_type = 'weftworm'"
        " and query like '%generate_series(1, 100000)%' and state = 'active'"
    ):
        assert time.monotonic() < deadline
        time.sleep(0.1)


def test_the_job_runs_as_the_mapped_role(nodes):
    a = nodes[0]
    with a.connect(user="bob") as conn:
        rows = remote(
            conn,
            2,
            "select session_user::text, current_user::text," " current_setting('is_superuser')",
            columns="s text, c text, su text",
        )
        assert rows == [("bob", "bob", "off")]
        assert remote(conn, 2, "select count(*)::text from public.open_rows") == [("0",)]


def test_a_job_resolves_names_and_prints_values_as_a_remote_session_does(nodes):
    # The requester's SQL names its own objects with their schemas: a
    # function a user left in public must not capture a built-in call.  The
    # role's own settings apply as at a login.
    settings = "search_path, timezone, datestyle, intervalstyle, extra_float_digits, work_mem"
    shown = ", ".join(f"current_setting('{s.strip()}')" for s in settings.split(","))
    with nodes[0].connect(user="bob") as conn:
        assert remote(conn, 2, "select upper(v) from public.shadowed") == [("ABC",)]
        assert remote(
            conn, 2, f"select {shown}", columns="a text, b text, c text, d text," " e text, f text"
        ) == [("pg_catalog", "UTC", "ISO, MDY", "postgres", "3", "3MB")]
    # Gone for the next job (the same worker: the one freed last).
    with nodes[0].connect() as conn:
        assert remote(conn, 2, "select current_setting('work_mem')") != [("3MB",)]


@pytest.mark.parametrize(
    "query, sqlstate",
    [
        ("select v from public.secret", "42501"),
        ("select set_config('role', 'postgres', false)", "42501"),
        ("select set_config('session_authorization', 'postgres', false)", "42501"),
        ("select pg_read_file('postgresql.conf')", "42501"),
        # the workers run as the bootstrap superuser between jobs
        ("select pg_terminate_backend(pid)::text from unnest(array[{workers}]) pid", "42501"),
    ],
    ids=["no-select", "set-role", "session-authorization", "read-file", "terminate-other-worker"],
)
def test_a_role_gets_no_more_than_its_rights(nodes, query, sqlstate):
    query = query.format(workers=",".join(str(p) for p in worker_pids(nodes[1])))
    with nodes[0].connect(user="bob") as conn:
        with pytest.raises(psycopg.Error) as info:
            remote(conn, 2, query)
        assert info.value.diag.sqlstate == sqlstate
        # The next job of the worker is bob's again, not the superuser's.
        assert remote(conn, 2, "select current_user::text") == [("bob",)]


def test_a_job_that_would_write_is_refused(nodes):
    """The executor workers run every job read-only: a write that reaches
    another node over weft is refused there and leaves nothing."""
    before = nodes[1].sql1("select count(*) from pg_largeobject_metadata")
    with nodes[0].connect() as conn:
        with pytest.raises(psycopg.errors.ReadOnlySqlTransaction):
            remote(conn, 2, "select lo_create(0)::text")
    assert nodes[1].sql1("select count(*) from pg_largeobject_metadata") == before


@pytest.mark.parametrize(
    "user, sqlstate, message",
    [
        ("carol", "42704", 'role "nobody_there" does not exist on this node'),
        ("dave", "28000", 'role "cannot_login" is not permitted to log in'),
    ],
)
def test_a_role_that_cannot_act_there_is_a_clear_error(nodes, user, sqlstate, message):
    with nodes[0].connect(user=user) as conn:
        with pytest.raises(psycopg.Error) as info:
            remote(conn, 2, "select 1::text")
    assert (info.value.diag.sqlstate, info.value.diag.message_primary) == (sqlstate, message)


@pytest.mark.parametrize(
    "leave, look, clean",
    [
        ("select public.leave_setting()", "select current_setting('work_mem')", None),
        (
            "select public.leave_lock()::text",
            "select count(*)::text from pg_locks" " where locktype = 'advisory' and objid = 4242",
            "0",
        ),
        (
            "select public.leave_prepared()::text",
            "select count(*)::text from pg_prepared_statements",
            "0",
        ),
        (
            "select public.leave_temp()::text",
            "select coalesce(to_regclass('pg_temp.leftover_t')::text, '')",
            "",
        ),
        (
            "select set_config('search_path', 'nowhere', false)",
            "select current_setting('search_path')",
            "pg_catalog",
        ),
    ],
    ids=["setting", "advisory-lock", "prepared", "temp-table", "search-path"],
)
def test_a_job_leaves_nothing_to_the_next(nodes, leave, look, clean):
    b = nodes[1]
    with nodes[0].connect() as conn:
        if clean is None:
            clean = remote(conn, 2, look)[0][0]
        (pid1,) = remote(conn, 2, "select pg_backend_pid()::text")[0]
        try:
            remote(conn, 2, leave)
        except psycopg.Error:
            pass  # refused in a read-only job: nothing left either
        (pid2,) = remote(conn, 2, "select pg_backend_pid()::text")[0]
        got = remote(conn, 2, look)[0][0]
    # The worker freed last takes the next job: the same one each time.
    assert pid1 == pid2
    assert got == clean
    assert (
        b.sql1("select count(*) from pg_locks where locktype = 'advisory'" " and objid = 4242") == 0
    )


def test_more_requests_than_workers_wait_then_over_the_limit_are_refused(nodes):
    a = nodes[0]
    conns = [a.connect() for _ in range(WORKERS + QUEUE + 1)]
    try:
        threads = []
        for conn in conns[: WORKERS + QUEUE]:
            threads.append(in_thread(lambda conn=conn: remote(conn, 2, "select pg_sleep(2)::text")))
        time.sleep(0.8)
        with pytest.raises(psycopg.Error) as info:
            remote(conns[-1], 2, "select 1::text")
        assert info.value.diag.sqlstate == "53400"
        assert info.value.diag.message_primary == "no available workers"
        assert info.value.diag.message_detail == '"quillet.weft_unassigned_job_queue_size" reached'
        for t, box in threads:
            t.join(30)
            assert box.get("result") == [("",)], box
    finally:
        for conn in conns:
            conn.close()
    with a.connect() as conn:
        assert remote(conn, 2, "select 'free again'") == [("free again",)]


def error_of(msg):
    import struct

    (code,) = struct.unpack_from("<i", msg, 48)
    message, detail = msg[52:].split(b"\0")[:2]
    return unpack_sqlstate(code), message.decode(), detail.decode()


def test_while_every_worker_is_busy(nodes):
    a, b = nodes[0], nodes[1]
    conns = [a.connect() for _ in range(WORKERS)]
    try:
        threads = [
            in_thread(lambda conn=conn: remote(conn, 2, "select pg_sleep(2)::text"))
            for conn in conns
        ]
        time.sleep(0.8)
        errors_before = b.log_text().count("ERROR:")
        with a.connect() as conn:
            # A request that may not wait is refused at once, room or not.
            conn.execute("select quillet_probe.weft_send(%s, 0, 0)", (a.ports[1],))
            msg = conn.execute("select quillet_probe.weft_receive(5000)").fetchone()[0]
            assert error_of(msg) == (
                "53400",
                "no available workers",
                "'MpFlag_Wait4Worker' not set",
            )
            # A waiting job whose stream closes before a worker is free is
            # forgotten: its empty body never reaches a worker.
            channel = conn.execute(
                "select quillet_probe.weft_send(%s, 64, 0)", (a.ports[1],)
            ).fetchone()[0]
            conn.execute("select quillet_probe.weft_send(%s, 67, %s)", (a.ports[1], channel))
        for t, box in threads:
            t.join(30)
            assert box.get("result") == [("",)], box
        with a.connect() as conn:
            assert remote(conn, 2, "select 'after'") == [("after",)]
        assert b.log_text().count("ERROR:") == errors_before
    finally:
        for conn in conns:
            conn.close()


def test_plan_cache_hits_and_two_users_give_two_entries(nodes):
    a = nodes[0]
    text = "select ($1::int + 1)::text"
    with a.connect() as conn:
        for i in range(3):
            assert remote(conn, 2, text, "array[int4send(%d)]" % i, cache=True) == [(str(i + 1),)]
    with a.connect(user="bob") as conn:
        assert remote(conn, 2, text, "array[int4send(5)]", cache=True) == [("6",)]
    rows = a.sql(
        "select rgid, custom_plans + generic_plans, plan_bytes > 0"
        " from quillet.mp_plan_cache() where query = %s order by 2",
        (text,),
    )
    # One entry per user: bob's ran once, the superuser's three times.
    assert rows == [(2, 1, True), (2, 3, True)]


def test_plan_cache_evicts_the_least_recently_used_at_its_limit(nodes):
    a = nodes[0]
    texts = [
        f"select ($1::int + {i})::text from generate_series(1, 3)"
        " where $1::int > 0 or $1::int is null"
        for i in range(200)
    ]
    with a.connect() as conn:
        for i, text in enumerate(texts):
            remote(conn, 2, text, "array[int4send(1)]", cache=True)
            if i == 150:
                # Used again: it moves to the front.
                remote(conn, 2, texts[0], "array[int4send(1)]", cache=True)
    listed = {r[0] for r in a.sql("select query from quillet.mp_plan_cache()")}
    assert texts[-1] in listed and texts[0] in listed
    assert texts[1] not in listed
    assert len(listed & set(texts)) < len(texts)
    total = a.sql1("select sum(plan_bytes) from quillet.mp_plan_cache()")
    assert total < 512 * 1024


def test_listing_plan_caches_needs_the_statistics_readers_rights(nodes):
    a = nodes[0]
    with a.connect(user="bob") as conn:
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            conn.execute("select * from quillet.mp_plan_cache()")
    a.sql("grant execute on function quillet.mp_plan_cache() to bob")
    try:
        with a.connect(user="bob") as conn:
            with pytest.raises(psycopg.errors.InsufficientPrivilege) as info:
                conn.execute("select * from quillet.mp_plan_cache()")
            assert info.value.diag.message_primary == "permission denied to list the plan caches"
    finally:
        a.sql("revoke execute on function quillet.mp_plan_cache() from bob")


def test_worker_killed_mid_query_fails_the_request_and_is_replaced(nodes):
    a, b = nodes[0], nodes[1]
    with a.connect() as conn:
        t, box = in_thread(lambda: remote(conn, 2, "select pg_sleep(30)::text"))
        deadline = time.monotonic() + 10
        while True:
            pids = [
                r[0]
                for r in b.sql(
                    "select pid from pg_stat_activity where backend_type = 'weftworm'"
                    " and query = 'select pg_sleep(30)::text'"
                )
            ]
            if pids:
                break
            assert time.monotonic() < deadline
            time.sleep(0.1)
        started = time.monotonic()
        os.kill(pids[0], signal.SIGKILL)
        t.join(20)
        assert time.monotonic() - started < 15
        assert isinstance(box.get("error"), psycopg.Error), box
        assert (
            box["error"].diag.sqlstate.startswith("08") or box["error"].diag.sqlstate == "57P01"
        ), box["error"].diag.sqlstate
    wait_until_served(a, 2)
    assert len(worker_pids(b)) == WORKERS


def unpack_sqlstate(code):
    return "".join(chr(((code >> (6 * i)) & 0x3F) + ord("0")) for i in range(5))


def test_a_malformed_request_is_answered_and_the_worker_goes_on(nodes):
    import struct

    a = nodes[0]
    with a.connect() as conn:
        # No body at all: not even the transaction state.
        conn.execute("select quillet_probe.weft_send(%s, %s, 0)", (a.ports[1], 0x40))
        msg = conn.execute("select quillet_probe.weft_receive(10000)").fetchone()[0]
        assert msg is not None
        assert struct.unpack_from("<H", msg, 32)[0] == 8  # MT_ERROR
        (code,) = struct.unpack_from("<i", msg, 48)
        assert unpack_sqlstate(code) == "08P01"
    with a.connect() as conn:
        assert remote(conn, 2, "select 'served'") == [("served",)]


def spi_body(
    iso=0, query=b"select 'raw'::text", count=None, params=(), tail=b"\0postgres\0", block_total=32
):
    import struct

    out = struct.pack("<QQiiQ", block_total, 0, iso, 0, 0) + query + b"\0"
    out += struct.pack("<HI", len(params) if count is None else count, 0)
    for length, data in params:
        out += struct.pack("<i", length) + data
    return out + tail


# Bodies a peer could send, each with the check that must stop it before a
# byte past the body is read or a bad value is used.
@pytest.mark.parametrize(
    "body, sqlstate",
    [
        (spi_body(), None),
        (spi_body(iso=7), "08P01"),
        (spi_body(iso=-1), "08P01"),
        (spi_body(block_total=4000), "08P01"),
        (spi_body(count=3, params=[(4, b"\0\0\0\1")]), "08P01"),
        (spi_body(query=b"select $1::int4::text", params=[(1000, b"\0\0\0\1")]), "08P01"),
        (spi_body(query=b"select $1::int4::text", params=[(-5, b"")]), "08P01"),
        (spi_body(tail=b"\0"), "08P01"),
        (spi_body(tail=b"\0postgres"), "08P01"),
        (spi_body(tail=b"\0postgres\0extra"), "08P01"),
        (spi_body(query=b"select $1::int4::text", params=[(2, b"\0\1")]), "08P01"),
    ],
    ids=[
        "well-formed",
        "isolation-above",
        "isolation-below",
        "block-past-end",
        "count-lies",
        "length-past-end",
        "negative-length",
        "no-role",
        "role-unterminated",
        "after-role",
        "short-int4",
    ],
)
def test_a_malformed_body_is_refused_and_the_worker_goes_on(nodes, body, sqlstate):
    import struct

    a = nodes[0]
    with a.connect() as conn:
        conn.execute("select quillet_probe.weft_send_body(%s, %s, 0, %s)", (a.ports[1], 0x40, body))
        msg = conn.execute("select quillet_probe.weft_receive(10000)").fetchone()[0]
        assert msg is not None
        if sqlstate is None:
            assert struct.unpack_from("<H", msg, 32)[0] != 8  # not MT_ERROR
        else:
            assert struct.unpack_from("<H", msg, 32)[0] == 8
            assert error_of(msg)[0] == sqlstate, error_of(msg)
    with a.connect() as conn:
        assert remote(conn, 2, "select 'served'") == [("served",)]


def test_an_endless_echo_ends_with_its_requester(nodes):
    import struct

    a, b = nodes[0], nodes[1]
    busy = (
        "select count(*) from pg_stat_activity where backend_type = 'weftworm'"
        " and query = 'sending echo response'"
    )
    with a.connect() as conn:
        conn.execute(
            "select quillet_probe.weft_send_body(%s, %s, 0, %s, 0)",
            (a.ports[1], 0x40, struct.pack("<i", 3)),
        )
        flags = [
            struct.unpack_from(
                "<H", conn.execute("select quillet_probe.weft_receive(10000)").fetchone()[0], 10
            )[0]
            for _ in range(3)
        ]
        assert [f & 0x2 for f in flags] == [0, 0, 0x2]  # the last one closes
    with a.connect() as conn:
        # count -1: answers until the stream ends
        conn.execute(
            "select quillet_probe.weft_send_body(%s, %s, 0, %s, 0)",
            (a.ports[1], 0x40, struct.pack("<i", -1)),
        )
        assert conn.execute("select quillet_probe.weft_receive(10000)").fetchone()[0] is not None
        assert b.sql1(busy) == 1
    # The requester went away: its worker serves others again.
    deadline = time.monotonic() + 15
    while b.sql1(busy) != 0:
        assert time.monotonic() < deadline
        time.sleep(0.2)
    with a.connect() as conn:
        assert remote(conn, 2, "select 'served'") == [("served",)]


def test_a_query_that_closes_its_own_stream_is_refused_there(nodes):
    a, b = nodes[0], nodes[1]
    with a.connect() as conn:
        conn.execute("select quillet_probe.weft_send(%s, %s, 0)", (a.ports[1], 0x42))
        # The closing request ended the stream on both routers: the refusal
        # has nowhere to go and stays in the serving node's log.
        assert conn.execute("select quillet_probe.weft_receive(1000)").fetchone()[0] is None
    deadline = time.monotonic() + 10
    while "unexpected message flag" not in b.log_text():
        assert time.monotonic() < deadline
        time.sleep(0.1)
    with a.connect() as conn:
        assert remote(conn, 2, "select 'served'") == [("served",)]


STT_ROWS = "select * from pg_statistic where starelid = 'stt'::regclass order by staattnum"


@pytest.fixture(scope="module")
def stats_tables(nodes):
    a, b = nodes[0], nodes[1]
    for node in (a, b):
        node.psql(
            "-1",
            input="set quillet.sync_schema = off;\n"
            "create table stt(a int, c int8);\ngrant select on stt to bob;\n",
        )
    a.sql("insert into stt select g, g % 7 from generate_series(1, 3000) g")
    a.sql("analyze stt")
    return a, b


def test_statistics_travel_between_real_nodes(stats_tables):
    a, b = stats_tables
    with a.connect() as conn:
        with pytest.raises(psycopg.errors.DatatypeMismatch):
            conn.execute(
                "select quillet_probe.weft_set_relation_stats(2, 'public', 'stt',"
                " '  a integer', %s)",
                (STT_ROWS,),
            )
        sent = conn.execute(
            "select quillet_probe.weft_set_relation_stats(2, 'public', 'stt',"
            " '  a integer,  c bigint', %s)",
            (STT_ROWS,),
        ).fetchone()[0]
        assert sent == 2
        back = conn.execute(
            "select staattnum, stadistinct from"
            " quillet_probe.weft_get_relation_stats(2, 'public', 'stt', 0)"
            " order by staattnum"
        ).fetchall()
    here = a.sql(
        "select staattnum, stadistinct from pg_statistic"
        " where starelid = 'stt'::regclass order by staattnum"
    )
    assert back == here and len(here) == 2
    assert (
        b.sql(
            "select staattnum, stadistinct from pg_statistic"
            " where starelid = 'stt'::regclass order by staattnum"
        )
        == here
    )


def test_statistics_need_the_mapped_roles_rights(stats_tables):
    a, b = stats_tables
    with a.connect(user="bob") as conn:
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            conn.execute(
                "select * from quillet_probe.weft_get_relation_stats(2, 'public'," " 'secret', 0)"
            )
        # Reading is not enough to change what every plan on the table sees.
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            conn.execute(
                "select quillet_probe.weft_set_relation_stats(2, 'public', 'stt',"
                " '  a integer,  c bigint', %s)",
                (STT_ROWS,),
            )


def test_send_statistics_stores_them_on_the_other_group(stats_tables):
    a, b = stats_tables
    local = "set quillet.sync_schema = off;\n"
    b.psql("-1", input=local + "create table stt_copy(a int, c int8);\n")
    try:
        bytes_before = b.sql1(
            "select foreign_stat_recv_bytes" " from quillet.pg_stat_get_foreign_stat_bytes()"
        )
        a.sql("select quillet.send_statistics('public', 'stt', 2, 'public', 'stt_copy')")
        columns = (
            "select staattnum, stanullfrac, stadistinct, stavalues1::text"
            " from pg_statistic where starelid = %s::regclass order by staattnum"
        )
        here = a.sql(columns, ("stt",))
        assert len(here) == 2 and b.sql(columns, ("stt_copy",)) == here
        # The receiving node counts what it stored.
        assert (
            b.sql1(
                "select foreign_stat_recv_bytes" " from quillet.pg_stat_get_foreign_stat_bytes()"
            )
            > bytes_before
        )
    finally:
        b.psql("-1", input=local + "drop table stt_copy;\n")


# Same columns, different gaps: a column dropped before c on the sending or
# on the receiving side moves c's attribute number there.
@pytest.mark.parametrize(
    "source, source_ddl, target_ddl",
    [
        ("stt", None, "create table stt_gap(a int, x int, c int8); alter table stt_gap drop x;"),
        (
            "stt_src_gap",
            "create table stt_src_gap(a int, y int, c int8);"
            " alter table stt_src_gap drop y;"
            " insert into stt_src_gap select g, g % 5 from generate_series(1, 2000) g;"
            " analyze stt_src_gap;",
            "create table stt_gap(a int, c int8);",
        ),
    ],
)
def test_send_statistics_lands_on_the_same_columns(stats_tables, source, source_ddl, target_ddl):
    a, b = stats_tables
    local = "set quillet.sync_schema = off;\n"
    if source_ddl:
        a.psql("-1", input=local + source_ddl + "\n")
    b.psql("-1", input=local + target_ddl + "\n")
    try:
        a.sql(f"select quillet.send_statistics('public', '{source}', 2, 'public', 'stt_gap')")
        by_name = (
            "select coalesce(attname, '?'), stadistinct, stavalues1::text"
            " from pg_statistic s left join pg_attribute on attrelid = starelid"
            " and attnum = staattnum where starelid = %s::regclass order by 1"
        )
        sent = a.sql(by_name, (source,))
        assert len(sent) == 2 and b.sql(by_name, ("stt_gap",)) == sent
    finally:
        b.psql("-1", input=local + "drop table stt_gap;\n")
        if source_ddl:
            a.psql("-1", input=local + f"drop table {source};\n")


def test_send_statistics_keeps_nothing_that_names_the_senders_own_types(stats_tables):
    # A type made on each node has an object id of that node: values,
    # operators and collations of the sender's would name other objects
    # (or none) on the receiver, and planning there would read them.
    a, b = stats_tables
    local = "set quillet.sync_schema = off;\n"
    b.psql("-1", input=local + "create type stt_pad as enum ('x');\n")
    for node in (a, b):
        node.psql(
            "-1",
            input=local + "create type stt_mood as enum ('sad', 'ok', 'happy');\n"
            "create table stt_enum(a int, m stt_mood);\n",
        )
    try:
        a.sql(
            "insert into stt_enum select g, (array['sad','ok','happy'])[g % 3 + 1]::stt_mood"
            " from generate_series(1, 3000) g"
        )
        a.sql("analyze stt_enum")
        a.sql("select quillet.send_statistics('public', 'stt_enum', 2, 'public', 'stt_enum')")
        # Column a's rows arrive; m's, which name the enum, stay home.
        rows = b.sql(
            "select staattnum, stavalues1::text from pg_statistic"
            " where starelid = 'stt_enum'::regclass order by 1"
        )
        assert [r[0] for r in rows] == [1]
        b.sql("explain select * from stt_enum where m = 'ok' and a < 5")
    finally:
        for node in (a, b):
            node.psql(
                "-1",
                input=local + "drop table stt_enum;\ndrop type stt_mood;\n"
                "drop type if exists stt_pad;\n",
            )


def test_send_statistics_of_values_stored_out_of_line(stats_tables):
    # Long, barely compressible common values: the statistics row is kept
    # out of line in pg_statistic's own storage on the sender.
    a, b = stats_tables
    local = "set quillet.sync_schema = off;\n"
    for node in (a, b):
        node.psql("-1", input=local + "create table stt_wide(a int, t text);\n")
    try:
        a.sql(
            "insert into stt_wide select g, (select string_agg(md5((g % 100)::text || i::text), '')"
            " from generate_series(1, 12) i) from generate_series(1, 5000) g"
        )
        a.sql("analyze stt_wide")
        with a.connect() as conn:
            conn.execute("set statement_timeout = '60s'")
            conn.execute(
                "select quillet.send_statistics('public', 'stt_wide', 2, 'public'," " 'stt_wide')"
            )
        values = (
            "select staattnum, stavalues1::text from pg_statistic"
            " where starelid = 'stt_wide'::regclass order by 1"
        )
        sent = a.sql(values)
        assert len(sent) == 2 and len(sent[1][1]) > 30000 and b.sql(values) == sent
    finally:
        for node in (a, b):
            node.psql("-1", input=local + "drop table stt_wide;\n")


def test_statistics_of_another_type_are_refused(stats_tables):
    # Rows that name a column of another type (or none): the planner would
    # read int4 values as text.
    a, b = stats_tables
    local(
        a,
        "create table st_int(a int, c int8)",
        "create table st_text(a text, c int8)",
        "insert into st_int select g % 10, g from generate_series(1, 3000) g",
        "analyze st_int",
    )
    local(
        b,
        "create table st_text(a text, c int8)",
        "insert into st_text select 'v' || g, g from generate_series(1, 3000) g",
    )
    definition = b.sql1("select quillet.get_attrs_definition('public', 'st_text')")
    rows = "select * from pg_statistic where starelid = 'st_int'::regclass order by staattnum"
    with a.connect() as conn:
        with pytest.raises(psycopg.errors.DatatypeMismatch) as info:
            conn.execute(
                "select quillet_probe.weft_set_relation_stats(2, 'public', 'st_text'," " %s, %s)",
                (definition, rows),
            )
        assert (
            info.value.diag.message_primary
            == "cannot set statistics: column 1 holds text, the values sent are integer"
        )
    assert b.sql1("select count(*) from pg_statistic where starelid = 'st_text'::regclass") == 0
    assert b.sql("explain select * from st_text where a = 'v5'")


def test_statistics_of_rows_a_policy_hides_are_not_sent(stats_tables):
    # Their most common values would show the hidden rows, as pg_stats knows.
    a, b = stats_tables
    local(
        b,
        "create table hidden_rows(v text)",
        "grant select on hidden_rows to bob",
        "insert into hidden_rows select 'private ' || (g % 3) from generate_series(1, 300) g",
        "alter table hidden_rows enable row level security",
        "create policy none_for_bob on hidden_rows for select to bob using (false)",
        "analyze hidden_rows",
    )
    query = (
        "select count(*) from quillet_probe.weft_get_relation_stats(2, 'public',"
        " 'hidden_rows', 0)"
    )
    with a.connect() as conn:
        assert conn.execute(query).fetchone()[0] == 1
    with a.connect(user="bob") as conn:
        assert conn.execute(query).fetchone()[0] == 0


def test_execute_sql_at_runs_on_a_worker_there(nodes):
    a = nodes[0]
    with a.connect() as conn:
        conn.execute("select quillet.weft_execute_sql_at('select 42', 'quillet_rg_2', true)")
        with pytest.raises(psycopg.Error) as info:
            conn.execute("select quillet.weft_execute_sql_at('select 1/0', 'quillet_rg_2', true)")
        assert info.value.diag.sqlstate == "22012"
        with pytest.raises(psycopg.errors.UndefinedObject):
            conn.execute("select quillet.weft_execute_sql_at('select 1', 'no_such_server')")
        # A close for a stream no router knows: dropped, nothing breaks.
        conn.execute("select quillet.weft_test_closing_packet('quillet_rg_2')")
    # (The probe keeps a transport attachment of its own: another session.)
    with a.connect() as conn:
        assert remote(conn, 2, "select 'still'") == [("still",)]


@pytest.mark.parametrize(
    "call",
    [
        "select quillet.weft_execute_sql_at('select 1', 'quillet_rg_2', true)",
        "select quillet.weft_test_closing_packet('quillet_rg_2')",
        "select quillet.bench_any('select 1', 0)",
        "select quillet.bench_ev('quillet_rg_2')",
        "select * from quillet.mp_plan_cache()",
    ],
)
def test_transport_test_functions_are_not_for_everyone(nodes, call):
    with nodes[0].connect(user="bob") as conn:
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            conn.execute(call)


def test_bench_any_once(nodes):
    assert nodes[0].sql1("select quillet.bench_any('select 1', 0)") == 1


@pytest.mark.parametrize(
    "call",
    [
        "select quillet.bench_ev('quillet_rg_2')",  # one burst, one reply
        "select quillet.bench_ev(array['quillet_rg_2', 'quillet_rg_3'], 'payload', 0, 3, 2)",
        "select quillet.bench_ev('quillet_rg_3', repeat('x', 5000), 1, 4, 1, 1000)",
        "select quillet.bench_ev('quillet_rg_2', '', 1, 1, -1)",  # endless echo, replies counted
    ],
)
def test_bench_ev_measures_echoes_of_other_nodes_workers(nodes, call):
    a, b, c = nodes
    busy = (
        "select count(*) from pg_stat_activity where backend_type = 'weftworm'"
        " and query = 'sending echo response'"
    )
    with a.connect() as conn:
        assert conn.execute(call).fetchone()[0] > 0
        # Replies still on their way are dropped: the session goes on.
        conn.execute("select quillet.weft_execute_sql_at('select 1', 'quillet_rg_2', true)")
    # The session ended: so did every echo it asked for.
    deadline = time.monotonic() + 15
    while b.sql1(busy) + c.sql1(busy) != 0:
        assert time.monotonic() < deadline
        time.sleep(0.2)


@pytest.mark.parametrize(
    "servers, message",
    [
        ("null::text", "server(s) arg should not be NULL or empty"),
        ("'{}'::text[]", "array should not be empty"),
        ("array['quillet_rg_2', null]", "array should not contain NULLs"),
        ("'{{quillet_rg_2}}'::text[]", "array should contain only 1 dimension"),
        ("'nowhere'", 'foreign server "nowhere" does not exist'),
    ],
)
def test_bench_ev_refuses_bad_servers(nodes, servers, message):
    with pytest.raises(psycopg.errors.Error, match=re.escape(message)):
        nodes[0].sql(f"select quillet.bench_ev({servers})")


def test_a_cancelled_bench_ev_returns_its_rate_so_far(nodes):
    notices = []
    with nodes[0].connect() as conn:
        conn.add_notice_handler(lambda d: notices.append(d.message_primary))
        conn.execute("set statement_timeout = '1s'")
        # duration -1: until cancelled
        assert conn.execute("select quillet.bench_ev('quillet_rg_2', '', -1)").fetchone()[0] > 0
        assert any(re.fullmatch(r"------ \d+ ------- ", n) for n in notices), notices
        conn.execute("reset statement_timeout")
        conn.execute("select quillet.weft_execute_sql_at('select 1', 'quillet_rg_2', true)")


@pytest.mark.parametrize(
    "setting, line",
    [
        ("log_statement = 'all'", "LOG:  statement: select 'logged job {}'"),
        ("log_min_duration_statement = 0", " ms  statement: select 'logged job {}'"),
    ],
    ids=["statement", "duration"],
)
def test_jobs_are_logged_as_statements_are(nodes, setting, line):
    a, b = nodes[0], nodes[1]
    local(b, f"alter system set {setting}")
    b.sql("select pg_reload_conf()")
    try:
        time.sleep(0.5)
        with a.connect() as conn:
            remote(conn, 2, f"select 'logged job {setting.split()[0]}'")
        deadline = time.monotonic() + 10
        while line.format(setting.split()[0]) not in b.log_text():
            assert time.monotonic() < deadline
            time.sleep(0.1)
    finally:
        local(b, f"alter system reset {setting.split()[0]}")
        b.sql("select pg_reload_conf()")
