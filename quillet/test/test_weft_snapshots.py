"""Snapshots of reads over weft: every scan of one node within one local
transaction sees what the libpq path sees, whose postgres_fdw keeps one
remote repeatable-read transaction per node for the local transaction.  A
mover on node 2 shifts units between two rows that live in two partitions
of node 2 (the total stays 200); node 1 reads them over weft and over
libpq, in one statement, in several statements of a transaction block, in
subtransactions, through a function, with transactions left open."""

import contextlib
import struct
import threading

import psycopg
import pytest

from crvtest.quillet_cluster import make_global_cluster, local
from crvtest.server import wait_until
from test_weft_links import (
    BUSY,
    connect,
    header,
    hello,
    lnode,
    next_message,  # noqa: F401
    recv_exact,
)
from test_weft_streams import MT_EOS, MT_ERROR, MT_TUPLES, UUID


@pytest.fixture(scope="module")
def pair(pg_module_factory):
    nodes = make_global_cluster(
        pg_module_factory, 2, conf={i: {"quillet.cluster_uuid": UUID} for i in (1, 2)}
    )
    ports = [int(n.sql1("show quillet.weft_use_port")) for n in nodes]
    for i, node in enumerate(nodes):
        j = 1 - i
        local(node, f"alter server quillet_rg_{j + 1} options (add weft_port '{ports[j]}')")
        node.sql("select pg_reload_conf()")
    n1, n2 = nodes
    n1.sql(
        "create table accounts (id int primary key, bal int not null)"
        " with (distributed_by = 'id', num_parts = 8)"
    )
    # Two keys of group 2 in two different partitions.
    keys, parts = [], set()
    for key in range(1, 1000):
        rgid, _, _, _, part = n1.sql(
            "select * from quillet.get_partition_for_value(" "'accounts', %s::int)", (key,)
        )[0]
        if rgid == 2 and part not in parts:
            keys.append(key)
            parts.add(part)
        if len(keys) == 2:
            break
    n1.sql("insert into accounts values (%s, 100), (%s, 100)", keys)
    local(
        n1,
        "create function bal_of(k int) returns int language plpgsql as"
        " $$ begin return (select bal from accounts where id = k); end $$",
    )
    # Second reads of node 2 that no function call of a statement shows.
    local(
        n1,
        f"create domain total_200 as int check (value + bal_of({keys[1]}) = 200)",
        f"create view second_bal as select bal from accounts where id = {keys[1]}",
        "create procedure total_after_commit(k1 int, k2 int, inout total int)"
        " language plpgsql as $$ declare a int; b int; begin commit;"
        " select bal into a from accounts where id = k1;"
        " select bal into b from accounts where id = k2; total := a + b; end $$",
        "create function bal_into(k int) returns int language plpgsql as $$ declare b int;"
        " begin select bal into b from accounts where id = k; return b; end $$",
        "create function cmp_200(a int, b int) returns int language plpgsql as"
        f" $$ begin if a + bal_of({keys[1]}) <> 200 then raise 'torn: %', a; end if;"
        " return btint4cmp(a, b); end $$",
        "create function lt_200(a int, b int) returns bool language sql"
        " as 'select cmp_200(a, b) < 0'",
        "create operator <<< (function = lt_200, leftarg = int, rightarg = int)",
        "create operator class int_200_ops for type int using btree"
        " as operator 1 <<<, operator 3 =, function 1 cmp_200(int, int)",
    )
    n1.sql("analyze")
    return n1, n2, keys


def move(n2, keys, amount=1):
    with n2.connect() as conn:
        conn.execute("update accounts set bal = bal - %s where id = %s", (amount, keys[0]))
        conn.execute("update accounts set bal = bal + %s where id = %s", (amount, keys[1]))


def total(keys):
    return f"select sum(bal) from accounts where id in ({keys[0]}, {keys[1]})"


@contextlib.contextmanager
def moving(n2, keys):
    """Moves a unit between the two rows on node 2 again and again, each
    move in a transaction of its own, while the block runs."""
    stop = threading.Event()

    def mover():
        with n2.connect() as conn:
            conn.execute("set synchronous_commit = off")
            while not stop.is_set():
                with conn.transaction():
                    conn.execute("update accounts set bal = bal - 1 where id = %s", (keys[0],))
                    conn.execute("update accounts set bal = bal + 1 where id = %s", (keys[1],))

    thread = threading.Thread(target=mover)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()


