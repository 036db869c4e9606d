"""Executor workers serving other nodes' queries over the transport, on three
loopback nodes: parameters in their binary forms, rows of every size class,
errors with their SQLSTATE, cancel; the role the requester's user mapping
names (never the worker's superuser rights); no session state from one job
to the next; jobs queued while every worker is busy and refused over the
limit; a worker killed mid-query; the plan cache and its listing."""
import os
import signal
import threading
import time

import psycopg
import pytest

from conftest import free_weft_port, in_thread, quillet_server

UUID = "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f"
MAX_MESSAGE = 32768
TUPLE_MAX = MAX_MESSAGE - 40
QUEUE = 2
WORKERS = 2


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    ports = [free_weft_port() for _ in range(3)]
    nodes = [quillet_server(pg_module_factory, conf={
        "quillet.rgid": i + 1, "quillet.weft_use_port": ports[i], "quillet.cluster_uuid": UUID,
        "quillet.weft_hello_timeout": 5, "quillet.weft_max_message": MAX_MESSAGE,
        "quillet.weft_num_workers": WORKERS,
        "quillet.weft_unassigned_job_queue_size": QUEUE,
        "quillet.plan_cache_mem": "512kB"}) for i in range(3)]
    for i, node in enumerate(nodes):
        script = ["create extension quillet cascade;", "create extension quillet_probe;",
                  f"insert into quillet.repgroups values ({i + 1}, null);",
                  "create role bob login;", "create role carol login;",
                  "grant usage on schema quillet_probe, quillet to bob, carol;",
                  "grant execute on all functions in schema quillet_probe to bob, carol;"]
        for j, other in enumerate(nodes):
            if j == i:
                continue
            srv = f"quillet_rg_{j + 1}"
            script += [
                f"create server {srv} foreign data wrapper postgres_fdw options"
                f" (host '127.0.0.1', port '{other.port}', dbname 'postgres',"
                f" weft_port '{ports[j]}');",
                f"create user mapping for bob server {srv} options (user 'bob');",
                # carol acts as a role that exists nowhere else
                f"create user mapping for carol server {srv} options (user 'nobody_there');",
                f"insert into quillet.repgroups select {j + 1}, oid from pg_foreign_server"
                f" where srvname = '{srv}';"]
        node.psql("-1", input="\n".join(script))
    for node in nodes:
        node.sql("select pg_reload_conf()")
    b = nodes[1]
    b.psql("-1", input="""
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
""")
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
        f" %s) as t({columns})", (query, cache)).fetchall()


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
    return [r[0] for r in node.sql(
        "select pid from pg_stat_activity where backend_type = 'weftworm' order by pid")]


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
    ("numeric", "numeric_send(-12345678901234567890.123456789)",
     "-12345678901234567890.123456789"),
    ("text", "textsend('\u00e9t\u00e9 ' || repeat('x', 5000))", "\u00e9t\u00e9 " + "x" * 5000),
    ("bool", "boolsend(true)", "true"),
    ("date", "date_send('2024-02-29')", "2024-02-29"),
    ("timestamptz", "timestamptz_send('2024-02-29 12:34:56.789+00')",
     "2024-02-29 12:34:56.789+00"),
    ("uuid", "uuid_send('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11')",
     "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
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


@pytest.mark.parametrize("query, params, sqlstate, message", [
    # one byte more than an int4 takes
    ("select $1::int4", "array['\\x0000000100'::bytea]", "22P03",
     "incorrect binary data format in plan parameter 1"),
    ("select $1::int4, $2::int4", "array[int4send(1), '\\x00000001ff'::bytea]", "22P03",
     "incorrect binary data format in plan parameter 2"),
    ("select 1/0", None, "22012", "division by zero"),
    ("select * from no_such_table", None, "42P01", 'relation "no_such_table" does not exist'),
    ("insert into open_rows values ('x') returning v", None, None, None),
], ids=["extra-byte", "second-param", "division", "missing-table", "write"])
def test_errors_come_back_with_their_sqlstate(nodes, query, params, sqlstate, message):
    with nodes[0].connect() as conn:
        with pytest.raises(psycopg.Error) as info:
            remote(conn, 2, query, params)
        if sqlstate is not None:
            assert (info.value.diag.sqlstate, info.value.diag.message_primary) == \
                (sqlstate, message)
        # The worker goes on with the next request.
        assert remote(conn, 2, "select 'next'") == [("next",)]
    assert nodes[1].sql1("select count(*) from open_rows") == 0


# One text column of n characters: a minimal tuple of 20 + n bytes.
@pytest.mark.parametrize("sql, n_rows, width", [
    ("select repeat('s', 10) from generate_series(1, 5000)", 5000, 10),
    (f"select repeat('q', {TUPLE_MAX - 20})", 1, TUPLE_MAX - 20),
    (f"select repeat('q', {TUPLE_MAX - 19})", 1, TUPLE_MAX - 19),
    (f"select repeat('q', {MAX_MESSAGE - 34 - 19})", 1, MAX_MESSAGE - 34 - 19),
    ("select repeat(md5(g::text), 40000) from generate_series(1, 3) g", 3, 32 * 40000),
], ids=["many-small", "exactly-one-message", "big-tuple", "one-byte-over", "many-chunks"])
def test_rows_of_every_size_come_back(nodes, sql, n_rows, width):
    with nodes[0].connect() as conn:
        rows = remote(conn, 2, sql)
    assert len(rows) == n_rows and all(len(r[0]) == width for r in rows)


def test_toasted_values_come_back_whole(nodes):
    want = nodes[1].sql1("select md5(v) from toasted")
    with nodes[0].connect() as conn:
        (got,) = remote(conn, 2, "select v from toasted")
    assert conn.closed or True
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
        t, box = in_thread(lambda: remote(
            conn, 2, "select pg_sleep(0.01) from generate_series(1, 100000)"))
        time.sleep(1)
        a.sql("select pg_cancel_backend(%s)", (pid,))
        t.join(10)
        assert isinstance(box.get("error"), psycopg.errors.QueryCanceled)
    # The worker left the job: nothing of it runs there any more.
    deadline = time.monotonic() + 10
    while b.sql1("select count(*) from pg_stat_activity where backend_type = 'weftworm'"
                 " and query like '%generate_series(1, 100000)%' and state = 'active'"):
        assert time.monotonic() < deadline
        time.sleep(0.1)


def test_the_job_runs_as_the_mapped_role(nodes):
    a = nodes[0]
    with a.connect(user="bob") as conn:
        rows = remote(conn, 2, "select session_user::text, current_user::text,"
                      " current_setting('is_superuser')", columns="s text, c text, su text")
        assert rows == [("bob", "bob", "off")]
        assert remote(conn, 2, "select count(*)::text from open_rows") == [("0",)]


@pytest.mark.parametrize("query, sqlstate", [
    ("select v from secret", "42501"),
    ("select set_config('role', 'postgres', false)", "42501"),
    ("select set_config('session_authorization', 'postgres', false)", "42501"),
    ("select pg_read_file('postgresql.conf')", "42501"),
    # the workers run as the bootstrap superuser between jobs
    ("select pg_terminate_backend(pid)::text from unnest(array[{workers}]) pid", "42501"),
], ids=["no-select", "set-role", "session-authorization", "read-file", "terminate-other-worker"])
def test_a_role_gets_no_more_than_its_rights(nodes, query, sqlstate):
    query = query.format(workers=",".join(str(p) for p in worker_pids(nodes[1])))
    with nodes[0].connect(user="bob") as conn:
        with pytest.raises(psycopg.Error) as info:
            remote(conn, 2, query)
        assert info.value.diag.sqlstate == sqlstate
        # The next job of the worker is bob's again, not the superuser's.
        assert remote(conn, 2, "select current_user::text") == [("bob",)]


def test_a_role_missing_on_the_serving_node_is_a_clear_error(nodes):
    with nodes[0].connect(user="carol") as conn:
        with pytest.raises(psycopg.Error) as info:
            remote(conn, 2, "select 1::text")
    assert info.value.diag.sqlstate == "42704"
    assert info.value.diag.message_primary == 'role "nobody_there" does not exist on this node'


@pytest.mark.parametrize("leave, look, clean", [
    ("select leave_setting()", "select current_setting('work_mem')", None),
    ("select leave_lock()::text", "select count(*)::text from pg_locks"
     " where locktype = 'advisory' and objid = 4242", "0"),
    ("select leave_prepared()::text", "select count(*)::text from pg_prepared_statements", "0"),
    ("select leave_temp()::text", "select coalesce(to_regclass('pg_temp.leftover_t')::text, '')",
     ""),
    ("select set_config('search_path', 'nowhere', false)", "select current_setting('search_path')",
     '"$user", public'),
], ids=["setting", "advisory-lock", "prepared", "temp-table", "search-path"])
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
    assert b.sql1("select count(*) from pg_locks where locktype = 'advisory'"
                  " and objid = 4242") == 0


def test_more_requests_than_workers_wait_then_over_the_limit_are_refused(nodes):
    a = nodes[0]
    conns = [a.connect() for _ in range(WORKERS + QUEUE + 1)]
    try:
        threads = []
        for conn in conns[:WORKERS + QUEUE]:
            threads.append(in_thread(lambda conn=conn: remote(conn, 2, "select pg_sleep(2)::text")))
        time.sleep(0.8)
        with pytest.raises(psycopg.Error) as info:
            remote(conns[-1], 2, "select 1::text")
        assert info.value.diag.sqlstate == "53400"
        assert info.value.diag.message_primary == "no available workers"
        assert info.value.diag.message_detail == \
            '"quillet.weft_unassigned_job_queue_size" reached'
        for t, box in threads:
            t.join(30)
            assert box.get("result") == [("",)], box
    finally:
        for conn in conns:
            conn.close()
    with a.connect() as conn:
        assert remote(conn, 2, "select 'free again'") == [("free again",)]


def test_plan_cache_hits_and_two_users_give_two_entries(nodes):
    a = nodes[0]
    text = "select ($1::int + 1)::text"
    with a.connect() as conn:
        for i in range(3):
            assert remote(conn, 2, text, "array[int4send(%d)]" % i, cache=True) == [(str(i + 1),)]
    with a.connect(user="bob") as conn:
        assert remote(conn, 2, text, "array[int4send(5)]", cache=True) == [("6",)]
    rows = a.sql("select rgid, custom_plans + generic_plans, plan_bytes > 0"
                 " from quillet.mp_plan_cache() where query = %s order by 2", (text,))
    # One entry per user: bob's ran once, the superuser's three times.
    assert rows == [(2, 1, True), (2, 3, True)]


def test_plan_cache_evicts_the_least_recently_used_at_its_limit(nodes):
    a = nodes[0]
    texts = [f"select ($1::int + {i})::text from generate_series(1, 3)"
             " where $1::int > 0 or $1::int is null" for i in range(200)]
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
            pids = [r[0] for r in b.sql(
                "select pid from pg_stat_activity where backend_type = 'weftworm'"
                " and query = 'select pg_sleep(30)::text'")]
            if pids:
                break
            assert time.monotonic() < deadline
            time.sleep(0.1)
        started = time.monotonic()
        os.kill(pids[0], signal.SIGKILL)
        t.join(20)
        assert time.monotonic() - started < 15
        assert isinstance(box.get("error"), psycopg.Error), box
        assert box["error"].diag.sqlstate.startswith("08") or \
            box["error"].diag.sqlstate == "57P01", box["error"].diag.sqlstate
    wait_until_served(a, 2)
    assert len(worker_pids(b)) == WORKERS
