"""Backend streams over the transport: a session sends a query with its
transaction state and parameters to another node and reads the rows that
come back into its stream's tuple store; it streams rows of its own to
another node; rows of every size class (batched, exactly one message, one big
tuple, many chunks, values that were TOASTed) travel and come back intact;
an error raised on the other node keeps its SQLSTATE, message, detail and
context; a cancel or statement_timeout ends a wait on a stream at once and
tells the other node; lying or short messages are 08P01 and what they left
is freed.

The other node is mostly played by a peer on its transport port: it takes
the node's link, reads each request and answers as scripted by the
request's text, which lets the tests lie.  One more test runs against a
second real node, whose executor worker answers (test_weft_workers.py has
the rest of that side)."""

import struct
import threading
import time

import psycopg
import pytest

from crvtest.quillet_cluster import free_weft_port, quillet_server
from crvtest.weft_handshake import weft_hello

MAGIC = 0xBADC0DED
VERSION = 17000501
UUID = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"
LOOPBACK = bytes([127, 0, 0, 1])
MAX_MESSAGE = 32768
TUPLE_MAX = MAX_MESSAGE - 40

MT_SPI, MT_TUPLES, MT_BIG_TUPLE, MT_EOT, MT_EOS, MT_ABORT, MT_ERROR = 2, 3, 4, 5, 6, 7, 8
MT_CRV_STATS, MT_GET_STATS, MT_SET_STATS, MT_FIRST, MT_NEXT = 11, 12, 13, 16, 17


def key(port):
    return (port & 0xFF, port >> 8)


def header(length, flags, origin_port, target_port, channel):
    return (
        struct.pack("<IIHHII", MAGIC, length, 0, flags, 0, channel)
        + LOOPBACK
        + LOOPBACK
        + struct.pack("<HH", origin_port, target_port)
    )


def hello(origin_port, target_port, answering=None):
    return weft_hello(UUID, origin_port, target_port, answering=answering)


def sqlstate_code(state):
    return sum(((ord(c) - ord("0")) & 0x3F) << (6 * i) for i, c in enumerate(state))


def sqlstate_text(code):
    return "".join(chr(((code >> (6 * i)) & 0x3F) + ord("0")) for i in range(5))


def text_tuple(value):
    """A minimal tuple of one text column (NULL for None)."""
    if value is None:
        return struct.pack("<I", 16) + bytes(6) + struct.pack("<HHB", 1, 0x0001, 24) + b"\0"
    data = struct.pack("<I", (len(value) + 4) << 2) + value
    return (
        struct.pack("<I", 16 + len(data))
        + bytes(6)
        + struct.pack("<HHB", 1, 0x0002, 24)
        + b"\0"
        + data
    )


def raw_tuple(natts, infomask, data):
    """A minimal tuple with its data at offset 24 as its header says."""
    return (
        struct.pack("<I", 16 + len(data))
        + bytes(6)
        + struct.pack("<HHB", natts, infomask, 24)
        + b"\xff"
        + data
    )


def row_datum(type_oid, data):
    """A composite value of two columns whose data starts at offset 24."""
    return (
        struct.pack("<IiI", (24 + len(data)) << 2, -1, type_oid)
        + bytes(6)
        + struct.pack("<HHB", 2, 0x0002, 24)
        + b"\0"
        + data
    )


def tuples_body(tuples):
    body = b""
    for t in tuples:
        body += bytes((8 - len(body) % 8) % 8) + t
    return bytes(6) + body


def error_body(code, message, detail=b"", context=b"", port=0):
    return (
        struct.pack(
            "<HiIHHi", 0, 4242, struct.unpack("<I", LOOPBACK)[0], port, 0, sqlstate_code(code)
        )
        + message
        + b"\0"
        + detail
        + b"\0"
        + context
        + b"\0"
    )


def tuples_of(body):
    """The minimal tuples of an MT_TUPLES body."""
    out, at = [], 6
    while at < len(body):
        at += (8 - (at - 6) % 8) % 8
        (length,) = struct.unpack_from("<I", body, at)
        out.append(body[at : at + length])
        at += length
    return out


def parse_spi(body):
    size, csn, iso, _, n = struct.unpack_from("<QQiiQ", body)
    state = {"size": size, "csn": csn, "iso": iso, "n": n}
    at = size
    end = body.index(b"\0", at)
    query = body[at:end].decode()
    at = end + 1
    nparams, cache = struct.unpack_from("<HI", body, at)
    at += 6
    params = []
    for _ in range(nparams):
        (length,) = struct.unpack_from("<i", body, at)
        at += 4
        if length < 0:
            params.append(None)
        else:
            params.append(body[at : at + length])
            at += length
    assert body[at : at + 1] == b"\0", "the parameters end with the terminator"
    # Then the role the query is to run as there, and, for a remote scan, the
    # column types the answer must have and the rows the scan reads at once.
    end = body.index(b"\0", at + 1)
    role = body[at + 1 : end].decode()
    if end + 1 < len(body):
        (ntypes,) = struct.unpack_from("<H", body, end + 1)
        (state["batch"],) = struct.unpack_from("<I", body, end + 3 + 4 * ntypes)
        assert len(body) == end + 7 + 4 * ntypes
    return state, query, params, cache, role


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


