"""CacheDB's main thread on a real server, through the test build's copy of
the pooler (wendrel_services_test), which offers the CacheDB settings and a
debug-service command that hands requests to the main thread from coroutines
on the worker threads, as client connections will.  Covered: the column
query and the three statements for tables with composite keys, quoted names
and odd types; hostile names and values; tables without a key; coalescing of
concurrent requests for one key (counted in pg_stat_statements); server
sessions that die while idle or under a request; CacheDB staying off in a
normal build."""

import json
import os
import re
import threading

import psycopg
import pytest

from crvtest import wait_until
from crvtest.ports import reserve_port
from test_services import Client, doubles, dump, listening_ports
from crvtest.pooler import accepts, wait_listening
from test_worker import worker_pid

DB, USER = "cache db", 'cache "user'
CONNECTIONS = 2


class CacheDbPooler:
    def __init__(self, factory):
        self.p2l = reserve_port()
        self.p2f = reserve_port()
        self.services = reserve_port()
        self.cachedb = reserve_port()
        self.server = factory.create(
            preload=["wendrel_services_test", "pg_stat_statements"],
            conf={
                "wendrel.port": self.p2l.port,
                "wendrel.p2f_port": self.p2f.port,
                "wendrel.address": "127.0.0.1",
                "wendrel.workers": 2,
                "wendrel.backend_pool_local_total_limit": 8,
                "wendrel.backend_pool_local_bucket_limit": 8,
                "wendrel.services_enabled": True,
                "wendrel.services_debug_enabled": True,
                "wendrel.services_metrics_enabled": True,
                "wendrel.services_port": self.services.port,
                "wendrel.cachedb_enabled": True,
                "wendrel.cachedb_port": self.cachedb.port,
                "wendrel.cachedb_dbname": DB,
                "wendrel.cachedb_username": USER,
                "wendrel.cachedb_connections_to_pg": CONNECTIONS,
            },
        )
        wait_listening(self)
        wait_until(lambda: accepts(self.services.port), timeout=60, what="services port open")
        self.metrics = Client(self.services.port)

    def sql(self, query, params=None):
        """As CacheDB's user, the owner of its tables."""
        return self.server.sql(query, params, dbname=DB, user=USER)

    def counter(self, name):
        return int(doubles(dump(self.metrics), "cachedb")[name])

    def sessions(self):
        return {
            r[0]
            for r in self.server.sql("select pid from pg_stat_activity where usename = %s", (USER,))
        }


@pytest.fixture(scope="module")
def pooler(pg_module_factory):
    p = CacheDbPooler(pg_module_factory)
    p.server.sql(f'create role "{USER.replace(chr(34), chr(34) * 2)}" login')
    p.server.sql(f'create database "{DB}" owner "{USER.replace(chr(34), chr(34) * 2)}"')
    p.server.sql("create extension pg_stat_statements", dbname=DB)
    yield p
    p.metrics.close()


def request(pooler, op, schema, table, key="", body="", count=1, database=DB):
    """Runs `count` concurrent requests; one answer line per request."""
    c = Client(pooler.services.port)
    try:
        fields = [op, database, schema, table, key, body, str(count)]
        reply = c.reply(1, 1, "\x1f".join(fields).encode())
    finally:
        c.close()
    assert reply[:3] == b"\x01\x01\x00", reply
    return reply[3:].decode().split("\n")


def row(line):
    assert line.startswith("row "), line
    return json.loads(line[4:])


def statement_calls(pooler, prefix):
    """How often the server ran statements whose text starts with prefix."""
    return pooler.server.sql1(
        "select coalesce(sum(calls), 0) from pg_stat_statements " "where starts_with(query, %s)",
        (prefix,),
        dbname=DB,
    )


ODD_SCHEMA, ODD_TABLE = 'Odd "Schema', 'we"ird tab'


@pytest.fixture(scope="module")
def odd_table(pooler):
    s, t = ODD_SCHEMA.replace('"', '""'), ODD_TABLE.replace('"', '""')
    pooler.sql(f'create schema "{s}"')
    pooler.sql(
        f'''create table "{s}"."{t}" (
        "select" text, "K a" int, "k""b" text, doc jsonb, amount numeric(12, 3),
        at timestamptz, tags int[], raw bytea, dropped int,
        primary key ("K a", "k""b"))'''
    )
    pooler.sql(f'alter table "{s}"."{t}" drop column dropped')
    return s, t