def test_one_statement_sees_one_snapshot_of_a_node_under_a_mover(pair):
    """The two partitions are two scans of node 2 in one statement; the
    mover commits between them again and again."""
    n1, n2, keys = pair
    queries = [
        total(keys),
        f"select (select bal from accounts where id = {keys[0]}) + bal_of({keys[1]})",
        # One scan, run again for every row: 200 while all runs agree.
        "select 200 * count(distinct (select bal from accounts"
        f" where id = {keys[0]} and g > 0)) from generate_series(1, 20) g",
    ]
    with n1.connect(autocommit=False) as conn:
        conn.execute("set quillet.query_engine_mode = text")
        for _ in range(2):  # also a second statement of a transaction block
            shown = "\n".join(
                r[0]
                for r in conn.execute(
                    "explain (analyze, costs off, timing off, summary off) " + queries[0]
                )
            )
            assert shown.count("Transport: weft") == 2, shown
        conn.rollback()
    with moving(n2, keys):
        seen = {}
        for mode in ("none", "text"):
            with n1.connect() as conn:
                conn.execute(f"set quillet.query_engine_mode = {mode}")
                seen[mode] = {conn.execute(q).fetchone()[0] for q in queries for _ in range(150)}
    assert seen == {"none": {200}, "text": {200}}


# A statement with one scan of node 2 in its plan whose second read of node 2
# runs where no function call of the statement shows it: a domain's check,
# a built-in that reads a table by name, a sort by a user-defined operator
# class, a procedure that commits and reads on in a new transaction, the
# parameters of a prepared statement, computed before it runs.  Each
# gives 200 when both reads see one snapshot of node 2, else another sum or
# an error.
HIDDEN_READS = {
    "domain check": "select bal::total_200 - bal + 200 from accounts where id = {0}",
    "table read by name": "select bal + (xpath('//bal/text()', table_to_xml("
    "'second_bal', false, true, '')))[1]::text::int"
    " from accounts where id = {0}",
    "user sort operator": "select 200 from (select unnest(array[bal, bal]) b from accounts"
    " where id = {0}) s order by b using <<< limit 1",
    "procedure after a commit": "call total_after_commit({0}, {1}, null)",
    # (bal_into's statement planned for its key: one scan, as at its first calls)
    "parameter of EXECUTE": (
        "set plan_cache_mode = force_custom_plan",
        "prepare bal_plus(int) as select bal + $1 from accounts where id = {0}",
        "execute bal_plus(bal_into({1}))",
    ),
}


def read_or_error(conn, sql):
    try:
        return conn.execute(sql).fetchone()[0]
    except psycopg.Error as e:
        return type(e).__name__


@pytest.mark.parametrize("name", list(HIDDEN_READS))
def test_a_read_hidden_from_the_plan_sees_the_statements_snapshot(pair, name):
    n1, n2, keys = pair
    steps = HIDDEN_READS[name]
    *setup, sql = [step.format(*keys) for step in ((steps,) if isinstance(steps, str) else steps)]
    with moving(n2, keys):
        seen = {}
        for mode in ("none", "text"):
            with n1.connect() as conn:
                conn.execute(f"set quillet.query_engine_mode = {mode}")
                for step in setup:
                    conn.execute(step)
                seen[mode] = {read_or_error(conn, sql) for _ in range(150)}
    assert seen == {"none": {200}, "text": {200}}


# Steps: ("read", sql) records a result; ("move",) commits a move on node 2
# from another session; anything else runs as is.
SCENARIOS = {
    "block": [
        ("begin",),
        ("read", "a"),
        ("move",),
        ("read", "total"),
        ("read", "b"),
        ("commit",),
        ("read", "total"),
    ],
    "savepoint rolled back": [
        ("begin",),
        ("read", "a"),
        ("savepoint s",),
        ("read", "b"),
        ("rollback to s",),
        ("move",),
        ("read", "a"),
        ("read", "total"),
        ("commit",),
    ],
    "first read in a savepoint": [
        ("begin",),
        ("savepoint s",),
        ("read", "a"),
        ("rollback to s",),
        ("move",),
        ("read", "total"),
        ("read", "b"),
        ("commit",),
    ],
    "aborted": [
        ("begin",),
        ("read", "total"),
        ("move",),
        ("select 1/0",),
        ("rollback",),
        ("read", "a"),
        ("read", "total"),
    ],
    "function": [("begin",), ("read", "a"), ("move",), ("read", "via function"), ("commit",)],
    "repeatable read": [
        ("begin isolation level repeatable read",),
        ("read", "a"),
        ("move",),
        ("read", "total"),
        ("commit",),
        ("read", "total"),
    ],
    "serializable": [
        ("begin isolation level serializable",),
        ("read", "b"),
        ("move",),
        ("read", "total"),
        ("commit",),
    ],
}


