"""CacheDB's client port on a real server, through the test build's copy of
the pooler (wendrel_services_test), which turns CacheDB on: redis-cli and
redis-py (a Redis client library) read, write and delete table rows with
GET, SET and DEL; the other commands; every error reply; one spelling of a
row key per cached row; writes through SQL beside writes through CacheDB;
many clients at once, pipelining, clients that send garbage, stop reading or
go away in the middle of a request."""

import json
import os
import re
import socket
import subprocess
import threading
import time

import pytest
import redis

from crvtest import wait_until
from crvtest.ports import reserve_port
from test_services import Client, accepts_on, doubles, dump
from crvtest.pooler import accepts, wait_listening

DB, USER = "cachedb", "cachedb_user"

KEY_FORM = (
    "CRUD key should be in form " "'CRUD:\"db\".\"schema\".\"table\":{\"pkfield\":\"json_value\"}'"
)
KEY_COLUMNS = "CRUD key should give every primary-key column a non-null value"
KEY_SPELLING = "CRUD key should give integer key columns integers and text key columns strings"
BODY_FORM = "SET body should be a JSON object naming the same row as its key"
SYSTEM_SCHEMA = "CRUD tables of system schemas (pg_*, information_schema) are not served"
KEY_LENGTH = "CRUD key should be at most 65535 bytes long"
STATEMENT_TIMEOUT = (
    "CRUD statement ran longer than wendrel.cachedb_statement_timeout: nothing was written"
)
LOCK_TIMEOUT = r"^CRUD row locked longer than wendrel.cachedb_lock_timeout: nothing was written$"
TABLE_CHANGED = (
    r"^CRUD table changed since CacheDB learned it: nothing was written, "
    r"send the request again$"
)
COUNTERS = [
    "store_size",
    "store_memory",
    "client_connect",
    "client_disconnect",
    "client_requests",
    "client_request_errors",
    "client_gets",
    "client_sets",
    "client_dels",
    "cache_hit",
    "cache_hit_in_main",
    "cache_miss",
    "cache_evict",
    "pass_to_main",
    "sql_meta",
    "sql_gets",
    "sql_sets",
    "sql_dels",
    "sql_result_reuses",
]