def test_column_query_finds_a_composite_key_by_its_quoted_names(pooler, odd_table):
    assert request(pooler, "meta", ODD_SCHEMA, ODD_TABLE) == ['table K a,k"b']


@pytest.mark.parametrize(
    "key,body",
    [
        (
            {"K a": 1, 'k"b': "plain"},
            {
                "select": "s",
                "K a": 1,
                'k"b': "plain",
                "doc": {"a": [1, 2]},
                "amount": 12.5,
                "at": "2024-02-29T12:00:00+00:00",
                "tags": [3, 1],
                "raw": "\\x00ff",
            },
        ),
        # Values reach the server only as the statement's parameter.
        (
            {"K a": 2, 'k"b': "x'); drop table victim; --"},
            {"select": "'; drop table victim; --", "K a": 2, 'k"b': "x'); drop table victim; --"},
        ),
        ({"K a": -3, 'k"b': "ünï\\\"code\u2028"}, {"K a": -3, 'k"b': "ünï\\\"code\u2028"}),
    ],
)
def test_set_get_del_round_trip_through_sql(pooler, odd_table, key, body):
    s, t = odd_table
    pooler.sql("create table if not exists victim (x int)")
    k, b = json.dumps(key), json.dumps(body)
    [written] = request(pooler, "set", ODD_SCHEMA, ODD_TABLE, k, b)
    assert row(written)["K a"] == key["K a"] and row(written)['k"b'] == key['k"b']
    stored = pooler.sql(f'select to_jsonb(x) from "{s}"."{t}" x where "K a" = %s', (key["K a"],))
    assert len(stored) == 1
    for name, value in body.items():
        if name not in ("amount", "at"):
            assert stored[0][0][name] == value, name
    # Served from the cache or from SQL, the same row.
    assert row(request(pooler, "get", ODD_SCHEMA, ODD_TABLE, k)[0]) == row(written)
    # An update through the same statement keeps one row.
    body2 = dict(body, select="second")
    assert (
        row(request(pooler, "set", ODD_SCHEMA, ODD_TABLE, k, json.dumps(body2))[0])["select"]
        == "second"
    )
    assert row(request(pooler, "get", ODD_SCHEMA, ODD_TABLE, k)[0])["select"] == "second"
    assert row(request(pooler, "del", ODD_SCHEMA, ODD_TABLE, k)[0])["select"] == "second"
    assert request(pooler, "get", ODD_SCHEMA, ODD_TABLE, k) == ["none"]
    assert (
        pooler.sql(f'select count(*) from "{s}"."{t}" where "K a" = %s', (key["K a"],))[0][0] == 0
    )
    assert pooler.sql("select count(*) from victim")[0][0] == 0


def test_a_row_written_by_sql_is_read_through_once_then_cached(pooler, odd_table):
    s, t = odd_table
    pooler.sql(f'insert into "{s}"."{t}" ("K a", "k""b", "select") values (7, \'seven\', \'x\')')
    key = '{"K a": 7, "k\\"b": "seven"}'
    gets = pooler.counter("sql_gets")
    assert row(request(pooler, "get", ODD_SCHEMA, ODD_TABLE, key)[0])["select"] == "x"
    assert pooler.counter("sql_gets") == gets + 1
    assert row(request(pooler, "get", ODD_SCHEMA, ODD_TABLE, key)[0])["select"] == "x"
    assert pooler.counter("sql_gets") == gets + 1


@pytest.mark.parametrize(
    "table",
    [
        'x"; drop table victim2; --',
        "x'); drop table victim2; --",
        "tab\\le.with.dots",
    ],
)
def test_hostile_table_names_are_only_ever_identifiers(pooler, table):
    pooler.sql("create table if not exists victim2 (x int)")
    quoted = table.replace('"', '""')
    pooler.sql(f'create table "{quoted}" (id int primary key, v text)')
    assert request(pooler, "meta", "public", table) == ["table id"]
    assert row(request(pooler, "set", "public", table, '{"id": 1}', '{"id": 1, "v": "a"}')[0]) == {
        "id": 1,
        "v": "a",
    }
    assert row(request(pooler, "get", "public", table, '{"id": 1}')[0]) == {"id": 1, "v": "a"}
    assert pooler.sql(f'select v from "{quoted}"') == [("a",)]
    assert pooler.sql("select to_regclass('victim2') is not null")[0][0]