def run_scenario(n1, n2, keys, steps, mode):
    reads = {
        "a": f"select bal from accounts where id = {keys[0]}",
        "b": f"select bal from accounts where id = {keys[1]}",
        "total": total(keys),
        "via function": f"select bal_of({keys[1]})",
    }
    n2.sql("update accounts set bal = 100 where id in (%s, %s)", keys)
    got = []
    with n1.connect(autocommit=True) as conn:
        conn.execute(f"set quillet.query_engine_mode = {mode}")
        for step in steps:
            if step[0] == "read":
                got.append(conn.execute(reads[step[1]]).fetchone()[0])
            elif step[0] == "move":
                move(n2, keys)
            else:
                try:
                    conn.execute(step[0])
                except psycopg.errors.DivisionByZero:
                    pass
    return got


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_a_transaction_sees_what_libpq_sees(pair, name):
    n1, n2, keys = pair
    over = {mode: run_scenario(n1, n2, keys, SCENARIOS[name], mode) for mode in ("none", "text")}
    assert over["text"] == over["none"]


def pipelined(n1, mode, isolation, statements, how):
    """The results of statements sent in one pipeline, with one Sync at the
    end (one implicit transaction) or a Sync after each statement, or in one
    simple Query (one implicit transaction too)."""
    with n1.connect() as conn:
        conn.execute(f"set quillet.query_engine_mode = {mode}")
        conn.execute(f"set default_transaction_isolation = '{isolation}'")
        pg = conn.pgconn
        if how == "one simple query":
            pg.send_query("; ".join(statements).encode())
            syncs = 0
        else:
            pg.enter_pipeline_mode()
            for statement in statements:
                pg.send_query_params(statement.encode(), None)
                if how == "a sync after each":
                    pg.pipeline_sync()
            if how == "one sync":
                pg.pipeline_sync()
            syncs = len(statements) if how == "a sync after each" else 1
        got = []
        while len(got) < len(statements) or syncs > 0:
            result = pg.get_result()
            if result is None:
                continue
            if result.status == psycopg.pq.ExecStatus.PIPELINE_SYNC:
                syncs -= 1
                continue
            assert result.status == psycopg.pq.ExecStatus.TUPLES_OK, result.error_message
            got.append(result.get_value(0, 0).decode())
        if how != "one simple query":
            pg.exit_pipeline_mode()
        else:
            assert pg.get_result() is None
        return got


@pytest.mark.parametrize("isolation", ["read committed", "repeatable read"])
@pytest.mark.parametrize("how", ["one sync", "a sync after each", "one simple query"])
def test_a_pipelined_implicit_transaction_reads_one_snapshot(pair, how, isolation):
    """Three statements before one Sync (or in one simple Query) are one
    transaction: the second waits on a lock while another session commits a
    move on node 2, and the third reads what the first read, as over libpq.
    With a Sync after each statement, each is a transaction of its own and
    the third sees the move."""
    n1, n2, keys = pair
    read = f"select bal from accounts where id = {keys[0]}"
    statements = [read, "select pg_advisory_xact_lock(127)::text", read]
    seen = {}
    for mode in ("none", "text"):
        n2.sql("update accounts set bal = 100 where id in (%s, %s)", keys)
        with n1.connect() as holder:
            holder.execute("select pg_advisory_lock(127)")

            def move_while_waiting():
                wait_until(
                    lambda: n1.sql1(
                        "select count(*) from pg_locks where locktype = 'advisory'"
                        " and objid = 127 and not granted"
                    )
                    == 1,
                    what="the pipeline to wait for the lock",
                )
                move(n2, keys)
                holder.execute("select pg_advisory_unlock(127)")

            mover = threading.Thread(target=move_while_waiting)
            mover.start()
            try:
                got = pipelined(n1, mode, isolation, statements, how)
            finally:
                mover.join()
        seen[mode] = (got[0], got[2])
    assert seen["none"] == (("100", "99") if how == "a sync after each" else ("100", "100"))
    assert seen["text"] == seen["none"]