class FakeNode(threading.Thread):
    """The other node: answers the requests of the node's sessions."""

    def __init__(self, node, port):
        super().__init__(daemon=True)
        self.node = node
        self.port = port
        self.listener = __import__("socket").create_server(("127.0.0.1", port))
        self.lock = threading.Condition()
        self.requests = {}  # channel -> (state, query, params, cache, flags)
        self.sinks = {}  # channel -> the messages that followed a "sink" request
        self.others = {}  # channel -> messages of no request of this peer
        self.sent_at = {}  # channel -> when a script's last message was taken
        self.stats = []  # statistics tuples of the last set request
        self.stats_requests = []  # (type, channel, strings, option)
        self.set_answers = []  # "failed" answers for the next set requests
        self.pending_set = {}  # channel -> (count, tuples so far)
        self.sock = None
        self.reading = threading.Event()  # cleared: the peer stops reading its link
        self.reading.set()
        self.start()

    def reply(self, data):
        self.sock.sendall(data)

    def msg(self, mtype, flags, channel, body=b""):
        return (
            header(34 + len(body), flags, self.node.wport, self.node.wport, channel)
            + struct.pack("<H", mtype)
            + body
        )

    def run(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            self.sock = sock
            try:
                sock.sendall(hello(self.port, self.node.wport, answering=recv_exact(sock, 80)))
                while True:
                    self.reading.wait()
                    head = recv_exact(sock, 32)
                    (length,) = struct.unpack_from("<I", head, 4)
                    self.handle(head + recv_exact(sock, length - 32))
            except (EOFError, OSError):
                sock.close()

    def handle(self, m):
        flags, channel = struct.unpack_from("<H", m, 10)[0], struct.unpack_from("<I", m, 16)[0]
        mtype = struct.unpack_from("<H", m, 32)[0]
        with self.lock:
            if mtype == MT_SPI and not flags & 0x01:
                state, query, params, cache, role = parse_spi(m[34:])
                self.requests[channel] = (state, query, params, cache, flags, role)
                self.lock.notify_all()
                self.answer(channel, query, params)
            elif mtype in (MT_GET_STATS, MT_SET_STATS) and not flags & 0x01:
                self.stats_request(mtype, channel, m[34:])
            elif channel in self.pending_set and mtype == MT_TUPLES:
                count, tuples = self.pending_set[channel]
                tuples += tuples_of(m[34:])
                if len(tuples) >= count:
                    self.finish_set(channel)
            elif channel in self.sinks:
                self.sinks[channel].append(m)
            else:
                self.others.setdefault(channel, []).append(m)
            self.lock.notify_all()

    def stats_request(self, mtype, channel, body):
        parts = body.split(b"\0")
        if mtype == MT_GET_STATS:
            strings = [p.decode() for p in parts[:3]]
            option = struct.unpack_from("<q", body, sum(len(p) + 1 for p in parts[:3]))[0]
            self.stats_requests.append((mtype, channel, strings, option))
            self.reply(self.msg(MT_TUPLES, 0x43, channel, tuples_body(self.stats)))
            return
        strings = [p.decode() for p in parts[:5]]
        self.stats_requests.append((mtype, channel, strings, None))
        self.pending_set[channel] = (int(strings[4]), [])
        if int(strings[4]) == 0:
            self.finish_set(channel)

    def finish_set(self, channel):
        count, tuples = self.pending_set.pop(channel)
        self.stats = tuples
        failed = self.set_answers.pop(0) if self.set_answers else False
        row = (
            struct.pack("<I", 17)
            + bytes(6)
            + struct.pack("<HHB", 1, 0, 24)
            + b"\0"
            + bytes([1 if failed else 0])
        )
        self.reply(self.msg(MT_TUPLES, 0x43, channel, tuples_body([row])))

    def answer(self, channel, query, params):
        verb, _, arg = query.partition(":")
        if verb == "sink":
            self.sinks[channel] = []
        elif verb == "params":
            self.reply(
                self.msg(MT_TUPLES, 0x43, channel, tuples_body([text_tuple(p) for p in params]))
            )
        elif verb == "replay":
            for m in self.sinks[int(arg)]:
                self.reply(
                    m[:16]
                    + struct.pack("<I", channel)
                    + LOOPBACK
                    + LOOPBACK
                    + struct.pack("<HH", self.node.wport, self.node.wport)
                    + m[32:]
                )
        elif verb == "hangup":
            self.sock.shutdown(__import__("socket").SHUT_RDWR)
        elif verb == "script":
            for m in SCRIPTS[arg](self, channel):
                self.reply(m)
            self.sent_at[channel] = time.monotonic()
        # "silent": no answer.

    def wait_for(self, predicate, timeout=60):
        with self.lock:
            assert self.lock.wait_for(predicate, timeout), "the peer never saw it"
            return predicate()


def big_chunks(peer, channel, mtype, payload, flags=0x41, chunk=MAX_MESSAGE, limit=None):
    """The chunks of one big message as a sender cuts it (the first `limit`)."""
    first_room = chunk - 40
    out = [
        peer.msg(
            MT_FIRST,
            flags & ~0x02,
            channel,
            struct.pack("<IH", len(payload), mtype) + payload[:first_room],
        )
    ]
    at, number = first_room, 1
    while at < len(payload) and (limit is None or len(out) < limit):
        part = payload[at : at + chunk - 38]
        at += len(part)
        f = (flags | 0x01) if at >= len(payload) else ((flags & ~0x02) | 0x01)
        out.append(peer.msg(MT_NEXT, f, channel, struct.pack("<I", number) + part))
        number += 1
    return out


SCRIPTS = {
    "error": lambda p, ch: [
        p.msg(
            MT_ERROR,
            0x83,
            ch,
            error_body(
                "23505",
                b"duplicate key on the other node",
                b"Key (id)=(7) already exists.",
                b"SQL statement \"insert into t\"",
                p.port,
            ),
        )
    ],
    # A router's own error: type 0, told by its flag.
    "router_error": lambda p, ch: [
        p.msg(0, 0x93, ch, error_body("53400", b"no available workers", port=p.port))
    ],
    "big_error": lambda p, ch: big_chunks(
        p,
        ch,
        MT_ERROR,
        error_body("22012", b"division by zero far away", b"d" * 100000, b"ctx", p.port),
        flags=0x83,
    ),
    "empty_error": lambda p, ch: [p.msg(MT_ERROR, 0x83, ch, error_body("XX000", b""))],
    "lying_tuple": lambda p, ch: [
        p.msg(MT_TUPLES, 0x43, ch, bytes(6) + struct.pack("<I", 4096) + bytes(28))
    ],
    "lying_hoff": lambda p, ch: [
        p.msg(
            MT_TUPLES,
            0x43,
            ch,
            tuples_body(
                [struct.pack("<I", 24) + bytes(6) + struct.pack("<HHB", 1, 0x0002, 200) + bytes(9)]
            ),
        )
    ],
    # A text value whose length word claims a megabyte of a 4-byte tuple.
    "lying_varlena": lambda p, ch: [
        p.msg(
            MT_TUPLES,
            0x43,
            ch,
            tuples_body([raw_tuple(1, 0x0002, struct.pack("<I", (1 << 20) << 2) + b"abcd")]),
        )
    ],
    # A pointer into the receiver's own memory instead of a value.
    "toast_pointer": lambda p, ch: [
        p.msg(
            MT_TUPLES,
            0x43,
            ch,
            tuples_body([raw_tuple(1, 0x0006, b"\x01\x01" + struct.pack("<Q", 0xDEADBEEF))]),
        )
    ],
    # Two bytes where the column needs eight.
    "short_fixed": lambda p, ch: [
        p.msg(MT_TUPLES, 0x43, ch, tuples_body([raw_tuple(1, 0, b"\x07\x00")]))
    ],
    # A null bitmap of 40 columns in the one byte before the data.
    "lying_bitmap": lambda p, ch: [
        p.msg(MT_TUPLES, 0x43, ch, tuples_body([raw_tuple(40, 0x0001, b"")]))
    ],
    # An int[] of a million elements with one element's bytes.
    "lying_array": lambda p, ch: [
        p.msg(
            MT_TUPLES,
            0x43,
            ch,
            tuples_body(
                [raw_tuple(1, 0x0002, struct.pack("<IiiIiii", 28 << 2, 1, 0, 23, 1000000, 1, 7))]
            ),
        )
    ],
    # An int[] that says it holds text, whose one value claims 512 MB.
    "foreign_array": lambda p, ch: [
        p.msg(
            MT_TUPLES,
            0x43,
            ch,
            tuples_body(
                [raw_tuple(1, 0x0002, struct.pack("<IiiIiiI", 28 << 2, 1, 0, 25, 1, 1, 0x7FFFFFFC))]
            ),
        )
    ],
    # A (int, text) row whose text claims a megabyte.
    "lying_row": lambda p, ch: [
        p.msg(
            MT_TUPLES,
            0x43,
            ch,
            tuples_body(
                [
                    raw_tuple(
                        1,
                        0x0002,
                        row_datum(p.node.wpair, struct.pack("<iI", 7, (1 << 20) << 2) + b"abcd"),
                    )
                ]
            ),
        )
    ],
    # A row that says it is of another type (pg_type's) than its column.
    "foreign_row": lambda p, ch: [
        p.msg(
            MT_TUPLES,
            0x43,
            ch,
            tuples_body(
                [raw_tuple(1, 0x0002, row_datum(71, struct.pack("<iI", 7, 8 << 2) + b"abcd"))]
            ),
        )
    ],
    # A name of 64 letters and no terminator, the last column of its row.
    "unended_name": lambda p, ch: [
        p.msg(MT_TUPLES, 0x43, ch, tuples_body([raw_tuple(1, 0, b"n" * 64)]))
    ],
    # An int4range whose flags promise two bounds that are not there.
    "lying_range": lambda p, ch: [
        p.msg(
            MT_TUPLES,
            0x43,
            ch,
            tuples_body([raw_tuple(1, 0x0002, struct.pack("<IIB", 9 << 2, 3904, 0))]),
        )
    ],
    "misordered": lambda p, ch: [
        big_chunks(p, ch, MT_TUPLES, tuples_body([text_tuple(b"x" * 100000)]))[i] for i in (0, 2)
    ],
    "overlong": lambda p, ch: [
        p.msg(MT_FIRST, 0x41, ch, struct.pack("<IH", 10, MT_TUPLES) + bytes(11))
    ],
    "too_large": lambda p, ch: [
        p.msg(MT_FIRST, 0x41, ch, struct.pack("<IH", 0x40000000, MT_TUPLES) + bytes(16))
    ],
    "lost_next": lambda p, ch: [p.msg(MT_NEXT, 0x41, ch, struct.pack("<I", 1) + bytes(16))],
    "unknown_type": lambda p, ch: [p.msg(MT_CRV_STATS, 0x43, ch)],
    # Rows flagged as the router's own information answer.
    "info_flagged": lambda p, ch: [
        p.msg(MT_TUPLES, 0x0143, ch, tuples_body([text_tuple(b"lost")]))
    ],
    "error_after_half": lambda p, ch: big_chunks(
        p, ch, MT_TUPLES, tuples_body([text_tuple(b"y" * 100000)])
    )[:2]
    + big_chunks(
        p,
        ch,
        MT_ERROR,
        error_body("40001", b"the error wins", b"x" * 40000, b"", p.port),
        flags=0x83,
    ),
    "half_big": lambda p, ch: big_chunks(
        p, ch, MT_TUPLES, tuples_body([text_tuple(b"z" * 8000000)]), limit=80
    ),
}


def node_with_scripted_peer(factory, peer_class, conf=None, setup=()):
    """A node of group 1 whose group 2 is played by peer_class on a
    transport port above the node's own (so the node dials it)."""
    wport = free_weft_port()
    peer_port = free_weft_port()
    while key(peer_port) <= key(wport):
        peer_port = free_weft_port()
    server = quillet_server(
        factory,
        conf={
            "quillet.weft_use_port": wport,
            "quillet.cluster_uuid": UUID,
            "quillet.rgid": 1,
            "quillet.weft_max_message": MAX_MESSAGE,
            "quillet.weft_hello_timeout": 5,
            **(conf or {}),
        },
    )
    server.wport = wport
    server.sql("create extension quillet cascade")
    server.sql("create extension quillet_probe")
    for statement in setup:
        server.sql(statement)
    server.psql(
        "-1",
        input=(
            "insert into quillet.repgroups values (1, null);\n"
            "create server quillet_rg_2 foreign data wrapper postgres_fdw options"
            f" (host '127.0.0.1', port '5432', dbname 'postgres', weft_port '{peer_port}');\n"
            "insert into quillet.repgroups select 2, oid from pg_foreign_server"
            " where srvname = 'quillet_rg_2';\n"
        ),
    )
    server.sql("select pg_reload_conf()")
    server.peer = peer_class(server, peer_port)
    return server


@pytest.fixture(scope="module")
def snode(pg_module_factory):
    server = node_with_scripted_peer(
        pg_module_factory, FakeNode, setup=["create type wpair as (a int, b text)"]
    )
    server.wpair = server.sql1("select 'wpair'::regtype::oid")
    return server


def remote(conn, query, params=None, columns="v text"):
    return conn.execute(
        f"select * from quillet_probe.weft_remote_query(2, %s, %s) as t({columns})", (query, params)
    ).fetchall()


def last_request(peer, query, besides=()):
    """The channel of the latest request with this text, none of besides."""
    return peer.wait_for(
        lambda: max(
            (c for c, r in peer.requests.items() if r[1] == query and c not in besides),
            default=None,
        )
    )


@pytest.mark.parametrize(
    "params",
    [
        [],
        ["a"],
        ["a", None, "", "xyz"],
        [None],
        ["\u00e9t\u00e9 " * 50],
    ],
    ids=["none", "one", "mixed", "null", "long"],
)
def test_query_carries_its_parameters(snode, params):
    with snode.connect() as conn:
        rows = remote(conn, "params", params)
    assert [r[0] for r in rows] == params
    channel = last_request(snode.peer, "params")
    state, query, got, cache, flags, role = snode.peer.requests[channel]
    assert got == [None if p is None else p.encode() for p in params]
    assert cache == 0
    # No user mapping for the session's user there: it acts as itself.
    assert role == "postgres"


@pytest.mark.parametrize(
    "begin, iso",
    [
        ("begin isolation level read committed", 1),
        ("begin isolation level repeatable read", 2),
        ("begin isolation level serializable read only", 3),
    ],
)
def test_query_carries_the_transaction_state(snode, begin, iso):
    with snode.connect() as conn:
        conn.autocommit = True
        conn.execute(begin)
        assert remote(conn, "params", ["t"]) == [("t",)]
        conn.execute("commit")
    state = snode.peer.requests[last_request(snode.peer, "params")][0]
    # Without CSN snapshots the isolation level alone travels: no CSN and no
    # exported state, a block of exactly its fixed part.
    assert state == {"size": 32, "csn": 0, "iso": iso, "n": 0}
    assert snode.peer.requests[last_request(snode.peer, "params")][4] == 0x40


def sink(snode, conn, rows_query):
    channel = conn.execute(
        "select quillet_probe.weft_send_rows(2, 'sink', %s)", (rows_query,)
    ).fetchone()[0]
    peer = snode.peer
    peer.wait_for(
        lambda: channel in peer.sinks
        and peer.sinks[channel]
        and struct.unpack_from("<H", peer.sinks[channel][-1], 10)[0] & 0x02
    )
    return channel, [(struct.unpack_from("<H", m, 32)[0], len(m)) for m in peer.sinks[channel]]


# One text column of n characters: a minimal tuple of 20 + n bytes.
@pytest.mark.parametrize(
    "n, shape",
    [
        (TUPLE_MAX - 20, [(MT_TUPLES, MAX_MESSAGE), (MT_EOT, 34)]),
        (TUPLE_MAX - 19, [(MT_BIG_TUPLE, 34 + TUPLE_MAX + 1), (MT_EOT, 34)]),
        (MAX_MESSAGE - 34 - 20, [(MT_BIG_TUPLE, MAX_MESSAGE), (MT_EOT, 34)]),
        (MAX_MESSAGE - 34 - 19, [(MT_FIRST, MAX_MESSAGE), (MT_NEXT, 45), (MT_EOT, 34)]),
    ],
    ids=["exactly-one-message", "big-tuple", "big-tuple-at-limit", "one-byte-over"],
)
def test_size_boundaries_travel_as_their_class(snode, n, shape):
    with snode.connect() as conn:
        channel, got = sink(snode, conn, f"select repeat('q', {n})")
        assert got == shape
        back = remote(conn, f"replay:{channel}", columns="v text")
    assert len(back) == 1 and back[0][0] == "q" * n


@pytest.fixture(scope="module")
def toasted(snode):
    snode.sql("create table toasted(id int, v text)")
    snode.sql("alter table toasted alter v set storage external")
    snode.sql(
        "insert into toasted select g, string_agg(md5(g::text || i::text), '')"
        " from generate_series(1, 3) g, generate_series(1, 20000) i group by g"
    )
    return snode


@pytest.mark.parametrize(
    "rows_query",
    [
        "select g, 'row ' || g from generate_series(1, 5000) g",
        "select g, repeat(chr(65 + g % 26), g * 997) from generate_series(1, 300) g",
        "select 1, repeat('m', 2000000)",
        "select id, v from toasted order by id",
        "select g, null::text from generate_series(1, 3) g",
    ],
    ids=["small-batches", "growing", "many-chunks", "toasted", "nulls"],
)
def test_rows_come_back_intact(snode, toasted, rows_query):
    with snode.connect() as conn:
        channel, shape = sink(snode, conn, rows_query)
        expected = conn.execute(
            f"select id, md5(v), length(v) from ({rows_query}) s(id, v)" " order by id"
        ).fetchall()
        back = conn.execute(
            "select id, md5(v), length(v) from quillet_probe.weft_remote_query(2, %s)"
            " as t(id int, v text) order by id",
            (f"replay:{channel}",),
        ).fetchall()
    assert back == expected
    # Every message kept within the limit; the last one closed the stream.
    assert all(length <= MAX_MESSAGE for _, length in shape)


def test_rows_arrays_ranges_and_nulls_inside_values_come_back_intact(snode):
    rows = (
        "select g, row(g, repeat('p', g * 40))::wpair, array[row(g, 'q')::wpair, null],"
        " array[g, null, g], array[repeat('c', g * 50), null],"
        " int4range(g, g * 2), tstzrange(null, '2026-01-01'), array[int8range(g, null)]"
        " from generate_series(1, 200) g"
    )
    with snode.connect() as conn:
        channel, _ = sink(snode, conn, rows)
        shown = "id, r::text, ra::text, ia::text, ta::text, ir::text, tr::text, rr::text"
        expected = conn.execute(
            f"select {shown} from ({rows})" f" s(id, r, ra, ia, ta, ir, tr, rr) order by id"
        ).fetchall()
        back = conn.execute(
            f"select {shown} from quillet_probe.weft_remote_query(2, %s)"
            " as t(id int, r wpair, ra wpair[], ia int[], ta text[], ir int4range,"
            " tr tstzrange, rr int8range[]) order by id",
            (f"replay:{channel}",),
        ).fetchall()
    assert back == expected


def test_small_rows_are_batched_and_the_last_batch_closes(snode):
    with snode.connect() as conn:
        channel, shape = sink(snode, conn, "select g, 'row ' || g from generate_series(1, 5000) g")
    flags = [struct.unpack_from("<H", m, 10)[0] for m in snode.peer.sinks[channel]]
    assert {t for t, _ in shape} == {MT_TUPLES}
    # Sent once more than half full: each batch but the last is over half.
    assert all(length > MAX_MESSAGE // 2 for _, length in shape[:-1])
    assert flags[:-1] == [0x41] * (len(flags) - 1) and flags[-1] == 0x43


@pytest.mark.parametrize(
    "script, state, message, detail, where",
    [
        (
            "error",
            "23505",
            "duplicate key on the other node",
            "Key (id)=(7) already exists.",
            "got remote error at 127.0.0.1:{port} (pid: 4242)",
        ),
        (
            "router_error",
            "53400",
            "no available workers",
            None,
            "got remote MP error at 127.0.0.1:{port} (pid: 4242)",
        ),
        (
            "big_error",
            "22012",
            "division by zero far away",
            "d" * 100000,
            "got remote error at 127.0.0.1:{port}",
        ),
        ("empty_error", "XX000", "", None, "got remote error at"),
    ],
)
def test_remote_error_keeps_what_happened_there(snode, script, state, message, detail, where):
    with snode.connect() as conn:
        with pytest.raises(psycopg.Error) as info:
            remote(conn, f"script:{script}")
        diag = info.value.diag
        assert diag.sqlstate == state
        assert diag.message_primary == message
        assert diag.message_detail == detail
        assert where.format(port=snode.peer.port) in diag.context
        if script == "error":
            assert "Remote CONTEXT: SQL statement \"insert into t\"" in diag.context
        # Nothing is left open, and the session goes on.
        assert (
            conn.execute("select quillet_probe.weft_stream_state()")
            .fetchone()[0]
            .startswith("streams=0 ")
        )
        assert remote(conn, "params", ["after"]) == [("after",)]


FORTY_INTS = ", ".join(f"c{i} int" for i in range(40))


@pytest.mark.parametrize(
    "script, message, columns",
    [
        ("lying_tuple", "malformed tuple batch", "v text"),
        ("lying_hoff", "malformed tuple", "v text"),
        ("lying_varlena", "malformed tuple", "v text"),
        ("toast_pointer", "malformed tuple", "v text"),
        ("short_fixed", "malformed tuple", "v int8"),
        ("lying_bitmap", "malformed tuple", FORTY_INTS),
        ("lying_array", "malformed tuple", "v int[]"),
        ("foreign_array", "malformed tuple", "v int[]"),
        ("lying_row", "malformed tuple", "v wpair"),
        ("unended_name", "malformed tuple", "v name"),
        ("lying_range", "malformed tuple", "v int4range"),
        ("foreign_row", "malformed tuple", "v wpair"),
        ("misordered", "misordered chunk of a big message", "v text"),
        ("overlong", "big message chunk is longer than expected", "v text"),
        ("too_large", "big message is too large", "v text"),
        ("lost_next", "unexpected chunk of a big message", "v text"),
        ("unknown_type", "got unexpected type of message: 11", "v text"),
        ("info_flagged", "unexpected message flag", "v text"),
    ],
)
def test_lying_or_unexpected_messages_are_protocol_violations(snode, script, message, columns):
    with snode.connect() as conn:
        # A message the session ignores would leave it waiting: fail, not hang.
        conn.execute("set statement_timeout = '20s'")
        with pytest.raises(psycopg.Error) as info:
            remote(conn, f"script:{script}", columns=columns)
        assert info.value.diag.sqlstate == "08P01"
        assert info.value.diag.message_primary == message
        assert (
            conn.execute("select quillet_probe.weft_stream_state()")
            .fetchone()[0]
            .startswith("streams=0 ")
        )
        assert remote(conn, "params", ["after"]) == [("after",)]


def test_an_error_replaces_a_half_assembled_message(snode):
    with snode.connect() as conn:
        with pytest.raises(psycopg.Error) as info:
            remote(conn, "script:error_after_half")
        assert info.value.diag.sqlstate == "40001"
        assert info.value.diag.message_primary == "the error wins"
    assert (
        "got first chunk of the big MT_ERROR message, but we have one MT_TUPLES started"
        in snode.log_text()
    )


def abort_of(peer, channel):
    msgs = peer.wait_for(
        lambda: [
            m
            for m in peer.others.get(channel, [])
            if struct.unpack_from("<H", m, 32)[0] == MT_ABORT
        ]
    )
    m = msgs[0]
    flags = struct.unpack_from("<H", m, 10)[0]
    code = struct.unpack_from("<i", m, 48)[0]
    texts = m[52:].split(b"\0")
    return flags, sqlstate_text(code), texts[0].decode(), texts[1].decode()


def test_statement_timeout_ends_the_wait_and_tells_the_other_node(snode):
    with snode.connect() as conn:
        conn.execute("set statement_timeout = '1s'")
        started = time.monotonic()
        with pytest.raises(psycopg.errors.QueryCanceled):
            remote(conn, "silent")
        assert time.monotonic() - started < 30
        channel = last_request(snode.peer, "silent")
        flags, state, message, _ = abort_of(snode.peer, channel)
        assert (flags, state, message) == (
            0xC3,
            "57014",
            "canceling statement due to statement timeout",
        )
        conn.execute("set statement_timeout = 0")
        assert remote(conn, "params", ["after"]) == [("after",)]


def test_cancel_ends_the_wait_and_tells_the_other_node(snode):
    with snode.connect() as conn:
        pid = conn.info.backend_pid
        before = set(snode.peer.requests)

        def cancel_when_asked():
            snode.peer.wait_for(
                lambda: any(
                    r[1] == "silent" for c, r in snode.peer.requests.items() if c not in before
                )
            )
            snode.sql(f"select pg_cancel_backend({pid})")

        t = threading.Thread(target=cancel_when_asked)
        t.start()
        with pytest.raises(psycopg.errors.QueryCanceled):
            remote(conn, "silent")
        t.join()
        channel = last_request(snode.peer, "silent")
        assert abort_of(snode.peer, channel)[1:3] == (
            "57014",
            "canceling statement due to user request",
        )


def test_terminate_ends_the_wait_for_rows(snode):
    conn = snode.connect()
    pid = conn.info.backend_pid
    before = set(snode.peer.requests)

    def terminate_when_asked():
        snode.peer.wait_for(
            lambda: any(r[1] == "silent" for c, r in snode.peer.requests.items() if c not in before)
        )
        snode.sql(f"select pg_terminate_backend({pid})")

    t = threading.Thread(target=terminate_when_asked)
    t.start()
    try:
        with pytest.raises(psycopg.OperationalError):
            remote(conn, "silent")
    finally:
        t.join()
        conn.close()
    deadline = time.monotonic() + 60
    while snode.sql1(f"select count(*) from pg_stat_activity where pid = {pid}") != 0:
        assert time.monotonic() < deadline, "the backend did not end"
        time.sleep(0.1)


def test_a_cancelled_reassembly_is_freed(snode):
    with snode.connect() as conn:
        baseline = int(
            conn.execute("select quillet_probe.weft_stream_state()")
            .fetchone()[0]
            .split("store_kb=")[1]
        )
        # Long enough for the peer to send every chunk on a loaded machine.
        conn.execute("set statement_timeout = '10s'")
        started = time.monotonic()
        with pytest.raises(psycopg.errors.QueryCanceled):
            # 80 chunks (2.5 MB) of an 8 MB row, then nothing.
            remote(conn, "script:half_big")
        channel = last_request(snode.peer, "script:half_big")
        # The chunks were taken before the timeout (else this shows nothing).
        assert snode.peer.sent_at[channel] - started < 10
        conn.execute("set statement_timeout = 0")
        after = int(
            conn.execute("select quillet_probe.weft_stream_state()")
            .fetchone()[0]
            .split("store_kb=")[1]
        )
    assert after < baseline + 512, (baseline, after)


def test_a_peer_that_hangs_up_ends_the_wait_with_an_error(snode):
    with snode.connect() as conn:
        with pytest.raises(psycopg.Error) as info:
            remote(conn, "hangup")
        assert info.value.diag.sqlstate.startswith("08")
        assert "got local MP error" in info.value.diag.context
        assert (
            conn.execute("select quillet_probe.weft_stream_state()")
            .fetchone()[0]
            .startswith("streams=0 ")
        )
        # The node dials again for the next request.
        assert remote(conn, "params", ["again"]) == [("again",)]


def test_error_in_a_subtransaction_keeps_the_outer_transaction_going(snode):
    with snode.connect() as conn:
        conn.autocommit = True
        conn.execute("begin")
        conn.execute("savepoint s")
        with pytest.raises(psycopg.Error):
            remote(conn, "script:error")
        conn.execute("rollback to savepoint s")
        assert remote(conn, "params", ["inner"]) == [("inner",)]
        conn.execute("commit")


@pytest.mark.parametrize("size", [0, 100, 100000])
def test_statistics_payload_reaches_the_other_node(snode, size):
    payload = bytes((i * 7) % 251 for i in range(size))
    before = set(snode.peer.others)
    with snode.connect() as conn:
        conn.execute("select quillet_probe.weft_crv_stats(2, %s)", (payload,))
    peer = snode.peer

    def arrived():
        for channel, msgs in peer.others.items():
            if channel in before:
                continue
            flags = struct.unpack_from("<H", msgs[-1], 10)[0]
            if flags & 0x02:
                return channel, msgs
        return None

    channel, msgs = peer.wait_for(arrived)
    if size + 34 <= MAX_MESSAGE:
        assert len(msgs) == 1 and len(msgs[0]) == 34 + size
        assert struct.unpack_from("<HH", msgs[0], 10)[0] & 0x42 == 0x42
        assert struct.unpack_from("<H", msgs[0], 32)[0] == MT_CRV_STATS
        assert msgs[0][34:] == payload
    else:
        assert struct.unpack_from("<H", msgs[0], 32)[0] == MT_FIRST
        assert struct.unpack_from("<IH", msgs[0], 34) == (size, MT_CRV_STATS)
        data = msgs[0][40:] + b"".join(m[38:] for m in msgs[1:])
        assert data == payload


@pytest.fixture(scope="module")
def pair(pg_module_factory):
    ports = [free_weft_port() for _ in range(2)]
    nodes = [
        quillet_server(
            pg_module_factory,
            conf={
                "quillet.rgid": i + 1,
                "quillet.weft_use_port": ports[i],
                "quillet.cluster_uuid": UUID,
                "quillet.weft_hello_timeout": 5,
            },
        )
        for i in range(2)
    ]
    for i, node in enumerate(nodes):
        other = nodes[1 - i]
        node.psql(
            "-1",
            input="\n".join(
                [
                    "create extension quillet cascade;",
                    "create extension quillet_probe;",
                    f"insert into quillet.repgroups values ({i + 1}, null);",
                    f"create server quillet_rg_{2 - i} foreign data wrapper postgres_fdw options"
                    f" (host '127.0.0.1', port '{other.port}', dbname 'postgres',"
                    f" weft_port '{ports[1 - i]}');",
                    f"insert into quillet.repgroups select {2 - i}, oid from pg_foreign_server"
                    f" where srvname = 'quillet_rg_{2 - i}';",
                ]
            ),
        )
    for node in nodes:
        node.sql("select pg_reload_conf()")
    nodes[0].wport, nodes[1].wport = ports
    return nodes


def test_request_to_a_real_node_is_served_by_its_worker(pair):
    a, b = pair
    with a.connect() as conn:
        # The routers link up on the first request (a link refused while the
        # other router reads its catalog fails it).
        deadline = time.monotonic() + 60
        while True:
            try:
                rows = remote(
                    conn,
                    "select g, repeat('r', g) from generate_series(1, 300) g",
                    columns="g int, r text",
                )
                break
            except psycopg.Error:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        assert rows == [(g, "r" * g) for g in range(1, 301)]
        assert (
            conn.execute("select quillet_probe.weft_stream_state()")
            .fetchone()[0]
            .startswith("streams=0 ")
        )


def test_a_read_through_the_probe_then_the_plan_cache_in_one_session(pair):
    # The probe and the library share one transport: a second copy attached
    # the segment again ("can't attach the same segment more than once") and
    # left a stream that spun deaf to cancel.
    a, _ = pair
    with a.connect() as conn:
        conn.execute("set statement_timeout = '60s'")
        assert remote(conn, "select 1", columns="v int") == [(1,)]
        conn.execute("select * from quillet.mp_plan_cache()").fetchall()
        assert remote(conn, "select 2", columns="v int") == [(2,)]


def router_rss_kb(server):
    import re

    pid = int(re.findall(r"weftroad started\.\.\. MyProcPid=(\d+)", server.log_text())[-1])
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def test_a_peer_that_stops_reading_does_not_make_the_router_hold_everything(snode):
    peer = snode.peer
    with snode.connect() as conn:
        assert remote(conn, "params", ["linked"]) == [("linked",)]
        rss = router_rss_kb(snode)
        # The peer may stop before it read this request (its thread is late
        # on a loaded machine): an earlier test's "sink" is not this one.
        with peer.lock:
            earlier = set(peer.requests)
        peer.reading.clear()
        try:
            # About 200 MB for a peer that reads nothing: the router stops
            # taking the session's messages once the link's queue is full, so
            # the session waits (its timeout ends that) instead of the router
            # holding it all.
            conn.execute("set statement_timeout = '10s'")
            with pytest.raises(psycopg.errors.QueryCanceled):
                conn.execute(
                    "select quillet_probe.weft_send_rows(2, 'sink',"
                    " 'select g, repeat(''s'', 50000) from generate_series(1, 4000) g')"
                )
            grown = router_rss_kb(snode) - rss
            # The link's queue (four largest messages) and the sockets' buffers.
            assert grown < 16 * 1024, grown
        finally:
            peer.reading.set()
        conn.execute("set statement_timeout = 0")
        channel = last_request(peer, "sink", earlier)
        # The peer gets what was queued and then the session's abort, or,
        # when the session's queue was still full at its abort (it gives the
        # queue up then), its router's "Backend detached"; the link goes on.
        peer.wait_for(
            lambda: any(
                struct.unpack_from("<H", m, 32)[0] == MT_ABORT
                or struct.unpack_from("<H", m, 10)[0] & 0x10
                for m in peer.sinks[channel]
            )
        )
        assert remote(conn, "params", ["after"]) == [("after",)]


def test_a_slow_peer_only_slows_the_sender(snode):
    peer = snode.peer
    with snode.connect() as conn:
        stop = threading.Event()

        def stutter():
            while not stop.is_set():
                peer.reading.clear()
                time.sleep(0.3)
                peer.reading.set()
                time.sleep(0.05)

        t = threading.Thread(target=stutter)
        t.start()
        try:
            channel = conn.execute(
                "select quillet_probe.weft_send_rows(2, 'sink',"
                " 'select g, repeat(''w'', 3000) from generate_series(1, 5000) g')"
            ).fetchone()[0]
        finally:
            stop.set()
            t.join()
            peer.reading.set()
        back = conn.execute(
            "select count(*), sum(length(v)) from"
            " quillet_probe.weft_remote_query(2, %s) as t(id int, v text)",
            (f"replay:{channel}",),
        ).fetchone()
    assert back == (5000, 5000 * 3000)


@pytest.fixture(scope="module")
def analyzed(snode):
    snode.sql("create table st(a int, b text)")
    snode.sql("insert into st select g, 'v' || (g % 17) from generate_series(1, 2000) g")
    snode.sql("analyze st")
    # The remote side checks the rights of the user the mapping names.
    snode.sql("create user mapping for postgres server quillet_rg_2 options (user 'stats_reader')")
    return snode


STATS_ROWS = "select * from pg_statistic where starelid = 'st'::regclass order by staattnum"


def test_statistics_are_set_and_fetched_back(analyzed):
    peer = analyzed.peer
    with analyzed.connect() as conn:
        sent = conn.execute(
            "select quillet_probe.weft_set_relation_stats(2, 'public', 'st',"
            " 'a int, b text', %s)",
            (STATS_ROWS,),
        ).fetchone()[0]
        assert sent == 2
        set_req = [r for r in peer.stats_requests if r[0] == MT_SET_STATS][-1]
        assert set_req[2] == ["public", "st", "a int, b text", "stats_reader", "2"]
        back = conn.execute(
            "select staattnum, stanullfrac, stadistinct, stavalues1::text"
            " from quillet_probe.weft_get_relation_stats(2, 'public', 'st', 42)"
            " order by staattnum"
        ).fetchall()
        here = conn.execute(
            f"select staattnum, stanullfrac, stadistinct, stavalues1::text"
            f" from ({STATS_ROWS}) s"
        ).fetchall()
    assert back == here
    get_req = [r for r in peer.stats_requests if r[0] == MT_GET_STATS][-1]
    assert get_req[2:] == (["public", "st", "stats_reader"], 42)


def test_setting_statistics_retries_while_the_relation_is_locked_there(analyzed):
    peer = analyzed.peer
    before = len(peer.stats_requests)
    peer.set_answers = [True, True]
    with analyzed.connect() as conn:
        conn.execute(
            "select quillet_probe.weft_set_relation_stats(2, 'public', 'st',"
            " 'a int, b text', %s)",
            (STATS_ROWS,),
        )
    assert len(peer.stats_requests) - before == 3


def test_setting_statistics_gives_up_with_a_message(analyzed):
    peer = analyzed.peer
    before = len(peer.stats_requests)
    peer.set_answers = [True] * 20
    try:
        with analyzed.connect() as conn:
            with pytest.raises(psycopg.errors.LockNotAvailable) as info:
                conn.execute(
                    "select quillet_probe.weft_set_relation_stats(2, 'public', 'st',"
                    " 'a int, b text', %s)",
                    (STATS_ROWS,),
                )
    finally:
        peer.set_answers = []
    assert (
        info.value.diag.message_primary
        == "could not set statistics of relation \"public\".\"st\" on the remote node"
    )
    assert len(peer.stats_requests) - before == 10


def netusage(conn):
    return conn.execute(
        "select netusage_recv_bytes, netusage_sent_bytes" " from quillet.pg_stat_get_netusage()"
    ).fetchone()


def test_send_statistics_ships_the_local_relations_rows(analyzed):
    peer = analyzed.peer
    with analyzed.connect() as conn:
        before = netusage(conn)
        conn.execute("select quillet.send_statistics('public', 'st', 2, 'other', 'st_copy')")
        after = netusage(conn)
        attrs = conn.execute("select quillet.get_attrs_definition('public', 'st')").fetchone()[0]
    set_req = [r for r in peer.stats_requests if r[0] == MT_SET_STATS][-1]
    assert set_req[2] == ["other", "st_copy", attrs, "stats_reader", "2"]
    # The request went out and its answer came back through the transport.
    assert after[0] > before[0] and after[1] > before[1]