@pytest.mark.parametrize(
    "op,key,body",
    [
        ("get", "not json", ""),
        ("get", '{"id": "abc"}', ""),
        ("set", '{"id": 5}', '{"id": 5, "v": '),
        ("set", '{"id": 5}', '{"id": 99999999999}'),
        ("del", "[1, 2]", ""),
    ],
)
def test_a_statement_the_server_refuses_is_an_error_and_the_session_goes_on(pooler, op, key, body):
    pooler.sql("create table if not exists typed (id int primary key, v text)")
    pooler.sql("insert into typed values (1, 'one') on conflict do nothing")
    # 103: the server refused it, in its own words.
    assert request(pooler, op, "public", "typed", key, body) == ["error 103"]
    # Nothing was cached for the key and the next request is served.
    assert row(request(pooler, "get", "public", "typed", '{"id": 1}')[0]) == {"id": 1, "v": "one"}
    assert pooler.sql("select count(*) from typed") == [(1,)]


def test_tables_without_a_key_are_negative_and_refuse_writes(pooler):
    pooler.sql("create table no_key (id int, v text)")
    assert request(pooler, "meta", "public", "no_key") == ["no table"]
    assert request(pooler, "meta", "public", "does_not_exist") == ["no table"]
    # The main thread refuses a write sent anyway (20: no key to match on).
    assert request(pooler, "set", "public", "no_key", '{"id": 1}', '{"id": 1}') == ["error 20"]
    assert pooler.sql("select count(*) from no_key")[0][0] == 0


def run_in_background(fn, *args):
    out = {}
    thread = threading.Thread(target=lambda: out.setdefault("value", fn(*args)), daemon=True)
    thread.start()
    return thread, out


def locked(pooler, table):
    """A session holding an exclusive lock on the table: statements on it wait."""
    conn = pooler.server.connect(dbname=DB, user=USER, autocommit=False)
    conn.execute(f"lock table {table} in access exclusive mode")
    return conn


def wait_passes(pooler, at_least):
    wait_until(
        lambda: pooler.counter("pass_to_main") >= at_least,
        timeout=60,
        what=f"{at_least} hand-offs at the main thread",
    )


@pytest.fixture
def hot(pooler):
    pooler.sql("create table if not exists hot (id int primary key, v text)")
    pooler.sql("truncate hot")
    pooler.sql("insert into hot values (1, 'one'), (2, 'two'), (3, 'three'), (4, 'four')")
    # Metadata first, so that only the row statements wait on the lock.
    assert request(pooler, "meta", "public", "hot") == ["table id"]
    pooler.server.sql("select pg_stat_statements_reset()", dbname=DB)
    return 'SELECT pg_catalog.row_to_json(target.*) FROM ONLY "public"."hot"'


def test_concurrent_gets_for_one_key_reach_sql_once(pooler, hot):
    gets, reuses = pooler.counter("sql_gets"), pooler.counter("sql_result_reuses")
    passes = pooler.counter("pass_to_main")
    conn = locked(pooler, "hot")
    try:
        thread, out = run_in_background(
            request, pooler, "get", "public", "hot", '{"id": 1}', "", 10
        )
        # Each request hands over its metadata look-up and its GET.
        wait_passes(pooler, passes + 20)
    finally:
        conn.commit()
        conn.close()
    thread.join(120)
    assert out["value"] == ['row {"id":1,"v":"one"}'] * 10
    assert pooler.counter("sql_gets") == gets + 1
    assert pooler.counter("sql_result_reuses") == reuses + 9
    assert statement_calls(pooler, hot) == 1


def test_gets_behind_a_set_receive_the_row_it_wrote(pooler, hot):
    passes = pooler.counter("pass_to_main")
    conn = locked(pooler, "hot")
    try:
        first, before = run_in_background(
            request, pooler, "get", "public", "hot", '{"id": 2}', "", 3
        )
        wait_passes(pooler, passes + 6)
        write, written = run_in_background(
            request, pooler, "set", "public", "hot", '{"id": 2}', '{"id": 2, "v": "new"}'
        )
        wait_passes(pooler, passes + 8)
        after, later = run_in_background(
            request, pooler, "get", "public", "hot", '{"id": 2}', "", 3
        )
        wait_passes(pooler, passes + 14)
    finally:
        conn.commit()
        conn.close()
    for t in (first, write, after):
        t.join(120)
    assert before["value"] == ['row {"id":2,"v":"two"}'] * 3
    assert written["value"] == ['row {"id":2,"v":"new"}']
    assert later["value"] == ['row {"id":2,"v":"new"}'] * 3
    assert statement_calls(pooler, hot) == 1
    assert statement_calls(pooler, 'MERGE INTO ONLY "public"."hot"') == 1