class CacheDb:
    def __init__(self, factory, **settings):
        self.p2l, self.p2f = reserve_port(), reserve_port()
        self.services, self.port = reserve_port(), reserve_port()
        conf = {
            "wendrel.port": self.p2l.port,
            "wendrel.p2f_port": self.p2f.port,
            "wendrel.address": "127.0.0.1",
            "wendrel.workers": 2,
            "wendrel.backend_pool_local_total_limit": 8,
            "wendrel.backend_pool_local_bucket_limit": 8,
            "wendrel.services_enabled": True,
            "wendrel.services_metrics_enabled": True,
            "wendrel.services_port": self.services.port,
            "wendrel.cachedb_enabled": True,
            "wendrel.cachedb_port": self.port.port,
            "wendrel.cachedb_dbname": DB,
            "wendrel.cachedb_username": USER,
        }
        conf.update(settings)
        self.server = factory.create(preload=["wendrel_services_test"], conf=conf)
        wait_listening(self)
        wait_until(lambda: accepts(self.port.port), timeout=60, what="CacheDB port open")
        wait_until(lambda: accepts(self.services.port), timeout=60, what="services port open")
        self.metrics = Client(self.services.port)

    def sql(self, query, params=None):
        return self.server.sql(query, params, dbname=DB, user=USER)

    def counter(self, name):
        return int(doubles(dump(self.metrics), "cachedb")[name])

    def client(self):
        return redis.Redis(
            host="127.0.0.1", port=self.port.port, decode_responses=True, socket_timeout=120
        )

    def cli(self, *args):
        out = subprocess.run(
            ["redis-cli", "-h", "127.0.0.1", "-p", str(self.port.port), *args],
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert out.returncode == 0, out.stderr
        return out.stdout.rstrip("\n")


def with_database(c):
    c.server.sql(f"create role {USER} login")
    c.server.sql(f"create database {DB} owner {USER}")
    return c


@pytest.fixture(scope="module")
def cdb(pg_module_factory):
    # A statement waiting for a row lock waits long here, for the lock and
    # for the statement bound: the tests that hold one want the wait, not
    # its bounds (tested on their own server), however slow the machine.
    c = with_database(
        CacheDb(
            pg_module_factory,
            **{
                "wendrel.cachedb_address": "127.0.0.1",
                "wendrel.cachedb_lock_timeout": 60000,
                "wendrel.cachedb_statement_timeout": 60000,
            },
        )
    )
    yield c
    c.metrics.close()


def cachedb_of_a_database(factory, dbname, encoding):
    """CacheDB serving a database of its own in `encoding`, owned by its
    role."""
    c = CacheDb(factory, **{"wendrel.cachedb_dbname": dbname})
    try:
        c.server.sql(f"create role {USER} login")
        c.server.sql(
            f"create database {dbname} owner {USER} encoding '{encoding}' "
            "template template0 locale 'C'"
        )
    except Exception:
        c.metrics.close()
        raise
    return c


def key(table, k, schema="public", db=DB):
    return f"CRUD:{db}.{schema}.{table}:{json.dumps(k)}"


def as_table(cdb, table, where):
    """The rows as the server writes them as JSON."""
    return [
        json.loads(r[0])
        for r in cdb.sql(f"select row_to_json(t.*)::text from {table} t where {where}")
    ]


# ---- raw RESP ----


class Raw:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.buf = bytearray()

    def send(self, data):
        self.sock.sendall(data)

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError(self.buf)
            self.buf += chunk
        out, self.buf = self.buf.split(b"\r\n", 1)
        return out

    def reply(self):
        """One reply, as bytes of its first line (bulk: its content)."""
        head = self.line()
        if head[:1] == b"$" and head != b"$-1":
            n = int(head[1:])
            while len(self.buf) < n + 2:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise EOFError(self.buf)
                self.buf += chunk
            body, self.buf = self.buf[:n], self.buf[n + 2 :]
            return body
        if head[:1] == b"*" and int(head[1:]) > 0:
            return [self.reply() for _ in range(int(head[1:]))]
        return head

    def closed(self):
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except (ConnectionResetError, socket.timeout):
            return False

    def close(self):
        self.sock.close()


def multibulk(*parts):
    out = b"*%d\r\n" % len(parts)
    for p in parts:
        p = p if isinstance(p, bytes) else p.encode()
        out += b"$%d\r\n%s\r\n" % (len(p), p)
    return out


@pytest.mark.parametrize(
    "request_bytes,answer",
    [
        (multibulk("GETX", "k"), b"-ERR Unknown command GETX"),
        (multibulk("GE", "k"), b"-ERR Unknown command GE"),
        (b"*0\r\n", b"-ERR Unknown command "),
        (b"   \r\n", b"-ERR Unknown command "),
        (multibulk("COMMAND", "DOCS"), b"*0"),
        (multibulk("command", "docs"), b"*0"),
        (multibulk("COMMAND"), b"-ERR Unknown command COMMAND"),
        (multibulk("COMMAND", "INFO"), b"-ERR Unknown command COMMAND"),
        (multibulk("ECHO", "a b\r\nc"), b"a b\r\nc"),
        # A part's length is taken at its word: what follows it up to the
        # line's end is skipped, and the next request is read in step.
        (b"*2\r\n$4\r\nECHO\r\n$1\r\nabc\r\n", b"a"),
        (b"ECHO 'x y'\r\n", b"x y"),
        (multibulk("ECHO"), b"-ERR wrong number of arguments for 'echo' command"),
        (multibulk("echo", "a", "b"), b"-ERR wrong number of arguments for 'echo' command"),
        (multibulk("HELLO", "3"), b"-ERR unknown command 'HELLO'"),
        # A client's name is echoed, never a line break that would end the reply.
        (multibulk("NO\r\n+OK"), b"-ERR Unknown command NO  +OK"),
        (multibulk("GeT", "k", "x"), b"-ERR GET/DEL request should contain only key"),
        (multibulk("DEL"), b"-ERR GET/DEL request should contain only key"),
        (multibulk("SET", "k"), b"-ERR SET request should contain key and body"),
        (multibulk("set", "k", "v", "w"), b"-ERR SET request should contain key and body"),
    ],
)
def test_commands_answer_and_the_connection_stays(cdb, request_bytes, answer):
    r = Raw(cdb.port.port)
    try:
        r.send(request_bytes)
        assert r.reply() == answer
        r.send(multibulk("ECHO", "still here"))
        assert r.reply() == b"still here"
    finally:
        r.close()


def test_quit_answers_then_closes_and_stat_lists_every_counter(cdb):
    r = Raw(cdb.port.port)
    r.send(multibulk("STAT") + multibulk("QUIT") + multibulk("ECHO", "never"))
    stat = r.reply()
    assert [k.decode() for k, _ in stat] == COUNTERS
    assert all(v.decode().isdigit() for _, v in stat), stat
    assert r.reply() == b"+OK"
    assert r.closed()
    r.close()


@pytest.mark.parametrize(
    "garbage,log",
    [
        (b"*1\r\nGET\r\n", "redis: wrong character"),
        (b"*2000\r\n", "Too many parts in Redis request"),
        (b"*1\r\n$300000000\r\n", "Total Redis request length is too large"),
        (b"SET a 'b\r\n", "inbalanced quotes"),
        (b"*1\r\n*1\r\n$4\r\nPING\r\n", "redis: wrong character"),
        (b"*1\r\n:1\r\n", "redis: wrong character"),
        (b"*2\r\n$4\r\nECHO\r\n$-1\r\n", "Total Redis request length is too large"),
    ],
)
def test_garbage_gets_an_error_and_the_connection_closes(cdb, garbage, log):
    mark = cdb.server.log_size()
    errors = cdb.counter("client_request_errors")
    r = Raw(cdb.port.port)
    r.send(garbage)
    assert r.reply() == b"-Some internal write_error"
    assert r.closed()
    r.close()
    cdb.server.wait_for_log(log, start=mark, timeout=60)
    assert cdb.counter("client_request_errors") == errors + 1
    assert cdb.client().echo("others served") == "others served"


# ---- rows ----

# (table, create statement, a row, the row changed)
SHAPES = [
    (
        "plain",
        "create table plain (id int primary key, v text)",
        {"id": 1, "v": "one"},
        {"id": 1, "v": "uno"},
    ),
    (
        '"Odd ""Tab"',
        'create table "Odd ""Tab" ("K a" int, "k""b" text, "select" text, '
        'doc jsonb, amount numeric(12,3), at timestamptz, tags int[], raw bytea, '
        'primary key ("K a", "k""b"))',
        {
            "K a": 7,
            'k"b': "x'); drop table plain; --",
            "select": "s",
            "doc": {"a": [1, 2]},
            "amount": 12.5,
            "at": "2024-02-29T12:00:00+00:00",
            "tags": [3, 1],
            "raw": "\\x00ff",
        },
        {
            "K a": 7,
            'k"b': "x'); drop table plain; --",
            "select": None,
            "doc": None,
            "amount": -1,
            "at": None,
            "tags": [],
            "raw": "\\x",
        },
    ),
    (
        "uuidkey",
        "create table uuidkey (u uuid primary key, n bigint not null default 5, "
        "twice bigint generated always as (n * 2) stored)",
        {"u": "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "n": 21},
        {"u": "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "n": 4},
    ),
]


@pytest.mark.parametrize("table,create,row,changed", SHAPES, ids=[s[0] for s in SHAPES])
def test_rows_round_trip_through_redis_py_and_redis_cli(cdb, table, create, row, changed):
    cdb.sql(create)
    name = table.strip('"').replace('""', '"')
    keys = [c for c in row if c in ("id", "K a", 'k"b', "u")]
    k = f"CRUD:{DB}.public.{table}:{json.dumps({c: row[c] for c in keys})}"
    c = cdb.client()
    assert c.get(k) is None
    assert c.set(k, json.dumps(row)) is True
    where = " and ".join(f"{q(col)} = %s" for col in keys)
    params = [str(row[col]) for col in keys]
    [stored] = [
        json.loads(r[0])
        for r in cdb.sql(f"select row_to_json(t.*)::text from {table} t where {where}", params)
    ]
    assert json.loads(c.get(k)) == stored
    if "twice" in stored:  # the server computed it; SET never wrote it
        assert stored["twice"] == 42
    # redis-cli reads the row the cache holds, and writes like any client.
    assert json.loads(cdb.cli("GET", k)) == stored
    assert cdb.cli("SET", k, json.dumps(changed)) == "OK"
    [stored] = [
        json.loads(r[0])
        for r in cdb.sql(f"select row_to_json(t.*)::text from {table} t where {where}", params)
    ]
    assert json.loads(c.get(k)) == stored
    assert c.delete(k) == 1
    assert c.delete(k) == 0
    assert c.get(k) is None
    assert cdb.sql(f"select count(*) from {table}") == [(0,)]
    assert cdb.sql("select to_regclass('plain') is not null") == [(True,)]
    assert cdb.sql("select count(*) from pg_class where relname = %s", (name,)) == [(1,)]


def q(name):
    return '"' + name.replace('"', '""') + '"'


@pytest.fixture(scope="module")
def names(cdb):
    cdb.sql("create table if not exists t (id int primary key, v text)")
    cdb.sql("insert into t values (1, 'one') on conflict do nothing")
    cdb.sql('create table if not exists "T" (id int primary key, v text)')
    cdb.sql("""insert into "T" values (1, 'capital') on conflict do nothing""")
    cdb.sql('create table if not exists "a""b" (id int primary key, v text)')
    cdb.sql("""insert into "a""b" values (1, 'quoted') on conflict do nothing""")
    cdb.sql("create table if not exists pt (id int primary key, v text) partition by list (id)")
    cdb.sql("create table if not exists pt_1 partition of pt for values in (1)")
    cdb.sql("insert into pt values (1, 'parted') on conflict do nothing")
    cdb.sql("create table if not exists kid (primary key (id)) inherits (t)")
    cdb.sql("insert into kid values (5, 'child') on conflict do nothing")


@pytest.mark.parametrize(
    "k,answer",
    [
        ('CRUD:cachedb.public.t:{"id":1}', "one"),
        ('CRUD:"cachedb"."public"."t":{"id":1}', "one"),
        ('CRUD:CacheDB.PUBLIC.T:{"id":1}', "one"),
        ('CRUD:cachedb.public."T":{"id":1}', "capital"),
        ('CRUD:cachedb.public."a""b":{"id":1}', "quoted"),
        ('CRUD:"CACHEDB".public.t:{"id":1}', 'CRUD table "CACHEDB"."public"."t" not found'),
        # A row of a partition or an inheritance child is read through its parent
        # only: cached under two tables, a write through one would leave the
        # other stale.
        ('CRUD:cachedb.public.pt:{"id":1}', "parted"),
        ('CRUD:cachedb.public.pt_1:{"id":1}', 'CRUD table "cachedb"."public"."pt_1" not found'),
        # An inheritance parent's key covers only its own rows: its statements
        # never read or write a child's (ONLY).
        ('CRUD:cachedb.public.t:{"id":5}', None),
        ('CRUD:cachedb.public.kid:{"id":5}', 'CRUD table "cachedb"."public"."kid" not found'),
        ('CRUD:cachedb.public.nokey:{"id":1}', 'CRUD table "cachedb"."public"."nokey" not found'),
        # The port has no authentication: the server's catalogs are never served.
        ('CRUD:cachedb.pg_catalog.pg_class:{"oid":1259}', SYSTEM_SCHEMA),
        ('CRUD:cachedb.PG_CATALOG.pg_class:{"oid":1259}', SYSTEM_SCHEMA),
        ('CRUD:cachedb."pg_catalog".pg_authid:{"oid":10}', SYSTEM_SCHEMA),
        ('CRUD:cachedb.information_schema.sql_features:{"feature_id":"B011"}', SYSTEM_SCHEMA),
        ('CRUD:cachedb.pg_toast.pg_toast_1255:{"chunk_id":1}', SYSTEM_SCHEMA),
        (
            'CRUD:cachedb.public.missing:{"id":1}',
            'CRUD table "cachedb"."public"."missing" not found',
        ),
        ('crud:cachedb.public.t:{"id":1}', KEY_FORM),
        ('CRUD cachedb.public.t:{"id":1}', KEY_FORM),
        ('CRUD:cachedb.t:{"id":1}', KEY_FORM),
        ('CRUD:cachedb.public.t', KEY_FORM),
        ('CRUD:cachedb.public."t:{"id":1}', KEY_FORM),
        ('CRUD:cachedb.public.1t:{"id":1}', KEY_FORM),
        ('CRUD:', KEY_FORM),
        # The key check passes; what follows is not one JSON object.
        ("CRUD:cachedb.public.t:", KEY_FORM),
        ('CRUD:cachedb.public.t:{"id":1', KEY_FORM),
        ('CRUD:cachedb.public.t:[1]', KEY_FORM),
        ('CRUD:cachedb.public.t:{"id":1} x', KEY_FORM),
        ('CRUD:cachedb.public.t:{"id":"\\ud800"}', KEY_FORM),
        ('CRUD:cachedb.public.t:{}', KEY_COLUMNS),
        ('CRUD:cachedb.public.t:{"id":null}', KEY_COLUMNS),
        ('CRUD:cachedb.public.t:{"ID":1}', KEY_COLUMNS),
        # An integer key has one spelling; what the server might read otherwise
        # or not at all is refused.
        ('CRUD:cachedb.public.t:{"id":"x"}', KEY_SPELLING),
        ('CRUD:cachedb.public.t:{"id":1.0}', KEY_SPELLING),
        ('CRUD:cachedb.public.t:{"id":"0x1"}', KEY_SPELLING),
        ('CRUD:cachedb.public.t:{"id":"1_0"}', KEY_SPELLING),
        ('CRUD:cachedb.public.t:{"id":[1]}', KEY_SPELLING),
        ('CRUD:cachedb.public.t:{"id":true}', KEY_SPELLING),
        ('CRUD:cachedb.public.t:{"id":"- 1"}', KEY_SPELLING),
        # Out of range: the server refuses it, the client hears of it.
        (
            'CRUD:cachedb.public.t:{"id":99999999999}',
            'CRUD SQL error 22003: value "99999999999" is out of range for type integer',
        ),
    ],
)
def test_keys_name_tables_as_sql_does_and_bad_keys_get_errors(cdb, names, k, answer):
    cdb.sql("create table if not exists nokey (id int, v text)")
    c = cdb.client()
    try:
        row = c.get(k)
        got = None if row is None else json.loads(row)["v"]
    except redis.ResponseError as e:
        got = str(e)
    assert got == answer


def test_spellings_of_one_key_share_one_cached_row(cdb):
    cdb.sql("create table spell (a int, b text, v text, primary key (a, b))")
    cdb.sql("insert into spell values (1, 'x', 'old')")
    c = cdb.client()
    spellings = [
        '{"a":1,"b":"x"}',
        '{ "b" : "x" ,\n "a" : 1 }',
        '{"a":1,"b":"\\u0078"}',
        '{"a":1,"b":"x","v":"ignored"}',
        '{"a":2,"a":1,"b":"x"}',
        '{"a":"1","b":"x"}',
        '{"a":" +001\\n","b":"x"}',
    ]
    for s in spellings:
        assert json.loads(c.get(f"CRUD:{DB}.public.spell:{s}"))["v"] == "old"
    misses = cdb.counter("cache_miss")
    assert c.set(f"CRUD:{DB}.public.spell:{spellings[1]}", '{"a":1,"b":"x","v":"new"}')
    for s in spellings:
        assert json.loads(c.get(f"CRUD:{DB}.public.spell:{s}"))["v"] == "new", s
    assert cdb.counter("cache_miss") == misses
    assert c.delete(f"CRUD:{DB}.public.spell:{spellings[4]}") == 1
    for s in spellings:
        assert c.get(f"CRUD:{DB}.public.spell:{s}") is None


def test_numbers_and_strings_of_one_key_share_one_cached_row(cdb):
    # varchar of no length, as text (a varchar(n) key is never cached: the
    # server cuts blanks past n).
    cdb.sql("create table spelt (n bigint, code varchar, v text, primary key (n, code))")
    cdb.sql("insert into spelt values (0, '12', 'old'), (-5, 'true', 'old')")
    c = cdb.client()
    rows = {
        0: ['{"n":0,"code":"12"}', '{"n":-0,"code":12}', '{"n":"-000","code":"12"}'],
        -5: ['{"n":-5,"code":"true"}', '{"n":" -05 ","code":true}'],
    }
    for n, spellings in rows.items():
        for s in spellings:
            assert json.loads(c.get(f"CRUD:{DB}.public.spelt:{s}"))["v"] == "old", s
        assert c.set(f"CRUD:{DB}.public.spelt:{spellings[-1]}", spellings[-1][:-1] + ',"v":"new"}')
        for s in spellings:
            assert json.loads(c.get(f"CRUD:{DB}.public.spelt:{s}"))["v"] == "new", s
    assert cdb.sql("select n, code, v from spelt order by n") == [
        (-5, "true", "new"),
        (0, "12", "new"),
    ]
    with pytest.raises(redis.ResponseError, match=KEY_SPELLING):
        c.get(f'CRUD:{DB}.public.spelt:{{"n":1,"code":["12"]}}')


@pytest.mark.parametrize(
    "body",
    [
        '{"a":2,"b":"x","v":"elsewhere"}',
        '{"b":"x","v":"no a"}',
        '{"a":1,"b":"y"}',
        '{"a":1,"b":"x","a":2}',
        "not json",
        '[{"a":1,"b":"x"}]',
        "",
    ],
)
def test_a_set_whose_body_names_another_row_is_refused(cdb, body):
    cdb.sql("create table if not exists other (a int, b text, v text, primary key (a, b))")
    cdb.sql("truncate other")
    c = cdb.client()
    with pytest.raises(redis.ResponseError, match=BODY_FORM):
        c.set(f'CRUD:{DB}.public.other:{{"a":1,"b":"x"}}', body)
    assert cdb.sql("select count(*) from other") == [(0,)]
    assert c.get(f'CRUD:{DB}.public.other:{{"a":1,"b":"x"}}') is None


def test_a_body_that_does_not_fit_the_table_writes_nothing(cdb):
    cdb.sql("create table fits (id int primary key, n int not null, v varchar(3))")
    cdb.sql("insert into fits values (1, 1, 'a')")
    c = cdb.client()
    k = key("fits", {"id": 1})
    assert json.loads(c.get(k)) == {"id": 1, "n": 1, "v": "a"}
    for body, code in [
        ('{"id":1,"n":"x","v":"b"}', "22P02"),  # not an integer
        ('{"id":1,"v":"b"}', "23502"),  # null in a column that allows none
        ('{"id":1,"n":2,"v":"long"}', "22001"),  # too long for varchar(3)
    ]:
        with pytest.raises(redis.ResponseError, match=rf"^CRUD SQL error {code}: "):
            c.set(k, body)
    assert as_table(cdb, "fits", "true") == [{"id": 1, "n": 1, "v": "a"}]
    assert json.loads(c.get(k)) == {"id": 1, "n": 1, "v": "a"}


def test_a_table_created_after_a_miss_is_found(cdb):
    c = cdb.client()
    k = key("later", {"id": 1})
    with pytest.raises(redis.ResponseError, match="not found"):
        c.get(k)
    cdb.sql("create table later (id int primary key, v text)")
    cdb.sql("insert into later values (1, 'here')")

    def found():
        try:
            return json.loads(c.get(k))["v"] == "here"
        except redis.ResponseError as e:
            assert "not found" in str(e)
            return False

    wait_until(found, timeout=60, what="the new table found")
    # And a table given its key later.
    cdb.sql("create table keyless (id int, v text)")
    with pytest.raises(redis.ResponseError, match="not found"):
        c.get(key("keyless", {"id": 1}))
    cdb.sql("alter table keyless add primary key (id)")
    wait_until(
        lambda: not_found_is_false(c, key("keyless", {"id": 1})),
        timeout=60,
        what="the keyed table found",
    )
    assert c.set(key("keyless", {"id": 1}), '{"id":1,"v":"k"}') is True
    assert cdb.sql("select v from keyless") == [("k",)]


def test_a_table_that_changes_shape_is_asked_for_again(cdb):
    cdb.sql("create table shape (id int primary key, v text, w text)")
    c = cdb.client()
    k = key("shape", {"id": 1})
    assert c.set(k, '{"id":1,"v":"a","w":"b"}')
    # The statements built for the old columns are refused once; the next
    # request learns the table's columns again.
    cdb.sql("alter table shape drop column w")
    with pytest.raises(redis.ResponseError, match=TABLE_CHANGED):
        c.set(k, '{"id":1,"v":"z"}')
    assert c.set(k, '{"id":1,"v":"z"}')
    assert json.loads(c.get(k)) == as_table(cdb, "shape", "true")[0] == {"id": 1, "v": "z"}
    # Dropped and created again with other columns.
    cdb.sql("drop table shape")
    cdb.sql("create table shape (id int primary key, n int)")
    with pytest.raises(redis.ResponseError, match=TABLE_CHANGED):
        c.set(k, '{"id":1,"n":5}')
    assert c.set(k, '{"id":1,"n":5}')
    assert json.loads(c.get(k)) == as_table(cdb, "shape", "true")[0] == {"id": 1, "n": 5}
    assert c.delete(k) == 1


def test_a_table_given_another_primary_key_is_asked_for_again(cdb):
    cdb.sql("create table rekeyed (id int primary key, v text)")
    c = cdb.client()
    assert c.set(key("rekeyed", {"id": 1}), '{"id":1,"v":"a"}')
    cdb.sql("alter table rekeyed add column region text not null default 'eu'")
    cdb.sql("alter table rekeyed drop constraint rekeyed_pkey, add primary key (id, region)")
    cdb.sql("insert into rekeyed values (1, 'b', 'us'), (2, 'c', 'eu'), (2, 'd', 'us')")
    # The first statement built for the old key meets two rows and is refused
    # as a write would be; sent again, the new key is used.
    with pytest.raises(redis.ResponseError, match=TABLE_CHANGED):
        c.get(key("rekeyed", {"id": 2, "region": "us"}))
    assert json.loads(c.get(key("rekeyed", {"id": 2, "region": "us"})))["v"] == "d"
    assert c.set(key("rekeyed", {"id": 1, "region": "us"}), '{"id":1,"region":"us","v":"x"}')
    assert as_table(cdb, "rekeyed", "id = 1 order by region") == [
        {"id": 1, "v": "a", "region": "eu"},
        {"id": 1, "v": "x", "region": "us"},
    ]
    assert c.delete(key("rekeyed", {"id": 2, "region": "us"})) == 1
    assert as_table(cdb, "rekeyed", "id = 2") == [{"id": 2, "v": "c", "region": "eu"}]


def test_a_column_added_is_written_and_one_left_out_is_null(cdb):
    cdb.sql("create table grown (id int primary key, v text)")
    c = cdb.client()
    assert c.set(key("grown", {"id": 1}), '{"id":1,"v":"a"}')
    cdb.sql("alter table grown add column w text default 'dflt'")
    # The statements built before the column are refused, writing nothing;
    # the table is learned again and the write then keeps every column.
    body = '{"id":1,"v":"b","w":"given"}'
    try:
        c.set(key("grown", {"id": 1}), body)
    except redis.ResponseError as e:
        assert re.match(TABLE_CHANGED, str(e))
        assert as_table(cdb, "grown", "true") == [{"id": 1, "v": "a", "w": "dflt"}]
        assert c.set(key("grown", {"id": 1}), body)
    assert as_table(cdb, "grown", "true") == [{"id": 1, "v": "b", "w": "given"}]
    assert json.loads(c.get(key("grown", {"id": 1}))) == {"id": 1, "v": "b", "w": "given"}
    assert c.set(key("grown", {"id": 2}), '{"id":2,"v":"c"}')
    assert as_table(cdb, "grown", "id = 2") == [{"id": 2, "v": "c", "w": None}]
    # A key column's type changed: keys are read for the new type.
    cdb.sql("alter table grown alter column id type text")
    try:
        c.delete(key("grown", {"id": "2"}))
    except redis.ResponseError as e:
        assert re.match(TABLE_CHANGED, str(e))
    c.delete(key("grown", {"id": "2"}))
    assert as_table(cdb, "grown", "true") == [{"id": "1", "v": "b", "w": "given"}]
    assert json.loads(c.get(key("grown", {"id": "1"})))["w"] == "given"


def test_rows_cached_before_a_column_is_added_are_served_until_a_write_fails(cdb):
    cdb.sql("create table widened (id int primary key, v text)")
    c = cdb.client()
    assert c.set(key("widened", {"id": 1}), '{"id":1,"v":"a"}')
    assert c.set(key("widened", {"id": 2}), '{"id":2,"v":"b"}')
    cdb.sql("alter table widened add column w text default 'dflt'")
    # CacheDB does not see the ALTER: cached rows keep their old shape (as
    # the README says) ...
    assert json.loads(c.get(key("widened", {"id": 2}))) == {"id": 2, "v": "b"}
    # ... until a write meets the new shape; it fails and writes nothing.
    with pytest.raises(redis.ResponseError, match=TABLE_CHANGED):
        c.set(key("widened", {"id": 1}), '{"id":1,"v":"x"}')
    assert as_table(cdb, "widened", "id = 1") == [{"id": 1, "v": "a", "w": "dflt"}]
    # From then on no row cached before the change is served: the other
    # key is read again, in the table's new shape.
    assert json.loads(c.get(key("widened", {"id": 2}))) == {"id": 2, "v": "b", "w": "dflt"}


def not_found_is_false(c, k):
    try:
        c.get(k)
        return True
    except redis.ResponseError as e:
        assert "not found" in str(e)
        return False


def test_writes_through_sql_and_through_cachedb_leave_the_cache_as_the_table(cdb):
    cdb.sql(
        "create table mixed (id int primary key, v text, n numeric, "
        "changed int not null default 0)"
    )
    cdb.sql(
        "create function mixed_touch() returns trigger language plpgsql as "
        "$$ begin new.v := upper(new.v); new.changed := new.changed + 1; return new; end $$"
    )
    cdb.sql(
        "create trigger touch before insert or update on mixed "
        "for each row execute function mixed_touch()"
    )
    c = cdb.client()
    k = key("mixed", {"id": 1})
    # What the server made of the write (the trigger, the numeric) is cached.
    assert c.set(k, '{"id":1,"v":"abc","n":1.50,"changed":0}')
    assert json.loads(c.get(k)) == as_table(cdb, "mixed", "id = 1")[0]
    assert json.loads(c.get(k))["v"] == "ABC"
    # A write through SQL is not seen by CacheDB: the cached row stays until
    # CacheDB itself writes the row again.
    cdb.sql("update mixed set v = 'sql' where id = 1")
    assert json.loads(c.get(k))["v"] == "ABC"
    assert c.set(k, '{"id":1,"v":"again","changed":5}')
    assert json.loads(c.get(k)) == as_table(cdb, "mixed", "id = 1")[0]
    # A row deleted through SQL: CacheDB's DEL finds nothing to delete and
    # the cache forgets the row.
    cdb.sql("delete from mixed where id = 1")
    assert c.delete(k) == 0
    assert c.get(k) is None


@pytest.mark.parametrize(
    "table,column,rewrite,sent,stored",
    [
        ("kt_int", "int", "new.k % 10", 11, 1),
        ("kt_text", "text", "lower(new.k)", "ABC", "abc"),
    ],
)
def test_a_set_whose_row_a_trigger_moves_to_another_key_caches_neither(
    cdb, table, column, rewrite, sent, stored
):
    # The row a SET returns is not the row of its key: cached under the key,
    # GETs of it would serve a row that SQL finds under another key.
    cdb.sql(f"create table {table} (k {column} primary key, v text)")
    cdb.sql(
        f"create function {table}_moved() returns trigger language plpgsql as "
        f"$$ begin new.k := {rewrite}; return new; end $$"
    )
    cdb.sql(
        f"create trigger moved before insert or update on {table} for each row "
        f"execute function {table}_moved()"
    )
    c = cdb.client()
    assert c.get(key(table, {"k": stored})) is None  # cached as absent
    assert c.set(key(table, {"k": sent}), json.dumps({"k": sent, "v": "one"}))
    assert as_table(cdb, table, "true") == [{"k": stored, "v": "one"}]
    assert c.get(key(table, {"k": sent})) is None
    assert json.loads(c.get(key(table, {"k": stored}))) == {"k": stored, "v": "one"}
    assert c.delete(key(table, {"k": stored})) == 1
    assert c.get(key(table, {"k": sent})) is None
    assert c.get(key(table, {"k": stored})) is None
    assert cdb.sql(f"select count(*) from {table}") == [(0,)]


def test_a_failed_write_leaves_no_stale_row_cached(cdb):
    # The write is refused, yet the row changed under it (as when a session
    # is lost after its commit): the cache must read the row again.
    cdb.sql("create table skipped (id int primary key, v text)")
    cdb.sql("insert into skipped values (1, 'old')")
    cdb.sql(
        "create function skip_but_touch() returns trigger language plpgsql as $$ begin "
        "if pg_trigger_depth() = 1 then update skipped set v = 'touched' where id = old.id; "
        "return null; end if; return new; end $$"
    )
    cdb.sql(
        "create trigger skip before update on skipped for each row "
        "execute function skip_but_touch()"
    )
    c = cdb.client()
    k = key("skipped", {"id": 1})
    assert json.loads(c.get(k))["v"] == "old"
    with pytest.raises(redis.ResponseError, match=r"^Internal error: 6$"):
        c.set(k, '{"id":1,"v":"new"}')
    assert as_table(cdb, "skipped", "true") == [{"id": 1, "v": "touched"}]
    wait_until(
        lambda: json.loads(c.get(k))["v"] == "touched", timeout=30, what="the row read again"
    )


# AFTER triggers of writes that change the written row, each way the server
# runs one: (name, what makes the table and its trigger).
AFTER_TRIGGERS = [
    ("row", "create trigger bump after insert or update on {t} for each row "
     "execute function {t}_bump()"),
    ("statement", "create trigger bump after insert or update on {t} for each statement "
     "execute function {t}_bump_all()"),
    ("deferred", "create constraint trigger bump after insert or update on {t} deferrable "
     "initially deferred for each row execute function {t}_bump()"),
    ("partition", "create trigger bump after insert or update on {t}_1 for each row "
     "execute function {t}_bump()"),
]  # fmt: skip


@pytest.mark.parametrize("kind,trigger", AFTER_TRIGGERS, ids=[k for k, _ in AFTER_TRIGGERS])
@pytest.mark.parametrize("learned_first", [False, True], ids=["learned_after", "learned_before"])
def test_rows_that_after_triggers_change_are_served_as_the_table_holds_them(
    cdb, kind, trigger, learned_first
):
    # The row a write returns is taken before AFTER triggers run: cached, a
    # GET would serve what the table does not hold.
    t = f"after_{kind}_{int(learned_first)}"
    if kind == "partition":
        cdb.sql(f"create table {t} (id int primary key, n int) partition by range (id)")
        cdb.sql(f"create table {t}_1 partition of {t} for values from (0) to (100)")
    else:
        cdb.sql(f"create table {t} (id int primary key, n int)")
    # Once per transaction: the trigger's own update fires it again (at
    # commit again, when it is deferred).
    for name, where in ((f"{t}_bump", "where id = new.id"), (f"{t}_bump_all", "")):
        cdb.sql(
            f"create function {name}() returns trigger language plpgsql as $$ begin "
            f"if current_setting('bump.done', true) is distinct from 'yes' then "
            f"perform set_config('bump.done', 'yes', true); update {t} set n = n + 1 {where}; "
            f"end if; return null; end $$"
        )
    cdb.sql(f"insert into {t} values (1, 0)")
    c = cdb.client()
    k = key(t, {"id": 1})
    if learned_first:
        assert json.loads(c.get(k)) == {"id": 1, "n": 0}
    cdb.sql(trigger.format(t=t))
    for n in (10, 20):
        try:
            c.set(k, json.dumps({"id": 1, "n": n}))
        except redis.ResponseError as e:  # the trigger came after the table was learned
            assert learned_first and n == 10 and re.match(TABLE_CHANGED, str(e)), e
            c.set(k, json.dumps({"id": 1, "n": n}))
        assert as_table(cdb, t, "true") == [{"id": 1, "n": n + 1}]
        for reader in (c, cdb.client()):
            assert json.loads(reader.get(k)) == {"id": 1, "n": n + 1}
    # A change through SQL is seen too: nothing of the table is cached.
    cdb.sql(f"update {t} set n = 99")
    assert [json.loads(c.get(k))] == as_table(cdb, t, "true") != [{"id": 1, "n": 21}]


# A foreign key's action is the server's own trigger on the referenced
# table: a write there changes this table's rows.  (the action, the write
# to the referenced row (1, code 10) through CacheDB)
FOREIGN_KEY_ACTIONS = [
    ("on delete cascade", None),
    ("on delete set null", None),
    ("on update cascade", {"id": 1, "code": 11}),
    ("on update set null", {"id": 1, "code": 11}),
]


@pytest.mark.parametrize("action,row", FOREIGN_KEY_ACTIONS, ids=[a for a, _ in FOREIGN_KEY_ACTIONS])
def test_rows_that_a_foreign_key_action_changes_are_served_as_the_table_holds_them(
    cdb, action, row
):
    t = "fk_" + action.replace(" ", "_")
    cdb.sql(f"create table {t}_ref (id int primary key, code int unique)")
    cdb.sql(f"create table {t} (id int primary key, code int references {t}_ref (code) {action})")
    cdb.sql(f"insert into {t}_ref values (1, 10)")
    cdb.sql(f"insert into {t} values (1, 10)")
    c = cdb.client()
    k = key(t, {"id": 1})
    assert json.loads(c.get(k)) == {"id": 1, "code": 10}
    if row is None:
        assert c.delete(key(f"{t}_ref", {"id": 1})) == 1
    else:
        assert c.set(key(f"{t}_ref", {"id": 1}), json.dumps(row))
    held = as_table(cdb, t, "true")
    assert held != [{"id": 1, "code": 10}]
    got = c.get(k)
    assert ([] if got is None else [json.loads(got)]) == held


def test_a_write_in_flight_while_its_table_is_learned_again_is_seen_by_the_next_get(cdb):
    # A SET waits on a slow trigger; meanwhile a row moved by a BEFORE
    # trigger has the table learned again under a new id, and a GET of the
    # first row comes under it.  That GET must wait for the SET in flight,
    # or it reads the row as it was and caches it under the new id for good.
    cdb.sql("create table relearned (id int primary key, v text)")
    cdb.sql("insert into relearned values (5, 'old')")
    cdb.sql(
        "create function relearned_w() returns trigger language plpgsql as $$ begin "
        "if new.v = 'slow' then perform pg_sleep(2); end if; "
        "if new.id = 100 then new.id := 101; end if; return new; end $$"
    )
    cdb.sql(
        "create trigger w before insert or update on relearned for each row "
        "execute function relearned_w()"
    )
    writer, mover, reader = cdb.client(), cdb.client(), cdb.client()
    k = key("relearned", {"id": 5})
    assert json.loads(reader.get(k)) == {"id": 5, "v": "old"}
    sets = cdb.counter("sql_sets")
    acknowledged = []
    slow = threading.Thread(
        target=lambda: acknowledged.append(writer.set(k, '{"id":5,"v":"slow"}'))
    )
    slow.start()
    wait_until(lambda: cdb.counter("sql_sets") > sets, timeout=60, what="the slow SET sent")
    assert mover.set(key("relearned", {"id": 100}), '{"id":100,"v":"moved"}')
    got_meanwhile = reader.get(k)
    slow.join(60)
    assert acknowledged == [True]
    assert json.loads(writer.get(k)) == {"id": 5, "v": "slow"}
    # The reader came while the write was in flight: it waited for it.
    assert json.loads(got_meanwhile) == {"id": 5, "v": "slow"}
    assert json.loads(reader.get(k)) == {"id": 5, "v": "slow"}
    assert as_table(cdb, "relearned", "id = 5") == [{"id": 5, "v": "slow"}]


def key_widened_behind_cachedb(cdb, table):
    """A client of a table CacheDB learned with the key (id), which then
    becomes (id, region) behind CacheDB's back: its statements still use id
    alone.  Row (1, 'eu', 'a') is cached."""
    cdb.sql(f"create table {table} (id int primary key, region text not null, v text)")
    cdb.sql(f"insert into {table} values (1, 'eu', 'a')")
    c = cdb.client()
    assert json.loads(c.get(key(table, {"id": 1})))["v"] == "a"
    cdb.sql(f"alter table {table} drop constraint {table}_pkey, add primary key (id, region)")
    return c


def test_a_get_that_meets_two_rows_is_refused_and_caches_neither(cdb):
    c = key_widened_behind_cachedb(cdb, "twice_read")
    cdb.sql("insert into twice_read values (2, 'eu', 'x'), (2, 'us', 'y')")
    with pytest.raises(redis.ResponseError, match=TABLE_CHANGED):
        c.get(key("twice_read", {"id": 2}))
    # Learned again: the whole key is asked for, and each row is its own.
    with pytest.raises(redis.ResponseError, match=KEY_COLUMNS):
        c.get(key("twice_read", {"id": 2}))
    for region, v in (("eu", "x"), ("us", "y")):
        assert json.loads(c.get(key("twice_read", {"id": 2, "region": region})))["v"] == v


# SQL errors of writes, each told apart by its code and the server's words:
# (what the table is given, the body SET sends, the reply).
SQL_ERRORS = [
    ("alter table {t} add unique (u); insert into {t} values (2, 'taken', null, 1)",
     {"id": 1, "u": "taken", "parent": None, "c": 1},
     r'^CRUD SQL error 23505: duplicate key value violates unique constraint "{t}_u_key"$'),
    ("create table {t}_p (id int primary key); "
     "alter table {t} add foreign key (parent) references {t}_p",
     {"id": 1, "u": None, "parent": 7, "c": 1},
     r'^CRUD SQL error 23503: insert or update on table "{t}" violates foreign key constraint'),
    ("alter table {t} add check (c >= 0)", {"id": 1, "u": None, "parent": None, "c": -1},
     r'^CRUD SQL error 23514: new row for relation "{t}" violates check constraint'),
    ("", {"id": 1, "u": None, "parent": None, "c": 99999999999},
     r'^CRUD SQL error 22003: value "99999999999" is out of range for type integer$'),
    ("revoke update on {t} from " + USER, {"id": 1, "u": None, "parent": None, "c": 1},
     r"^CRUD SQL error 42501: permission denied for table {t}$"),
    ("alter table {t} enable row level security; alter table {t} force row level security; "
     "create policy readers on {t} for select using (true); "
     "create policy writers on {t} for update using (true) with check (c < 0)",
     {"id": 1, "u": None, "parent": None, "c": 1},
     r'^CRUD SQL error 42501: new row violates row-level security policy for table "{t}"$'),
]  # fmt: skip


@pytest.mark.parametrize("setup,body,answer", SQL_ERRORS, ids=range(len(SQL_ERRORS)))
def test_sql_errors_of_writes_reach_the_client_in_the_servers_words(cdb, setup, body, answer):
    t = f"errs_{SQL_ERRORS.index((setup, body, answer))}"
    cdb.server.sql(f"create table {t} (id int primary key, u text, parent int, c int)", dbname=DB)
    cdb.server.sql(f"grant all on {t} to {USER}", dbname=DB)
    cdb.server.sql(f"insert into {t} values (1, null, null, 0)", dbname=DB)
    for statement in filter(None, setup.format(t=t).split("; ")):
        cdb.server.sql(statement, dbname=DB)
    c = cdb.client()
    for _ in range(2):  # every time, not once
        with pytest.raises(redis.ResponseError, match=answer.format(t=t)):
            c.set(key(t, {"id": 1}), json.dumps(body))
    assert as_table(cdb, t, "id = 1") == [{"id": 1, "u": None, "parent": None, "c": 0}]


def test_a_table_with_rules_is_not_written_and_the_client_is_told_why(cdb):
    cdb.sql("create table ruled (id int primary key, v text)")
    cdb.sql("create table ruled_log (id int, v text)")
    cdb.sql("insert into ruled values (1, 'a')")
    c = cdb.client()
    k = key("ruled", {"id": 1})
    assert json.loads(c.get(k)) == {"id": 1, "v": "a"}
    # A rule added after the table was learned: the first write finds the
    # table changed, and from then on every write is told why.
    cdb.sql("create rule logged as on update to ruled do also insert into ruled_log values (new.*)")
    rules = r"^CRUD table has rules, which CacheDB does not write through: nothing was written$"
    answers = []
    for write in [lambda: c.set(k, '{"id":1,"v":"b"}')] * 3 + [lambda: c.delete(k)] * 2:
        with pytest.raises(redis.ResponseError) as e:
            write()
        answers.append(str(e.value))
    assert re.match(TABLE_CHANGED, answers[0]) or re.match(rules, answers[0]), answers
    assert all(re.match(rules, a) for a in answers[1:]), answers
    assert as_table(cdb, "ruled", "true") == [{"id": 1, "v": "a"}]
    assert cdb.sql("select count(*) from ruled_log") == [(0,)]
    assert json.loads(c.get(k)) == {"id": 1, "v": "a"}


# Keys and bodies the server refuses: (key, body, the reply to each request).
UNREADABLE = [
    (b'{"k":"\xff"}', b'{"k":"\xff","v":"x"}',
     r'^CRUD SQL error 22021: invalid byte sequence for encoding "UTF8": 0xff$'),
    (b'{"k":"a"}', b'{"k":"a","v":"\xc3"}',
     r'^CRUD SQL error 22021: invalid byte sequence for encoding "UTF8": 0xc3 0x22$'),
    (b'{"k":"\\u0000"}', b'{"k":"\\u0000","v":"x"}',
     r"^CRUD SQL error 22P05: unsupported Unicode escape sequence$"),
]  # fmt: skip


@pytest.mark.parametrize("k,body,answer", UNREADABLE, ids=range(len(UNREADABLE)))
def test_keys_and_bodies_the_server_cannot_read_are_refused_and_cache_nothing(cdb, k, body, answer):
    t = f"unreadable_{UNREADABLE.index((k, body, answer))}"
    cdb.sql(f"create table {t} (k text primary key, v text)")
    k = f"CRUD:{DB}.public.{t}:".encode() + k
    r = Raw(cdb.port.port)
    r.send(multibulk("SET", k, body))
    assert re.match(answer, r.reply().decode("utf-8", "replace").removeprefix("-ERR "))
    assert cdb.sql(f"select count(*) from {t}") == [(0,)]
    # The empty text is a key like any other.
    empty = key(t, {"k": ""})
    r.send(multibulk("SET", empty, '{"k":"","v":""}') + multibulk("GET", empty))
    assert [r.reply(), r.reply()] == [b"+OK", b'{"k":"","v":""}']
    r.close()


def test_a_grant_revoked_after_rows_were_cached_refuses_misses_and_writes(cdb):
    # Rows cached while the right stood are served (a cache does not ask
    # again); what reaches the server is refused in its words, and a refused
    # write leaves its row uncached, so that its next GET is refused too.
    t = "revoked"
    cdb.server.sql(f"create table {t} (id int primary key, v text)", dbname=DB)
    cdb.server.sql(f"insert into {t} values (1, 'a'), (2, 'b')", dbname=DB)
    c = cdb.client()
    denied = rf"^CRUD SQL error 42501: permission denied for table {t}$"
    with pytest.raises(redis.ResponseError, match=denied):
        c.get(key(t, {"id": 1}))
    cdb.server.sql(f"grant select, insert, update on {t} to {USER}", dbname=DB)
    assert json.loads(c.get(key(t, {"id": 1}))) == {"id": 1, "v": "a"}
    cdb.server.sql(f"revoke all on {t} from {USER}", dbname=DB)
    assert json.loads(c.get(key(t, {"id": 1}))) == {"id": 1, "v": "a"}
    for request in (
        lambda: c.get(key(t, {"id": 2})),
        lambda: c.set(key(t, {"id": 1}), '{"id":1,"v":"new"}'),
        lambda: c.get(key(t, {"id": 1})),
    ):
        with pytest.raises(redis.ResponseError, match=denied):
            request()
    assert cdb.server.sql(f"select v from {t} where id = 1", dbname=DB) == [("a",)]


def test_a_del_that_an_after_trigger_undoes_serves_the_row_the_table_holds(cdb):
    cdb.sql("create table undone (id int primary key, v text)")
    cdb.sql("insert into undone values (1, 'a')")
    cdb.sql(
        "create function undone_back() returns trigger language plpgsql as $$ begin "
        "insert into undone values (old.id, 'back'); return null; end $$"
    )
    cdb.sql(
        "create trigger back after delete on undone for each row execute function undone_back()"
    )
    c = cdb.client()
    k = key("undone", {"id": 1})
    assert json.loads(c.get(k)) == {"id": 1, "v": "a"}
    assert c.delete(k) == 1
    assert [json.loads(c.get(k))] == as_table(cdb, "undone", "true") == [{"id": 1, "v": "back"}]


# What a statement of CacheDB's sees of its session: the role and every
# setting that changes how rows are read and written as text, or bounds it.
SEEN = (
    "concat_ws(' ', current_user, current_setting('extra_float_digits'), "
    "current_setting('bytea_output'), current_setting('TimeZone'), "
    "current_setting('DateStyle'), current_setting('IntervalStyle'), "
    "current_setting('client_encoding'), current_setting('statement_timeout'), "
    "current_setting('lock_timeout'), current_setting('transaction_timeout'))"
)


def test_settings_a_trigger_makes_for_its_session_do_not_reach_later_statements(cdb):
    # A trigger runs as CacheDB's role in CacheDB's session: what it sets for
    # the session (set_config(..., false)) must not change how the next
    # statements, of any table, read and write rows, nor lift their bounds.
    cdb.server.sql("create role settings_other nologin")
    cdb.server.sql(f"grant settings_other to {USER}")
    cdb.sql(
        "create table observed (id int primary key, seen text, f float8, b bytea, t timestamptz)"
    )
    cdb.sql(
        "create function observed_seen() returns trigger language plpgsql as "
        f"$$ begin new.seen := {SEEN}; return new; end $$"
    )
    cdb.sql(
        "create trigger seen before insert or update on observed for each row "
        "execute function observed_seen()"
    )
    cdb.sql("create table setter (id int primary key)")
    cdb.sql(
        "create function setter_sets() returns trigger language plpgsql as $$ begin "
        "perform set_config('extra_float_digits', '-15', false); "
        "perform set_config('bytea_output', 'escape', false); "
        "perform set_config('TimeZone', 'Asia/Kolkata', false); "
        "perform set_config('DateStyle', 'SQL, DMY', false); "
        "perform set_config('IntervalStyle', 'sql_standard', false); "
        "perform set_config('client_encoding', 'LATIN1', false); "
        "perform set_config('statement_timeout', '0', false); "
        "perform set_config('lock_timeout', '0', false); "
        "perform set_config('transaction_timeout', '0', false); "
        "perform set_config('role', 'settings_other', false); return new; end $$"
    )
    cdb.sql(
        "create trigger sets before insert or update on setter for each row "
        "execute function setter_sets()"
    )
    c = cdb.client()
    row = {"f": 1.1, "b": "\\x01ff", "t": "2024-01-01T12:00:00+00:00"}

    def observe(ids):
        seen = set()
        for i in ids:
            k = key("observed", {"id": i})
            assert c.set(k, json.dumps({"id": i, **row}))
            got = json.loads(c.get(k))
            assert got == as_table(cdb, "observed", f"id = {i}")[0]
            assert {n: got[n] for n in row} == row
            seen.add(got["seen"])
        return seen

    # Sent one after another, requests go to each session in turn.
    before = observe(range(8))
    assert len(before) == 1 and before.pop().startswith(USER + " "), before
    for i in range(8):
        assert c.set(key("setter", {"id": i}), json.dumps({"id": i}))
    assert observe(range(8, 16)) == {cdb.sql(f"select seen from observed where id = 0")[0][0]}


def test_statements_a_trigger_deallocates_cost_their_session_not_every_later_request(cdb):
    # A trigger runs in CacheDB's session and may drop its prepared
    # statements: a session that lost them is of no more use, and requests
    # must go on being served by others.
    cdb.sql("create table dropper (id int primary key, v text)")
    cdb.sql(
        "create function dropper_drops() returns trigger language plpgsql as "
        "$$ begin execute 'DEALLOCATE ALL'; return new; end $$"
    )
    cdb.sql(
        "create trigger drops before insert or update on dropper for each row "
        "execute function dropper_drops()"
    )
    cdb.sql("create table dropped (id int primary key, v text)")
    cdb.sql("insert into dropped select g, 'v' || g from generate_series(1, 40) g")
    c = cdb.client()
    # Each session prepares the GET of dropped, then runs the trigger.
    for i in range(1, 5):
        assert json.loads(c.get(key("dropped", {"id": i})))["v"] == f"v{i}"
    lost = r"^(CRUD SQL error 26000: .*|Internal error: \d+)$"

    def served(request):
        try:
            return request()
        except redis.ResponseError as e:
            assert re.match(lost, str(e)), e
            return False

    for i in range(2):
        assert served(lambda: c.set(key("dropper", {"id": i}), json.dumps({"id": i, "v": "x"})))
    answers = []
    for i in range(5, 41):  # misses, each sent to SQL
        got = served(lambda: c.get(key("dropped", {"id": i})))
        answers.append(bool(got) and json.loads(got)["v"] == f"v{i}")
    # At most a request or two for each session of the pool.
    assert answers.count(False) <= 4 and all(answers[-10:]), answers


def test_notices_and_notifications_a_trigger_brings_to_its_session_are_passed_over(cdb):
    # Messages the server sends a session between and beside its answers
    # (NoticeResponse, NotificationResponse) answer no request.
    cdb.sql("create table listener (id int primary key)")
    cdb.sql(
        "create function listener_listens() returns trigger language plpgsql as $$ begin "
        "listen cachedb_channel; raise warning 'long %', repeat('x', 100000); return new; end $$"
    )
    cdb.sql(
        "create trigger listens before insert or update on listener for each row "
        "execute function listener_listens()"
    )
    cdb.sql("create table heard (id int primary key, v text)")
    cdb.sql("insert into heard select g, 'v' || g from generate_series(1, 30) g")
    c = cdb.client()
    for i in range(4):
        assert c.set(key("listener", {"id": i}), json.dumps({"id": i}))
    for i in range(1, 31):
        if i % 10 == 1:
            cdb.sql(
                "select pg_notify('cachedb_channel', repeat('p', 7000)) from generate_series(1, 5)"
            )
        assert json.loads(c.get(key("heard", {"id": i}))) == {"id": i, "v": f"v{i}"}


# A request that meets a session killed under it: the pooler's own words,
# or the server's.
SESSION_KILLED = r"^(Internal error: \d+|CRUD SQL error 57P01: .*)$"


def serve_from_new_sessions(cdb, probe):
    """Kills CacheDB's SQL sessions and waits until requests are served by
    new ones, which take up the role's settings as they are now.  probe()
    sends requests and raises redis.ResponseError when one fails."""
    killed = [
        pid
        for (pid,) in cdb.server.sql(
            "select pid from pg_stat_activity where usename = %s and pid <> pg_backend_pid()",
            (USER,),
        )
    ]
    cdb.server.sql("select pg_terminate_backend(pid) from unnest(%s::int[]) pid", (killed,))
    wait_until(
        lambda: cdb.server.sql1(
            "select count(*) from pg_stat_activity where pid = any(%s::int[])", (killed,)
        )
        == 0,
        timeout=60,
        what="the killed sessions gone",
    )
    # The pooler learns of a killed session when a request meets it, which
    # then fails; a GET may be answered from the cache without meeting one.
    # Writes go to SQL: a few served in a row have gone to new sessions, and
    # the next test meets none of the killed ones.
    in_a_row = [0]

    def served():
        try:
            probe()
            in_a_row[0] += 1
        except redis.ResponseError as e:
            assert re.match(SESSION_KILLED, str(e)), e
            in_a_row[0] = 0
        return in_a_row[0] >= 3

    wait_until(served, timeout=60, what="served by new sessions")


def test_statements_do_not_follow_the_users_search_path(cdb):
    # The role's search_path changes while CacheDB runs: the sessions opened
    # after it take it up, and a statement naming row_to_json or an operator
    # of the column query without its schema would call evil's.
    cdb.sql("create table hijack (id int primary key, v text)")
    cdb.sql("insert into hijack values (1, 'real')")
    cdb.sql("create schema evil")
    cdb.sql(
        "create function evil.row_to_json(record) returns json language plpgsql "
        """as $$ begin return '{"id":1,"v":"hijacked"}'::json; end $$"""
    )
    cdb.sql(
        "create function evil.json_populate_record(anyelement, json) returns anyelement "
        "language plpgsql as $$ begin return $1; end $$"
    )
    # Operators that would stand in for the catalog's in the table's
    # description: no column numbered above 0, no relation with its own oid.
    for left, right in (("int2", "int4"), ("oid", "oid")):
        cdb.sql(
            f"create function evil.never_{left}({left}, {right}) returns bool"
            " language sql immutable as 'select false'"
        )
    cdb.sql("create operator evil.> (leftarg = int2, rightarg = int4, function = evil.never_int2)")
    cdb.sql("create operator evil.= (leftarg = oid, rightarg = oid, function = evil.never_oid)")
    c = cdb.client()
    got = []

    def probe():
        assert c.set(key("hijack", {"id": 9}), '{"id":9,"v":"probe"}')
        got.append(c.get(key("hijack", {"id": 1})))

    cdb.server.sql(f"alter role {USER} set search_path = evil, pg_catalog, public")
    try:
        # The role's own sessions meet evil's objects: the test is not vacuous.
        assert cdb.sql("select row_to_json(h)::text from hijack h where id = 1") == [
            ('{"id":1,"v":"hijacked"}',)
        ]
        serve_from_new_sessions(cdb, probe)
        assert json.loads(got[-1]) == {"id": 1, "v": "real"}
        assert c.set(key("hijack", {"id": 2}), '{"id":2,"v":"two"}')
        assert cdb.sql("select v from hijack where id = 2") == [("two",)]
    finally:
        cdb.server.sql(f"alter role {USER} reset search_path")
        serve_from_new_sessions(cdb, probe)


# Key types, each with two key values and, for a type whose equality is not
# the bytes' (citext), a spelling of the first that names the same row.
SHADOWED_KEYS = [
    ("int2", 1, 2, None),
    ("int4", 1, 2, None),
    ("int8", 1, 2, None),
    ("text", "a", "b", None),
    ("varchar(8)", "a", "b", None),
    ("varchar", "a", "b", None),
    ("char(3)", "a", "b", None),
    ("numeric", 1.5, 2.5, None),
    ("uuid", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "b0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", None),
    ("timestamptz", "2024-02-29T12:00:00+00:00", "2024-03-01T12:00:00+00:00", None),
    ("date", "2024-02-29", "2024-03-01", None),
    ("bool", False, True, None),
    ("citext", "Abc", "Def", "aBC"),
]
# The catalog's types the column query and the shape compare besides the keys.
CATALOG_TYPES = [
    "oid", "name", "char", "bool", "int2", "int4", "int8", "text", "regclass",
    "regtype", "int2vector", "oidvector", "json",
]  # fmt: skip


def test_operators_of_a_schema_before_pg_catalog_are_never_called(pg_module_factory):
    # Every operator of the catalog (and of citext) between two of these
    # types, and the functions the statements call, each shadowed in a
    # schema that the role's search_path puts before pg_catalog by one that
    # raises: any statement that names one without its schema fails.  The
    # pooler keeps the session settings it first saw for CacheDB's role, so
    # the role has its search_path before CacheDB's first session starts.
    cdb = with_database(CacheDb(pg_module_factory))

    def as_superuser(query, params=None):
        return cdb.server.sql(query, params, dbname=DB)

    def row_of(table, k):
        return [
            json.loads(r)
            for (r,) in as_superuser(
                f"select row_to_json(t.*)::text from {table} t where k = "
                f"(select k from json_populate_record(null::{table}, %s::json))",
                (json.dumps({"k": k}),),
            )
        ]

    as_superuser("create extension citext")
    # A schema others may use, as a plain role's would be.
    as_superuser("create schema shadow")
    as_superuser("grant usage on schema shadow to public")
    for n, (kind, first, second, _) in enumerate(SHADOWED_KEYS):
        cdb.sql(f"create table shadowed_{n} (k {kind} primary key, v text)")
        cdb.sql(
            f"insert into shadowed_{n} select k, 'row' from "
            f"json_populate_recordset(null::shadowed_{n}, %s::json)",
            (json.dumps([{"k": first}, {"k": second}]),),
        )
    types = [t for t, *_ in SHADOWED_KEYS] + [t if t != "char" else '"char"' for t in CATALOG_TYPES]
    script = []
    for n, (name, left, right, result) in enumerate(
        as_superuser(
            "select oprname, oprleft::regtype::text, oprright::regtype::text, "
            "oprresult::regtype::text from pg_operator where oprnamespace in "
            "('pg_catalog'::regnamespace, 'public'::regnamespace) and "
            "oprleft = any(%s::text[]::regtype[]) and oprright = any(%s::text[]::regtype[])",
            (types, types),
        )
    ):
        script.append(
            f"create function shadow.op_{n}({left}, {right}) returns {result} language plpgsql "
            f"as $$ begin raise exception 'shadow operator called'; end $$;"
            f"create operator shadow.{name} (leftarg = {left}, rightarg = {right}, "
            f"function = shadow.op_{n});"
        )
    for signature, result in [
        ("row_to_json(record)", "json"),
        ("json_populate_record(anyelement, json)", "anyelement"),
        ("to_regclass(text)", "regclass"),
        ("md5(text)", "text"),
        ("getdatabaseencoding()", "name"),
        ("generate_series(int4, int4)", "setof int4"),
    ]:
        script.append(
            f"create function shadow.{signature} returns {result} language plpgsql "
            f"as $$ begin raise exception 'shadow function called'; end $$;"
        )
    as_superuser("".join(script))
    shadowed_eq = set(
        as_superuser(
            "select oprleft::regtype::text, oprright::regtype::text from pg_operator "
            "where oprname = '=' and oprnamespace = 'shadow'::regnamespace"
        )
    )
    for pair in [("integer", "integer"), ("text", "text"), ("oid", "oid"), ("citext", "citext")]:
        assert pair in shadowed_eq, shadowed_eq
    cdb.server.sql(f"alter role {USER} set search_path = shadow, pg_catalog, public")
    # The role's own sessions meet the shadows: the test is not vacuous.
    with pytest.raises(Exception, match="shadow operator called"):
        cdb.sql("select 1 = 1")
    c = cdb.client()
    try:
        for n, (kind, first, second, other_spelling) in enumerate(SHADOWED_KEYS):
            table = f"shadowed_{n}"
            (want,) = row_of(table, first)
            assert json.loads(c.get(key(table, {"k": first}))) == want, kind
            if other_spelling is not None:  # the type's own equality names the row
                assert json.loads(c.get(key(table, {"k": other_spelling}))) == want, kind
            assert c.set(key(table, {"k": first}), json.dumps({"k": first, "v": "new"})), kind
            (written,) = row_of(table, first)
            assert written["v"] == "new", kind
            assert json.loads(c.get(key(table, {"k": first}))) == written, kind
            assert c.delete(key(table, {"k": second})) == 1, kind
            assert c.get(key(table, {"k": second})) is None, kind
            assert row_of(table, second) == [], kind
    finally:
        c.close()
        cdb.metrics.close()


def test_pipelined_requests_are_answered_in_order(cdb):
    cdb.sql("create table piped (id int primary key, v text)")
    p = cdb.client().pipeline(transaction=False)
    for i in range(300):
        p.set(key("piped", {"id": i}), json.dumps({"id": i, "v": f"v{i}"}))
        p.get(key("piped", {"id": i}))
        p.echo(f"e{i}")
    out = p.execute()
    for i in range(300):
        assert out[3 * i] is True
        assert json.loads(out[3 * i + 1]) == {"id": i, "v": f"v{i}"}
        assert out[3 * i + 2] == f"e{i}"
    # Two requests in one packet, one of them inline.
    r = Raw(cdb.port.port)
    r.send(multibulk("GET", key("piped", {"id": 7})) + b"ECHO x\r\n")
    assert json.loads(r.reply()) == {"id": 7, "v": "v7"}
    assert r.reply() == b"x"
    r.close()


def test_fifty_clients_on_overlapping_keys(cdb):
    cdb.sql("create table busy (id int primary key, v text)")
    # Every write as the table took it, in the order it took them.
    cdb.sql("create table busy_log (seq bigserial primary key, id int, v text)")
    cdb.sql(
        "create function busy_logged() returns trigger language plpgsql as "
        "$$ begin insert into busy_log (id, v) values (new.id, new.v); return new; end $$"
    )
    cdb.sql(
        "create trigger logged after insert or update on busy "
        "for each row execute function busy_logged()"
    )
    keys, rounds, clients = 8, 30, 50
    last = {}  # (client, key) -> the client's last acknowledged body
    seen = []  # (key, body) read of a key other clients write
    after_own = []  # (key, own body, body read right after writing it)
    errors = []

    def work(n):
        c = cdb.client()
        try:
            for r in range(rounds):
                k = (n + r) % keys
                body = json.dumps({"id": k, "v": f"c{n}r{r}"})
                assert c.set(key("busy", {"id": k}), body) is True
                last[(n, k)] = f"c{n}r{r}"
                # Never older than the client's own acknowledged write.
                after_own.append((k, f"c{n}r{r}", json.loads(c.get(key("busy", {"id": k})))))
                # A client reads its own write on its next request, exactly.
                own = json.dumps({"id": 1000 + n, "v": f"c{n}r{r}"})
                assert c.set(key("busy", {"id": 1000 + n}), own) is True
                assert json.loads(c.get(key("busy", {"id": 1000 + n}))) == json.loads(own)
                got = c.get(key("busy", {"id": (k + 1) % keys}))
                if got is not None:
                    seen.append(((k + 1) % keys, json.loads(got)))
        except Exception as e:  # reported below
            errors.append(repr(e))
        finally:
            c.close()

    threads = [threading.Thread(target=work, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    assert not errors, errors[:3]
    assert not any(t.is_alive() for t in threads)
    order = {(k, v): seq for seq, k, v in cdb.sql("select seq, id, v from busy_log")}
    assert len(order) == clients * rounds * 2  # one log row per write
    # What a client read of a key is a whole row once written to that key ...
    for k, row in seen:
        assert row["id"] == k and (k, row["v"]) in order, (k, row)
    # ... and, right after its own write, that write or a later one.
    for k, mine, row in after_own:
        assert row["id"] == k and order[(k, row["v"])] >= order[(k, mine)], (k, mine, row)
    c = cdb.client()
    for k in range(keys):
        [(v,)] = cdb.sql("select v from busy where id = %s", (k,))
        # The row holds one client's last write to it, and the cache the row.
        assert v in {w for (n, kk), w in last.items() if kk == k}, (k, v)
        assert json.loads(c.get(key("busy", {"id": k}))) == {"id": k, "v": v}


def test_clients_that_stop_reading_or_go_away_mid_request_harm_no_one(cdb):
    cdb.sql("create table held (id int primary key, v text)")
    cdb.sql("insert into held values (1, 'one'), (2, 'two')")
    gone = cdb.counter("client_disconnect")
    # One client sends half a request and goes; another pipelines far more
    # replies than its socket holds and never reads them.
    half = Raw(cdb.port.port)
    half.send(multibulk("SET", key("held", {"id": 1}), '{"id":1,"v":"x"}')[:20])
    half.close()
    mute = socket.create_connection(("127.0.0.1", cdb.port.port))
    mute.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    mute.setblocking(False)
    echo = multibulk("ECHO", "y" * 4000) * 64
    try:
        for _ in range(2000):
            mute.sendall(echo)
    except BlockingIOError:
        pass
    # A client killed while its write waits on a row lock.
    with cdb.server.connect(dbname=DB, user=USER, autocommit=False) as locker:
        locker.execute("select * from held where id = 1 for update")
        killed = Raw(cdb.port.port)
        killed.send(multibulk("SET", key("held", {"id": 1}), '{"id":1,"v":"killed"}'))
        wait_until(
            lambda: cdb.server.sql1(
                "select count(*) from pg_stat_activity where usename = %s and "
                "wait_event_type = 'Lock'",
                (USER,),
            )
            == 1,
            timeout=60,
            what="SET waiting",
        )
        killed.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
        killed.close()
        # Meanwhile every other key is served, whichever server session a
        # request would have gone to (a request for the locked row would
        # wait behind the write).
        for i in [2] + list(range(3, 13)):
            c = redis.Redis(
                host="127.0.0.1", port=cdb.port.port, decode_responses=True, socket_timeout=20
            )
            want = {"id": 2, "v": "two"} if i == 2 else None
            got = c.get(key("held", {"id": i}))
            assert (got and json.loads(got)) == want, i
            assert c.echo("fine") == "fine"
            c.close()
        locker.rollback()
    mute.close()
    wait_until(
        lambda: cdb.counter("client_disconnect") >= gone + 3,
        timeout=60,
        what="the three clients freed",
    )
    # The killed client's write ran; the cache holds what the table holds.
    assert cdb.sql("select v from held where id = 1") == [("killed",)]
    assert json.loads(cdb.client().get(key("held", {"id": 1}))) == {"id": 1, "v": "killed"}


def test_the_port_listens_only_on_its_address(cdb):
    assert accepts_on("127.0.0.1", cdb.port.port)
    assert not accepts_on("127.0.0.2", cdb.port.port)


# ---- a key names exactly one row ----


def test_writes_through_an_inheritance_parent_change_only_its_own_row(cdb):
    cdb.sql("create table fam (id int primary key, v text)")
    cdb.sql("create table fam_kid (primary key (id)) inherits (fam)")
    cdb.sql("insert into fam values (1, 'parent'), (3, 'parent only')")
    cdb.sql("insert into fam_kid values (1, 'child'), (2, 'child only')")
    c = cdb.client()
    assert json.loads(c.get(key("fam", {"id": 1}))) == {"id": 1, "v": "parent"}
    assert c.get(key("fam", {"id": 2})) is None
    assert c.set(key("fam", {"id": 1}), '{"id":1,"v":"set"}')
    assert c.set(key("fam", {"id": 2}), '{"id":2,"v":"new parent row"}')
    assert c.delete(key("fam", {"id": 3})) == 1
    rows = cdb.sql("select tableoid::regclass::text, id, v from fam order by 1, 2")
    assert rows == [
        ("fam", 1, "set"),
        ("fam", 2, "new parent row"),
        ("fam_kid", 1, "child"),
        ("fam_kid", 2, "child only"),
    ]
    assert c.delete(key("fam", {"id": 1})) == 1
    assert cdb.sql("select id, v from fam_kid order by id") == [(1, "child"), (2, "child only")]
    # Reads of keys that parent and child share never make CacheDB learn the
    # table again.
    meta = cdb.counter("sql_meta")
    for i in range(100, 140):
        cdb.sql("insert into fam values (%s, 'p')", (i,))
        cdb.sql("insert into fam_kid values (%s, 'c')", (i,))
        assert json.loads(c.get(key("fam", {"id": i}))) == {"id": i, "v": "p"}
    assert cdb.counter("sql_meta") == meta
    # A partitioned table's key covers its partitions: written through it.
    cdb.sql("create table fam_parts (id int primary key, v text) partition by range (id)")
    cdb.sql("create table fam_parts_1 partition of fam_parts for values from (0) to (100)")
    assert c.set(key("fam_parts", {"id": 5}), '{"id":5,"v":"in a partition"}')
    assert json.loads(c.get(key("fam_parts", {"id": 5}))) == {"id": 5, "v": "in a partition"}
    assert cdb.sql("select v from fam_parts_1") == [("in a partition",)]
    assert c.delete(key("fam_parts", {"id": 5})) == 1
    assert cdb.sql("select count(*) from fam_parts") == [(0,)]


@pytest.mark.parametrize(
    "parent,join",
    [
        (
            "create table {p} (id int primary key, v text) partition by range (id)",
            "alter table {p} attach partition {c} for values from (0) to (100)",
        ),
        ("create table {p} (id int primary key, v text)", "alter table {c} inherit {p}"),
    ],
    ids=["partition", "inheritance"],
)
def test_a_table_learned_before_it_joined_a_parent_is_no_longer_written(cdb, parent, join):
    p, ch = ("jp", "jc") if "partition" in parent else ("ip", "ic")
    cdb.sql(parent.format(p=p))
    cdb.sql(f"create table {ch} (id int primary key, v text)")
    cdb.sql(f"insert into {ch} values (1, 'old'), (2, 'two')")
    c = cdb.client()
    # Learned while it is a table of its own.
    assert json.loads(c.get(key(ch, {"id": 1}))) == {"id": 1, "v": "old"}
    cdb.sql(join.format(p=p, c=ch))
    partitioned = "partition" in parent
    if partitioned:
        assert json.loads(c.get(key(p, {"id": 1}))) == {"id": 1, "v": "old"}
    # A write through the child meets a table that changed: it writes
    # nothing, and from then on the child is reached through its parent only.
    with pytest.raises(redis.ResponseError, match=TABLE_CHANGED):
        c.set(key(ch, {"id": 1}), '{"id":1,"v":"through the child"}')
    with pytest.raises(redis.ResponseError, match="not found"):
        c.delete(key(ch, {"id": 2}))
    assert as_table(cdb, ch, "true order by id") == [{"id": 1, "v": "old"}, {"id": 2, "v": "two"}]
    if partitioned:
        assert json.loads(c.get(key(p, {"id": 1}))) == {"id": 1, "v": "old"}
        assert c.set(key(p, {"id": 1}), '{"id":1,"v":"new"}')
        assert as_table(cdb, ch, "id = 1") == [{"id": 1, "v": "new"}]
        assert json.loads(c.get(key(p, {"id": 1}))) == {"id": 1, "v": "new"}
        assert c.delete(key(p, {"id": 1})) == 1
        assert c.get(key(p, {"id": 1})) is None
        assert as_table(cdb, p, "true") == [{"id": 2, "v": "two"}]


def test_a_table_dropped_and_created_again_alike_keeps_none_of_its_rows(cdb):
    cdb.sql("create table again (id int primary key, v text)")
    c = cdb.client()
    for i in (1, 2):
        assert c.set(key("again", {"id": i}), json.dumps({"id": i, "v": "old"}))
    cdb.sql("drop table again")
    cdb.sql("create table again (id int primary key, v text)")
    cdb.sql("insert into again values (2, 'new')")
    # The first write meets another table of the same name and shape.
    with pytest.raises(redis.ResponseError, match=TABLE_CHANGED):
        c.set(key("again", {"id": 3}), '{"id":3,"v":"three"}')
    assert as_table(cdb, "again", "true") == [{"id": 2, "v": "new"}]
    assert c.get(key("again", {"id": 1})) is None
    assert json.loads(c.get(key("again", {"id": 2}))) == {"id": 2, "v": "new"}
    assert c.set(key("again", {"id": 3}), '{"id":3,"v":"three"}')
    assert c.delete(key("again", {"id": 2})) == 1
    assert as_table(cdb, "again", "true") == [{"id": 3, "v": "three"}]
    assert json.loads(c.get(key("again", {"id": 3}))) == {"id": 3, "v": "three"}


# (ids, how the table leaves its name, how it comes back, its name meanwhile)
MOVES = [
    (
        "rename",
        "alter table {t} rename to {t}_away",
        "alter table {t}_away rename to {t}",
        lambda t: ("public", f"{t}_away"),
    ),
    (
        "set_schema",
        "alter table {t} set schema away",
        "alter table away.{t} set schema public",
        lambda t: ("away", t),
    ),
]


@pytest.mark.parametrize("move,away,back,elsewhere", MOVES, ids=[m[0] for m in MOVES])
def test_a_table_moved_and_back_serves_what_was_written_under_its_other_name(
    cdb, move, away, back, elsewhere
):
    # One table under two names in turn: rows written through the other
    # name must not stay cached as they were under the first.
    t = f"moved_{move}"
    cdb.sql("create schema if not exists away")
    cdb.sql(f"create table {t} (id int primary key, v text)")
    cdb.sql(f"insert into {t} values (1, 'old'), (2, 'old')")
    c = cdb.client()
    for i in (1, 2):
        assert json.loads(c.get(key(t, {"id": i}))) == {"id": i, "v": "old"}
    cdb.sql(away.format(t=t))
    schema, name = elsewhere(t)
    assert json.loads(c.get(key(name, {"id": 1}, schema=schema))) == {"id": 1, "v": "old"}
    assert c.set(key(name, {"id": 1}, schema=schema), '{"id":1,"v":"new"}')
    assert c.delete(key(name, {"id": 2}, schema=schema)) == 1
    cdb.sql(back.format(t=t))
    assert as_table(cdb, t, "true") == [{"id": 1, "v": "new"}]
    assert json.loads(c.get(key(t, {"id": 1}))) == {"id": 1, "v": "new"}
    assert c.get(key(t, {"id": 2})) is None
    assert c.set(key(t, {"id": 2}), '{"id":2,"v":"back"}')
    assert as_table(cdb, t, "true order by id") == [{"id": 1, "v": "new"}, {"id": 2, "v": "back"}]
    assert json.loads(c.get(key(t, {"id": 2}))) == {"id": 2, "v": "back"}


# (name, what takes the learned table's name once the table is renamed)
OTHER_KINDS = [
    ("updatable_view", "create view {n} as select * from {n}_base"),
    ("distinct_view", "create view {n} as select distinct * from {n}_base"),
    ("matview", "create materialized view {n} as select * from {n}_base"),
    ("composite", "create type {n} as (id int, v text)"),
    ("sequence", "create sequence {n}"),
]


@pytest.mark.parametrize("kind,make", OTHER_KINDS, ids=[k for k, _ in OTHER_KINDS])
def test_another_kind_of_relation_under_a_learned_name_is_learned_again(cdb, kind, make):
    # The table is renamed and something that is not a table takes its
    # name: the server may refuse the statements before the write's own
    # check runs (a view it cannot write, a type it cannot read).
    base = f"{kind}_base"
    cdb.sql(f"create table {kind} (id int primary key, v text)")
    cdb.sql(f"insert into {kind} values (1, 'a'), (2, 'b')")
    c = cdb.client()
    assert json.loads(c.get(key(kind, {"id": 1}))) == {"id": 1, "v": "a"}
    cdb.sql(f"alter table {kind} rename to {base}")
    cdb.sql(make.format(n=kind))
    with pytest.raises(redis.ResponseError, match=TABLE_CHANGED):
        c.set(key(kind, {"id": 1}), '{"id":1,"v":"x"}')
    not_found = f'^CRUD table "{DB}"."public"."{kind}" not found$'
    for send in [
        lambda k: c.get(k),
        lambda k: c.set(k, '{"id":2,"v":"x"}'),
        lambda k: c.delete(k),
    ]:
        with pytest.raises(redis.ResponseError, match=not_found):
            send(key(kind, {"id": 2}))
    assert as_table(cdb, base, "true order by id") == [{"id": 1, "v": "a"}, {"id": 2, "v": "b"}]


def test_a_key_that_meets_two_rows_writes_nothing(cdb):
    c = key_widened_behind_cachedb(cdb, "twice")
    cdb.sql("insert into twice values (1, 'us', 'b')")
    for write in (
        lambda: c.set(key("twice", {"id": 1}), '{"id":1,"region":"eu","v":"x"}'),
        lambda: c.delete(key("twice", {"id": 1})),
    ):
        try:
            write()
        except redis.ResponseError as e:
            assert (
                re.match(TABLE_CHANGED, str(e)) or "not found" in str(e) or KEY_COLUMNS in str(e)
            ), e
        assert as_table(cdb, "twice", "true order by region") == [
            {"id": 1, "region": "eu", "v": "a"},
            {"id": 1, "region": "us", "v": "b"},
        ]
    # Learned again: the whole key is asked for.
    with pytest.raises(redis.ResponseError, match=KEY_COLUMNS):
        c.get(key("twice", {"id": 1}))
    assert c.delete(key("twice", {"id": 1, "region": "us"})) == 1
    assert as_table(cdb, "twice", "true") == [{"id": 1, "region": "eu", "v": "a"}]


def test_names_longer_than_the_server_keeps_name_one_table(cdb):
    long = "t" * 63 + "_tail"
    cdb.sql(f"create table {long} (id int primary key, v text)")
    short = "t" * 63
    c = cdb.client()
    assert c.set(key(long, {"id": 1}), '{"id":1,"v":"one"}')
    assert json.loads(c.get(key(short, {"id": 1}))) == {"id": 1, "v": "one"}
    assert c.delete(key(short, {"id": 1})) == 1
    assert c.get(key(long, {"id": 1})) is None
    assert c.get(key(short + "_other", {"id": 1})) is None
    # A quoted multibyte name is cut before a character, never inside one.
    name = "é" * 40  # 80 bytes: the server keeps 31 characters (62 bytes)
    cdb.sql(f'create table "{name}" (id int primary key, v text)')
    assert cdb.sql("select relname from pg_class where relname like 'é%%' and relkind = 'r'") == [
        ("é" * 31,)
    ]
    assert c.set(key(f'"{name}"', {"id": 2}), '{"id":2,"v":"two"}')
    assert json.loads(c.get(key(f'"{"é" * 31}"', {"id": 2})))["v"] == "two"
    assert c.delete(key(f'"{"é" * 32}"', {"id": 2})) == 1
    assert c.get(key(f'"{name}"', {"id": 2})) is None


def test_names_in_a_single_byte_database_are_cut_as_that_server_cuts_them(pg_module_factory):
    # In a LATIN1 database "é" is one byte: a name of 40 of them is whole
    # there, though 80 bytes as the client writes it, and is another table
    # than the one of 31 that the name cut as UTF-8 would give.  Such a
    # name is refused; a name that needs no cut is served.
    latin = "cachedb_latin1"
    c = cachedb_of_a_database(pg_module_factory, latin, "LATIN1")
    try:
        forty, thirty_one = "é" * 40, "é" * 31
        for name, v in [(forty, "forty"), (thirty_one, "thirty-one")]:
            c.server.sql(
                f'create table "{name}" (id int primary key, v text)', dbname=latin, user=USER
            )
            c.server.sql(f"insert into \"{name}\" values (1, '{v}')", dbname=latin, user=USER)
        r = c.client()
        assert json.loads(r.get(key(f'"{thirty_one}"', {"id": 1}, db=latin))) == {
            "id": 1,
            "v": "thirty-one",
        }
        for send in [
            lambda k: r.get(k),
            lambda k: r.delete(k),
            lambda k: r.set(k, '{"id":1,"v":"x"}'),
        ]:
            with pytest.raises(redis.ResponseError, match="only in a UTF8 database"):
                send(key(f'"{forty}"', {"id": 1}, db=latin))
        for name, v in [(forty, "forty"), (thirty_one, "thirty-one")]:
            assert c.server.sql(f'select v from "{name}"', dbname=latin) == [(v,)]
    finally:
        c.metrics.close()


def test_text_keys_of_two_spellings_in_a_euc_jp_database_are_not_cached(pg_module_factory):
    # The server stores U+00A6 (broken bar) and U+FFE4 (fullwidth broken
    # bar) as one EUC_JP character: two keys of the client's UTF-8 for one
    # row.
    euc = "cachedb_euc_jp"
    c = cachedb_of_a_database(pg_module_factory, euc, "EUC_JP")
    try:
        c.server.sql("create table bars (k text primary key, v text)", dbname=euc, user=USER)
        c.server.sql("insert into bars values (%s, 'old')", ("\u00a6",), dbname=euc, user=USER)
        r = c.client()
        spellings = ["\u00a6", "\uffe4"]
        for spelling in spellings:
            assert json.loads(r.get(key("bars", {"k": spelling}, db=euc)))["v"] == "old"
        assert r.set(key("bars", {"k": "\uffe4"}, db=euc), json.dumps({"k": "\uffe4", "v": "new"}))
        assert c.server.sql("select count(*), max(v) from bars", dbname=euc) == [(1, "new")]
        for spelling in spellings:
            assert json.loads(r.get(key("bars", {"k": spelling}, db=euc)))["v"] == "new"
        assert r.delete(key("bars", {"k": "\uffe4"}, db=euc)) == 1
        assert c.server.sql("select count(*) from bars", dbname=euc) == [(0,)]
        for spelling in spellings:
            assert r.get(key("bars", {"k": spelling}, db=euc)) is None
        r.close()
    finally:
        c.metrics.close()


@pytest.mark.parametrize(
    "table,column,spellings",
    [
        ("k_numeric", "numeric", [1, "1.0", "1.00", 1.0]),
        (
            "k_uuid",
            "uuid",
            [
                "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
                "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11",
                "{a0eebc999c0b4ef8bb6d6bb9bd380a11}",
            ],
        ),
        ("k_tstz", "timestamptz", ["2024-01-01 00:00:00+00", "2024-01-01T01:00:00+01:00"]),
        ("k_bpchar", "char(4)", ["ab", "ab  "]),
        ("k_domain", "k_posint", [7, "7", " 7"]),
        # The server cuts blanks past the length: "abc  " is the row 'abc'.
        ("k_varchar", "varchar(3)", ["abc", "abc ", "abc  "]),
        # A collation that is not deterministic: equal texts of other bytes.
        ("k_nondet", "text collate k_nocase", ["abc", "ABC", "aBc"]),
    ],
)
def test_key_values_of_many_spellings_never_serve_a_stale_row(cdb, table, column, spellings):
    cdb.sql(
        "do $$ begin create domain k_posint as int check (value > 0); "
        "exception when duplicate_object then null; end $$"
    )
    cdb.sql(
        "create collation if not exists k_nocase "
        "(provider = icu, locale = 'und-u-ks-level2', deterministic = false)"
    )
    cdb.sql(f"create table {table} (k {column} primary key, v text)")
    c = cdb.client()
    for n, spelling in enumerate(spellings):
        k = key(table, {"k": spelling})
        assert c.set(k, json.dumps({"k": spelling, "v": f"v{n}"}))
        assert cdb.sql(f"select count(*), max(v) from {table}") == [(1, f"v{n}")]
        for other in spellings:
            assert json.loads(c.get(key(table, {"k": other})))["v"] == f"v{n}", other
    assert c.delete(key(table, {"k": spellings[-1]})) == 1
    assert cdb.sql(f"select count(*) from {table}") == [(0,)]
    for other in spellings:
        assert c.get(key(table, {"k": other})) is None


def test_varchar_keys_the_server_cuts_name_the_row_it_stores(cdb):
    cdb.sql("create table vk (k varchar(3) primary key, v text)")
    cdb.sql("insert into vk values ('abc', 'old')")
    c = cdb.client()
    assert json.loads(c.get(key("vk", {"k": "abc"}))) == {"k": "abc", "v": "old"}
    assert c.set(key("vk", {"k": "abc  "}), '{"k":"abc  ","v":"new"}')
    assert as_table(cdb, "vk", "true") == [{"k": "abc", "v": "new"}]
    assert json.loads(c.get(key("vk", {"k": "abc"}))) == {"k": "abc", "v": "new"}
    assert c.delete(key("vk", {"k": "abc "})) == 1
    assert cdb.sql("select count(*) from vk") == [(0,)]
    assert c.get(key("vk", {"k": "abc"})) is None
    # A key learned as varchar of no length, then given one.
    cdb.sql("create table vk2 (k varchar primary key, v text)")
    cdb.sql("insert into vk2 values ('abc', 'old')")
    assert json.loads(c.get(key("vk2", {"k": "abc"}))) == {"k": "abc", "v": "old"}
    cdb.sql("alter table vk2 alter column k type varchar(3)")
    with pytest.raises(redis.ResponseError, match=TABLE_CHANGED):
        c.set(key("vk2", {"k": "abc  "}), '{"k":"abc  ","v":"new"}')
    assert as_table(cdb, "vk2", "true") == [{"k": "abc", "v": "old"}]
    assert c.set(key("vk2", {"k": "abc  "}), '{"k":"abc  ","v":"new"}')
    assert json.loads(c.get(key("vk2", {"k": "abc"}))) == {"k": "abc", "v": "new"}


def test_a_text_key_given_a_collation_of_equal_spellings_is_learned_again(cdb):
    cdb.sql(
        "create collation if not exists k_nocase "
        "(provider = icu, locale = 'und-u-ks-level2', deterministic = false)"
    )
    cdb.sql("create table kc (k text primary key, v text)")
    cdb.sql("insert into kc values ('abc', 'old')")
    c = cdb.client()
    assert json.loads(c.get(key("kc", {"k": "abc"}))) == {"k": "abc", "v": "old"}
    cdb.sql("alter table kc alter column k type text collate k_nocase")
    # 'ABC' is now the row 'abc': learned as text of one spelling, the write
    # would cache the row under 'ABC' beside the stale 'abc'.
    with pytest.raises(redis.ResponseError, match=TABLE_CHANGED):
        c.set(key("kc", {"k": "ABC"}), '{"k":"ABC","v":"new"}')
    assert as_table(cdb, "kc", "true") == [{"k": "abc", "v": "old"}]
    assert c.set(key("kc", {"k": "ABC"}), '{"k":"ABC","v":"new"}')
    # The update writes the key as given.
    assert as_table(cdb, "kc", "true") == [{"k": "ABC", "v": "new"}]
    for spelling in ("abc", "ABC"):
        assert json.loads(c.get(key("kc", {"k": spelling}))) == {"k": "ABC", "v": "new"}
    assert c.delete(key("kc", {"k": "aBc"})) == 1
    assert cdb.sql("select count(*) from kc") == [(0,)]
    for spelling in ("abc", "ABC"):
        assert c.get(key("kc", {"k": spelling})) is None


def test_a_key_too_long_for_the_cache_is_refused_before_writing(cdb):
    cdb.sql("create table longkey (k text primary key, v text)")
    c = cdb.client()
    long = "x" * 70000
    k = key("longkey", {"k": long})
    with pytest.raises(redis.ResponseError, match=KEY_LENGTH):
        c.set(k, json.dumps({"k": long, "v": "v"}))
    assert cdb.sql("select count(*) from longkey") == [(0,)]
    with pytest.raises(redis.ResponseError, match=KEY_LENGTH):
        c.get(k)
    with pytest.raises(redis.ResponseError, match=KEY_LENGTH):
        c.delete(k)
    # Just under the bound still works.
    ok = "y" * 65000
    assert c.set(key("longkey", {"k": ok}), json.dumps({"k": ok, "v": "fits"}))
    assert json.loads(c.get(key("longkey", {"k": ok})))["v"] == "fits"


def test_a_row_lock_stalls_only_its_own_key(cdb):
    cdb.sql("create table locked (id int primary key, v text)")
    cdb.sql("insert into locked select g, 'v' || g from generate_series(1, 20) g")
    with cdb.server.connect(dbname=DB, user=USER, autocommit=False) as locker:
        locker.execute("select * from locked where id = 1 for update")
        waiting = cdb.client()
        result = []
        writer = threading.Thread(
            target=lambda: result.append(
                waiting.set(key("locked", {"id": 1}), '{"id":1,"v":"after the lock"}')
            )
        )
        writer.start()
        wait_until(
            lambda: cdb.server.sql1(
                "select count(*) from pg_stat_activity where usename = %s and "
                "wait_event_type = 'Lock'",
                (USER,),
            )
            == 1,
            timeout=60,
            what="SET waiting",
        )
        # Every other key is served meanwhile, reads and writes, on fresh
        # connections and on one connection.
        c = redis.Redis(
            host="127.0.0.1", port=cdb.port.port, decode_responses=True, socket_timeout=20
        )
        for i in range(2, 21):
            assert json.loads(
                redis.Redis(
                    host="127.0.0.1", port=cdb.port.port, decode_responses=True, socket_timeout=20
                ).get(key("locked", {"id": i}))
            ) == {"id": i, "v": f"v{i}"}
            assert c.set(key("locked", {"id": i}), json.dumps({"id": i, "v": f"w{i}"}))
        assert writer.is_alive()
        locker.rollback()
    writer.join(60)
    assert result == [True]
    assert cdb.sql("select v from locked where id = 1") == [("after the lock",)]


# ---- bounds: clients, request sizes, lock waits ----


@pytest.fixture(scope="module")
def bounded_server(pg_module_factory):
    # No wendrel.cachedb_address: the default is tried too.
    c = with_database(
        CacheDb(
            pg_module_factory,
            **{
                "wendrel.cachedb_max_clients": 4,
                "wendrel.cachedb_max_request_size": 64 << 20,
                "wendrel.cachedb_lock_timeout": 300,
                "wendrel.cachedb_statement_timeout": 3000,
            },
        )
    )
    yield c
    c.metrics.close()


@pytest.fixture
def bounded(bounded_server):
    # The clients of the test before may still be leaving.
    c = bounded_server
    wait_until(
        lambda: c.counter("client_connect") == c.counter("client_disconnect"),
        timeout=30,
        what="every client gone",
    )
    return c


def test_clients_past_the_bound_are_refused_and_the_pooler_serves_on(bounded):
    mark = bounded.server.log_size()
    held = [Raw(bounded.port.port) for _ in range(4)]
    try:
        for r in held:
            r.send(multibulk("ECHO", "in"))
            assert r.reply() == b"in"
        for _ in range(5):
            extra = Raw(bounded.port.port)
            assert extra.reply() == b"-ERR max number of clients reached"
            assert extra.closed()
            extra.close()
        # The pooler's own port serves as before.
        with psycopg_connect(bounded) as conn:
            assert conn.execute("select 1").fetchone() == (1,)
        log = bounded.server.log_text()[mark:]
        assert log.count("redis: connection refused") == 1, log
        held.pop().close()
        wait_until(lambda: echo_served(bounded), timeout=30, what="a client accepted again")
    finally:
        for r in held:
            r.close()


def psycopg_connect(c):
    import psycopg

    return psycopg.connect(
        host="127.0.0.1", port=c.p2l.port, dbname=DB, user=USER, autocommit=True, connect_timeout=20
    )


def echo_served(c):
    r = Raw(c.port.port)
    try:
        r.send(multibulk("ECHO", "again"))
        return r.reply() == b"again"
    except (EOFError, OSError):
        return False
    finally:
        r.close()


def test_the_port_listens_on_loopback_by_default(bounded):
    assert accepts_on("127.0.0.1", bounded.port.port)
    assert not accepts_on("127.0.0.2", bounded.port.port)


def test_requests_that_arrive_a_byte_at_a_time_are_answered_whole(cdb):
    cdb.sql("create table bytewise (id int primary key, v text)")
    k = key("bytewise", {"id": 1})
    r = Raw(cdb.port.port)
    for b in multibulk("SET", k, '{"id":1,"v":"a"}') + multibulk("GET", k) + b"ECHO done\r\n":
        r.send(bytes([b]))
        time.sleep(0.001)
    assert [r.reply(), r.reply(), r.reply()] == [b"+OK", b'{"id":1,"v":"a"}', b"done"]
    r.close()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_large_requests_leave_no_memory_behind_and_too_large_ones_are_refused(bounded):
    pid = int(
        bounded.server.sql1(
            "select pid from pg_stat_activity " "where backend_type = 'Wendrel extension'"
        )
    )
    before = rss_kib(pid)
    clients = [Raw(bounded.port.port) for _ in range(2)]
    try:
        body = b"z" * (40 << 20)
        for r in clients:
            r.send(multibulk(b"ECHO", body))
            assert r.reply() == body
        # The clients stay, idle: what their requests needed is given back.
        grown = rss_kib(pid) - before
        assert grown < 30 << 10, f"{grown} KiB kept by idle clients"
    finally:
        for r in clients:
            r.close()
    r = Raw(bounded.port.port)
    r.send(b"*2\r\n$4\r\nECHO\r\n$%d\r\n" % ((64 << 20) + 1))
    assert r.reply() == b"-Some internal write_error"
    assert r.closed()
    r.close()


def test_a_write_waiting_on_a_lock_ends_with_an_error(bounded):
    bounded.sql("create table waits (id int primary key, v text)")
    bounded.sql("insert into waits values (1, 'old')")
    c = bounded.client()
    assert json.loads(c.get(key("waits", {"id": 1})))["v"] == "old"
    with bounded.server.connect(dbname=DB, user=USER, autocommit=False) as locker:
        locker.execute("select * from waits where id = 1 for update")
        start = time.monotonic()
        with pytest.raises(redis.ResponseError, match=LOCK_TIMEOUT):
            c.set(key("waits", {"id": 1}), '{"id":1,"v":"new"}')
        # The bound is 300 ms: a generous upper bound, far below the
        # client's own timeout.
        assert time.monotonic() - start < 30
        locker.rollback()
    assert bounded.sql("select v from waits") == [("old",)]
    assert json.loads(c.get(key("waits", {"id": 1})))["v"] == "old"
    assert c.set(key("waits", {"id": 1}), '{"id":1,"v":"new"}')
    c.close()


def test_a_miss_waits_behind_long_statements_only_as_long_as_their_bound(bounded):
    bounded.sql("create table slow (id int primary key, v text)")
    bounded.sql(
        "create function slow_write() returns trigger language plpgsql as "
        "$$ begin perform pg_sleep(60); return new; end $$"
    )
    bounded.sql(
        "create trigger slow before insert on slow for each row execute function slow_write()"
    )
    bounded.sql("create table quick (id int primary key, v text)")
    bounded.sql("insert into quick values (1, 'here')")
    sets = bounded.counter("sql_sets")
    refused = []

    def slow_set(i):
        try:
            bounded.client().set(key("slow", {"id": i}), json.dumps({"id": i, "v": "late"}))
        except redis.ResponseError as e:
            refused.append(str(e))

    # Both SQL sessions run a statement that would take a minute.
    writers = [threading.Thread(target=slow_set, args=(i,)) for i in (1, 2)]
    for t in writers:
        t.start()
    wait_until(lambda: bounded.counter("sql_sets") >= sets + 2, timeout=60, what="both SETs sent")
    c = bounded.client()
    start = time.monotonic()
    assert json.loads(c.get(key("quick", {"id": 1}))) == {"id": 1, "v": "here"}
    # The bound is 3 s: a generous upper bound, far below the minute.
    assert time.monotonic() - start < 30
    for t in writers:
        t.join(60)
    assert refused == [STATEMENT_TIMEOUT] * 2
    assert bounded.sql("select count(*) from slow") == [(0,)]
    # Both sessions serve on after their statements were cancelled.
    for i in (2, 3):
        assert c.set(key("quick", {"id": i}), json.dumps({"id": i, "v": "later"}))
        assert json.loads(c.get(key("quick", {"id": i}))) == {"id": i, "v": "later"}
    assert bounded.sql("select id, v from quick order by id") == [
        (1, "here"),
        (2, "later"),
        (3, "later"),
    ]
    c.close()


@pytest.mark.parametrize("again", [False, True], ids=["sleeps", "queues_itself_again"])
def test_work_at_commit_is_bounded_too(bounded, again):
    # A deferred trigger runs at commit, after the statement's own bound has
    # stopped counting: without a bound of the whole transaction the SET and
    # every request queued on its session would wait for it.
    t = f"deferred_{int(again)}"
    bounded.sql(f"create table {t} (id int primary key, v text)")
    body = (
        f"update {t} set v = v where id = new.id; return null;"
        if again
        else "perform pg_sleep(40); return null;"
    )
    bounded.sql(
        f"create function {t}_late() returns trigger language plpgsql as "
        f"$$ begin if new.v = 'late' then {body} end if; return null; end $$"
    )
    bounded.sql(
        f"create constraint trigger late after insert or update on {t} deferrable "
        f"initially deferred for each row execute function {t}_late()"
    )
    bounded.sql(f"insert into {t} values (1, 'before')")
    c = bounded.client()
    start = time.monotonic()
    with pytest.raises(redis.ResponseError, match=STATEMENT_TIMEOUT):
        c.set(key(t, {"id": 1}), json.dumps({"id": 1, "v": "late"}))
    # The bound is 3 s and a second: a generous upper bound, far below the
    # trigger's 40 s.
    assert time.monotonic() - start < 30
    assert bounded.sql(f"select v from {t}") == [("before",)]

    # The sessions left serve on, and new ones are made as needed.
    def written(k, i):
        try:
            return c.set(k, json.dumps({"id": i, "v": "on time"}))
        except redis.ResponseError as e:  # a request that met the ended session
            assert re.match(SESSION_KILLED, str(e)), e
            return False

    for i in (1, 2):
        k = key(t, {"id": i})
        wait_until(lambda: written(k, i), timeout=60, what="a write served after the bound")
        assert json.loads(c.get(k)) == {"id": i, "v": "on time"}
    c.close()


def test_a_wrong_character_is_logged_escaped(cdb):
    mark = cdb.server.log_size()
    r = Raw(cdb.port.port)
    r.send(b"*1\r\nGET\nFORGED: LOG line\r\n")
    assert r.reply() == b"-Some internal write_error"
    r.close()
    cdb.server.wait_for_log("redis: wrong character", start=mark, timeout=60)
    log = cdb.server.log_text()[mark:]
    assert "\nFORGED" not in log, log
    assert "GET\\x0aFORGED: LOG line\\x0d\\x0a" in log, log


def test_gets_behind_a_del_of_an_uncached_row_get_no_row(cdb):
    cdb.sql("create table k_gone (k numeric primary key, v text)")
    cdb.sql("insert into k_gone values (1.5, 'there')")
    k = key("k_gone", {"k": 1.5})
    with cdb.server.connect(dbname=DB, user=USER, autocommit=False) as locker:
        locker.execute("select * from k_gone for update")
        results = {}

        def run(name, op):
            results[name] = op(cdb.client())

        passes = cdb.counter("pass_to_main")
        threads = [threading.Thread(target=run, args=("del", lambda c: c.delete(k)))]
        threads[0].start()
        wait_until(
            lambda: cdb.server.sql1(
                "select count(*) from pg_stat_activity where usename = %s and "
                "wait_event_type = 'Lock'",
                (USER,),
            )
            == 1,
            timeout=60,
            what="DEL waiting",
        )
        for n in range(3):
            threads.append(threading.Thread(target=run, args=(f"get{n}", lambda c: c.get(k))))
            threads[-1].start()
        # Each GET is handed to the main thread and waits behind the DEL.
        wait_until(
            lambda: cdb.counter("pass_to_main") >= passes + 5, timeout=60, what="GETs waiting"
        )
        locker.rollback()
    for t in threads:
        t.join(60)
    assert results == {"del": 1, "get0": None, "get1": None, "get2": None}