def test_many_open_transactions_do_not_starve_other_readers(pair):
    """Sessions more than the serving node's workers each keep a transaction
    open after reading over weft; another session still reads at once, and
    once they end node 2 keeps no transaction of theirs."""
    n1, n2, keys = pair
    sessions = [n1.connect(autocommit=False) for _ in range(6)]
    try:
        for conn in sessions:
            conn.execute("set quillet.query_engine_mode = text")
            assert conn.execute(total(keys)).fetchone()[0] == 200
        with n1.connect() as other:
            other.execute("set statement_timeout = '20s'")
            other.execute("set quillet.query_engine_mode = text")
            assert other.execute(total(keys)).fetchone()[0] == 200
    finally:
        for conn in sessions:
            conn.rollback()
            conn.close()
    assert (
        n2.sql1(
            "select count(*) from pg_stat_activity where state like 'idle in%'"
            " and datname = current_database() and pid <> pg_backend_pid()"
        )
        == 0
    )


def snapshot_query(lnode, channel, snapshot):
    """A request whose transaction state carries `snapshot` as its exported
    state (read committed, no parameters, as the bootstrap superuser)."""
    body = (
        struct.pack("<QqiiQ", 32 + len(snapshot), 0, 1, 0, len(snapshot))
        + snapshot
        + b"select case when count(*) = 0 then 'unseen' else 'present' end"
        b" from pg_class where relname = 'shared_probe'\0"
        + struct.pack("<HI", 0, 0)
        + b"\0"
        + b"postgres\0"
    )
    return (
        header(34 + len(body), 0x40, lnode.peer_port, lnode.wport, channel)
        + struct.pack("<H", 2)
        + body
    )


def ask(lnode, channel, snapshot):
    """Sends the request over a link of its own; the type of the first
    message of its answer with an error or rows in it, and every byte of the
    answer up to it."""
    with connect(lnode) as s:
        s.sendall(hello(lnode.peer_port, lnode.wport))
        assert len(recv_exact(s, 80)) == 80
        s.sendall(snapshot_query(lnode, channel, snapshot))
        data = b""
        while True:
            answer = next_message(s, skip=BUSY)
            assert struct.unpack_from("<I", answer, 16)[0] == channel
            data += answer
            mtype = struct.unpack_from("<H", answer, 32)[0]
            if mtype in (MT_ERROR, MT_TUPLES, MT_EOS):
                return mtype, data


@pytest.mark.parametrize(
    "snapshot, refusal, dbname",
    [
        (b"../../global/pg_control", b"malformed transaction state in a request", "postgres"),
        (b"00000003-0000001a-1", b"malformed transaction state in a request", "postgres"),
        (b"7" * 65, b"malformed transaction state in a request", "postgres"),
        (b"0000000F-0000FFFF-1", b"does not exist", "postgres"),
        (None, b"cannot import a snapshot from a different database", "snapshot_other_db"),
        (None, None, "postgres"),
    ],
    ids=[
        "path",
        "lower case",
        "too long",
        "no such snapshot",
        "held in another database",
        "exported and held",
    ],
)
def test_worker_imports_only_a_snapshot_exported_on_its_node(lnode, snapshot, refusal, dbname):
    """The serving worker reads with the snapshot a request names: one
    exported and still held in its database reads as of that snapshot (a
    table made after it is not there); anything else is refused (the cases
    after a refusal show the worker goes on)."""
    if dbname != "postgres":
        lnode.sql(f"create database {dbname}")
    try:
        with lnode.connect(dbname=dbname, autocommit=False) as holder:
            holder.execute("set transaction isolation level repeatable read")
            exported = holder.execute("select pg_export_snapshot()").fetchone()[0].encode()
            lnode.sql("create table shared_probe ()")
            try:
                mtype, data = ask(lnode, 6161, snapshot or exported)
                if refusal is not None:
                    assert mtype == MT_ERROR and refusal in data, data
                else:
                    assert mtype == MT_TUPLES and b"unseen" in data, data
                if snapshot is None:  # without an exported state the table is there
                    mtype, data = ask(lnode, 6162, b"")
                    assert mtype == MT_TUPLES and b"present" in data, data
            finally:
                lnode.sql("drop table shared_probe")
                holder.rollback()
    finally:
        if dbname != "postgres":
            lnode.sql(f"drop database {dbname}")