def test_many_clients_on_several_keys_all_answered_and_the_cache_ends_as_sql(pooler, hot):
    keys = range(10, 18)
    pooler.sql("insert into hot select g, 'v' || g from generate_series(10, 17) g")
    jobs = []
    for k in keys:
        jobs += [
            ("get", k, "", 20),
            ("set", k, json.dumps({"id": k, "v": f"w{k}"}), 1),
            ("get", k, "", 20),
            ("del", k + 100, "", 5),
        ]
    running = [
        run_in_background(request, pooler, op, "public", "hot", json.dumps({"id": k}), body, n)
        for op, k, body, n in jobs
    ]
    for (op, k, _, n), (thread, out) in zip(jobs, running):
        thread.join(120)
        assert not thread.is_alive()
        allowed = {
            "get": {f'row {{"id":{k},"v":"v{k}"}}', f'row {{"id":{k},"v":"w{k}"}}'},
            "set": {f'row {{"id":{k},"v":"w{k}"}}'},
            "del": {"none"},
        }[op]
        assert len(out["value"]) == n and set(out["value"]) <= allowed, (op, k, out)
    # Every key's requests ran one statement at a time in arrival order:
    # the cache holds what the server holds.
    for k in keys:
        assert request(pooler, "get", "public", "hot", json.dumps({"id": k})) == [
            f'row {{"id":{k},"v":"w{k}"}}'
        ]
    assert pooler.sql("select count(*) from hot where id between 10 and 17 and v like 'w%'") == [
        (8,)
    ]


def test_an_idle_session_that_dies_is_replaced(pooler, hot):
    assert row(request(pooler, "get", "public", "hot", '{"id": 1}')[0])["v"] == "one"
    old = pooler.sessions()
    assert len(old) == CONNECTIONS
    pooler.server.sql(
        "select pg_terminate_backend(pid) from pg_stat_activity where usename = %s", (USER,)
    )
    wait_until(lambda: not (pooler.sessions() & old), timeout=60, what="sessions ended")
    pooler.sql("update hot set v = 'uno' where id = 1")
    answers = []

    def served():
        # A request may still meet a session the pooler has not seen die
        # yet: it is answered with an error, never left waiting.
        line = request(pooler, "del", "public", "hot", '{"id": 1}')[0]
        answers.append(line)
        return line.startswith("row ")

    wait_until(served, timeout=60, what="a new session")
    assert all(re.fullmatch(r"error \d+", a) for a in answers[:-1]), answers
    assert row(answers[-1])["v"] == "uno"
    new = pooler.sessions()
    assert new and not (new & old)


def test_a_session_killed_under_a_request_answers_it_with_an_error(pooler, hot):
    assert row(request(pooler, "get", "public", "hot", '{"id": 3}')[0])["v"] == "three"
    passes = pooler.counter("pass_to_main")
    conn = locked(pooler, "hot")
    try:
        thread, out = run_in_background(
            request, pooler, "set", "public", "hot", '{"id": 3}', '{"id": 3, "v": "lost"}'
        )
        wait_passes(pooler, passes + 2)
        wait_until(
            lambda: pooler.server.sql1(
                "select count(*) from pg_stat_activity where usename = %s and wait_event_type = 'Lock'",
                (USER,),
            )
            == 1,
            timeout=60,
            what="the statement waiting on the lock",
        )
        pooler.server.sql(
            "select pg_terminate_backend(pid) from pg_stat_activity "
            "where usename = %s and wait_event_type = 'Lock'",
            (USER,),
        )
        thread.join(120)
        assert "value" in out, "the request was left waiting"
        assert re.fullmatch(r"error \d+", out["value"][0]), out
    finally:
        conn.commit()
        conn.close()
    assert pooler.sql("select v from hot where id = 3") == [("three",)]
    wait_until(
        lambda: request(pooler, "set", "public", "hot", '{"id": 3}', '{"id": 3, "v": "kept"}')[
            0
        ].startswith("row "),
        timeout=60,
        what="a request served after the kill",
    )
    assert pooler.sql("select v from hot where id = 3") == [("kept",)]
    # The failed write left the cache as it was: the row is the one written.
    assert row(request(pooler, "get", "public", "hot", '{"id": 3}')[0])["v"] == "kept"


def test_turning_the_pooler_off_under_a_waiting_request_and_on_again(pooler, hot):
    srv = pooler.server
    assert row(request(pooler, "get", "public", "hot", '{"id": 1}')[0])["v"] == "one"
    passes = pooler.counter("pass_to_main")
    conn = locked(pooler, "hot")
    waiting = "select pid from pg_stat_activity where usename = %s and wait_event_type = 'Lock'"
    try:
        thread, _ = run_in_background(request, pooler, "get", "public", "hot", '{"id": 4}')
        wait_passes(pooler, passes + 2)
        wait_until(
            lambda: srv.sql(waiting, (USER,)), timeout=60, what="the GET waiting on the lock"
        )
        [(blocked,)] = srv.sql(waiting, (USER,))
        # The stop does not wait for the statement: the main thread answers
        # what waits and closes its connections (the server notices the one
        # under the lock once it has the lock or its lock_timeout has passed,
        # which a loaded machine may reach first).
        srv.set_conf(**{"wendrel.enabled": False})
        srv.reload()
        wait_until(
            lambda: not accepts(pooler.services.port), timeout=60, what="services port closed"
        )
        thread.join(120)
        assert not thread.is_alive()
        holder = conn.info.backend_pid
        wait_until(
            lambda: pooler.sessions() <= {holder, blocked},
            timeout=60,
            what="the idle CacheDB session closed",
        )
    finally:
        conn.commit()
        conn.close()
        wait_until(lambda: not pooler.sessions(), timeout=60, what="CacheDB sessions closed")
        srv.set_conf(**{"wendrel.enabled": True})
        srv.reload()
        wait_listening(pooler)
        wait_until(lambda: accepts(pooler.services.port), timeout=60, what="services port open")
        pooler.metrics = Client(pooler.services.port)
    assert row(request(pooler, "get", "public", "hot", '{"id": 4}')[0])["v"] == "four"
    assert "wd_redis_main" in thread_names(worker_pid(srv))


def test_without_a_server_session_every_waiting_request_gets_an_error(pg_factory):
    # A CacheDB user the server does not know: no connection can be made.
    p2l, p2f, services = reserve_port(), reserve_port(), reserve_port()
    srv = pg_factory.create(
        preload=["wendrel_services_test"],
        conf={
            "wendrel.port": p2l.port,
            "wendrel.p2f_port": p2f.port,
            "wendrel.address": "127.0.0.1",
            "wendrel.workers": 2,
            "wendrel.backend_pool_local_total_limit": 4,
            "wendrel.backend_pool_local_bucket_limit": 4,
            "wendrel.services_enabled": True,
            "wendrel.services_debug_enabled": True,
            "wendrel.services_port": services.port,
            "wendrel.cachedb_enabled": True,
            "wendrel.cachedb_username": "no such role",
            "wendrel.cachedb_dbname": "postgres",
        },
    )
    wait_until(lambda: accepts(services.port), timeout=60, what="services port open")
    srv.sql("create table t (id int primary key)")
    pooler = type("P", (), {"services": services})()
    for _ in range(2):  # the next request tries again, and fails the same way
        answers = request(pooler, "meta", "public", "t", count=5, database="postgres")
        assert len(answers) == 5 and all(re.fullmatch(r"error \d+", a) for a in answers), answers


def thread_names(pid):
    names = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/comm") as f:
            names.add(f.read().strip())
    return names


def test_the_main_thread_runs_in_the_test_build(pooler):
    assert "wd_redis_main" in thread_names(worker_pid(pooler.server))


def test_cachedb_stays_off_in_a_normal_build(pg_factory):
    p2l, p2f, cachedb = reserve_port(count=2), reserve_port(), reserve_port()
    srv = pg_factory.create(
        preload=["wendrel"],
        conf={
            "wendrel.port": p2l.port,
            "wendrel.p2f_port": p2f.port,
            "wendrel.address": "127.0.0.1",
            "wendrel.workers": 2,
            "wendrel.backend_pool_local_total_limit": 4,
            "wendrel.backend_pool_local_bucket_limit": 4,
            # Lines a user might write: the installed pooler does not offer them.
            "wendrel.cachedb_enabled": True,
            "wendrel.cachedb_port": cachedb.port,
            "wendrel.cachedb_address": "127.0.0.1",
        },
    )
    wait_until(lambda: accepts(p2l.port) and accepts(p2f.port), timeout=60, what="client ports")
    pid = worker_pid(srv)
    # A standalone pooler has no other node: no interconnect port.
    assert listening_ports(pid) == {p2l.port, p2f.port}
    assert not accepts(cachedb.port)
    assert "wd_redis_main" not in thread_names(pid)


def test_a_standalone_pooler_tries_no_interconnect_port(pg_factory):
    # The follower port right after the leader port, where the interconnect
    # of a pooler with other nodes listens: a standalone one leaves it alone.
    p2l = reserve_port(count=2)
    srv = pg_factory.create(
        preload=["wendrel"],
        conf={
            "wendrel.port": p2l.port,
            "wendrel.p2f_port": p2l.port + 1,
            "wendrel.address": "127.0.0.1",
            "wendrel.workers": 2,
            "wendrel.backend_pool_local_total_limit": 4,
            "wendrel.backend_pool_local_bucket_limit": 4,
        },
    )
    wait_until(lambda: accepts(p2l.port) and accepts(p2l.port + 1), timeout=60, what="ports")
    for port in (p2l.port, p2l.port + 1):
        with psycopg.connect(
            host="127.0.0.1", port=port, dbname="postgres", user="postgres", connect_timeout=20
        ) as conn:
            assert conn.execute("select 1").fetchone() == (1,)
    assert listening_ports(worker_pid(srv)) == {p2l.port, p2l.port + 1}
    assert "[wendrel server]" not in srv.log_text()


def test_a_statement_that_failed_to_prepare_is_prepared_again(pooler):
    # While the schema is out of reach, each session's first Parse of its GET
    # fails; once it is back, every session must prepare it anew rather than
    # bind a statement the server never created.  (A table gone or changed
    # is asked for again instead: test_cachedb_clients.py.)
    user = '"' + USER.replace('"', '""') + '"'
    pooler.server.sql("create schema if not exists fenced", dbname=DB)
    pooler.server.sql(
        "create table if not exists fenced.comeback (id int primary key, v text)", dbname=DB
    )
    pooler.server.sql(
        "insert into fenced.comeback select g, 'v' || g "
        "from generate_series(0, 9) g on conflict do nothing",
        dbname=DB,
    )
    pooler.server.sql(f"grant usage on schema fenced to {user}", dbname=DB)
    pooler.server.sql(f"grant select on fenced.comeback to {user}", dbname=DB)
    assert request(pooler, "meta", "fenced", "comeback") == ["table id"]
    pooler.server.sql(f"revoke usage on schema fenced from {user}", dbname=DB)
    for k in range(CONNECTIONS * 2):
        assert request(pooler, "get", "fenced", "comeback", json.dumps({"id": k})) == ["error 103"]
    pooler.server.sql(f"grant usage on schema fenced to {user}", dbname=DB)
    for k in range(CONNECTIONS * 2):
        assert request(pooler, "get", "fenced", "comeback", json.dumps({"id": k})) == [
            f'row {{"id":{k},"v":"v{k}"}}'
        ]


@pytest.mark.parametrize("database", ["postgres", "CACHE DB", 'cache db"', ""])
def test_a_key_naming_another_database_finds_no_table(pooler, database):
    # CacheDB's sessions run in its own database only: a same-named table
    # there must not answer for a key that names another one.
    pooler.sql("create table if not exists only_here (id int primary key, v text)")
    pooler.sql("insert into only_here values (1, 'here') on conflict do nothing")
    for op in ("meta", "get", "set", "del"):
        assert request(
            pooler, op, "public", "only_here", '{"id": 1}', '{"id": 1, "v": "x"}', database=database
        ) == ["no table"], op
    assert pooler.sql("select v from only_here") == [("here",)]
    assert row(request(pooler, "get", "public", "only_here", '{"id": 1}')[0])["v"] == "here"


def test_rows_larger_than_a_read_buffer_are_read_through_whole(pooler):
    pooler.sql("create table if not exists big (id int primary key, v text, b bytea)")
    pooler.sql(
        "insert into big values (2, repeat('y', 2000000), "
        "decode(repeat('ab', 1000000), 'hex')) on conflict do nothing"
    )
    # Several at once: one read-through, the rest from its result or the cache.
    for line in request(pooler, "get", "public", "big", '{"id": 2}', count=5):
        assert row(line) == {"id": 2, "v": "y" * 2000000, "b": "\\x" + "ab" * 1000000}


def test_requests_queued_behind_one_statement_run_in_arrival_order(pooler, hot):
    # While the first GET waits on the lock, writes and reads of the same key
    # queue up behind it: each read sees the write queued before it.
    steps = [
        ("get", "", 'row {"id":4,"v":"four"}'),
        ("del", "", 'row {"id":4,"v":"four"}'),
        ("get", "", "none"),
        ("set", '{"id": 4, "v": "back"}', 'row {"id":4,"v":"back"}'),
        ("get", "", 'row {"id":4,"v":"back"}'),
        ("set", '{"id": 4, "v": "last"}', 'row {"id":4,"v":"last"}'),
    ]
    passes = pooler.counter("pass_to_main")
    conn = locked(pooler, "hot")
    running = []
    try:
        for i, (op, body, _) in enumerate(steps):
            running.append(
                run_in_background(request, pooler, op, "public", "hot", '{"id": 4}', body)
            )
            wait_passes(pooler, passes + 2 * (i + 1))
    finally:
        conn.commit()
        conn.close()
    for (thread, out), (op, _, expected) in zip(running, steps):
        thread.join(120)
        assert out.get("value") == [expected], (op, out)
    assert pooler.sql("select v from hot where id = 4") == [("last",)]
    assert request(pooler, "get", "public", "hot", '{"id": 4}') == ['row {"id":4,"v":"last"}']


@pytest.mark.parametrize(
    "write, key, body, expected",
    [
        ("del", '{"id": 1}', "", "none"),
        ("set", '{"id": 2}', '{"id": 2, "v": "new"}', 'row {"id":2,"v":"new"}'),
    ],
)
def test_a_cached_read_arriving_behind_a_write_waits_for_it(pooler, write, key, body, expected):
    # The row is in the main thread's store when a read reaches it behind a
    # write of the same key still waiting on the lock (a worker whose
    # version lags sends such reads on): the read sees the write.
    pooler.sql("create table if not exists queued_read (id int primary key, v text)")
    pooler.sql("insert into queued_read values (1, 'old'), (2, 'old') on conflict do nothing")
    assert row(request(pooler, "get", "public", "queued_read", key)[0])["v"] == "old"
    passes = pooler.counter("pass_to_main")
    conn = locked(pooler, "queued_read")
    try:
        writing = run_in_background(request, pooler, write, "public", "queued_read", key, body)
        wait_passes(pooler, passes + 2)
        reading = run_in_background(request, pooler, "get", "public", "queued_read", key)
        wait_passes(pooler, passes + 4)
    finally:
        conn.commit()
        conn.close()
    for thread, _ in (writing, reading):
        thread.join(120)
    assert reading[1].get("value") == [expected]


def test_a_write_a_trigger_skips_is_an_error_and_caches_nothing(pooler):
    # A BEFORE trigger that returns NULL leaves the row as it was and the
    # statement returns no row: the write did not happen.
    pooler.sql("create table if not exists guarded (id int primary key, v text)")
    pooler.sql("insert into guarded values (1, 'kept') on conflict do nothing")
    assert row(request(pooler, "get", "public", "guarded", '{"id": 1}')[0])["v"] == "kept"
    pooler.sql(
        "create or replace function skip_write() returns trigger language plpgsql as "
        "$$ begin return null; end $$"
    )
    pooler.sql(
        "create or replace trigger skip before insert or update on guarded "
        "for each row execute function skip_write()"
    )
    for k in (1, 2):  # an update and an insert skipped
        key = json.dumps({"id": k})
        assert request(
            pooler, "set", "public", "guarded", key, json.dumps({"id": k, "v": "lost"})
        ) == ["error 6"]
    assert request(pooler, "get", "public", "guarded", '{"id": 1}') == ['row {"id":1,"v":"kept"}']
    assert request(pooler, "get", "public", "guarded", '{"id": 2}') == ["none"]
    assert pooler.sql("select * from guarded") == [(1, "kept")]
