"""The router's links to other nodes, seen from a peer on a raw socket: a
hello from a node of the catalog is answered and a request then gets the
router's own error back over the link; strangers (another cluster, another
protocol version, an address the catalog does not know, garbage, a silent
socket, a crowd of sockets) are refused and the router goes on.  A node's
own links leave from the address it names itself by."""

import os
import re
import signal
import socket
import struct
import time
import uuid as uuid_module

import psycopg
import pytest

from crvtest.quillet_cluster import free_weft_port, join_groups, local, quillet_server
from crvtest.weft_handshake import weft_hello
from crvtest.server import wait_until
from crvtest.sockets import recv_exact

MAGIC = 0xBADC0DED
VERSION = 17000501
UUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
LOOPBACK = socket.inet_aton("127.0.0.1")


def key(port):
    """The order in which routers rank a node on one address: the port's
    low byte first."""
    return (port & 0xFF, port >> 8)


def smaller_port(port):
    """A port whose node ranks below `port`'s (so `port`'s node answers the
    hello of a link that node dials)."""
    for candidate in range(1025, 65535):
        if key(candidate) < key(port) and candidate != port:
            return candidate
    raise AssertionError(port)


def larger_port(port):
    for candidate in range(65534, 1024, -1):
        if key(candidate) > key(port):
            return candidate
    raise AssertionError(port)


def header(
    length,
    flags,
    origin_port,
    target_port,
    channel=0,
    origin=LOOPBACK,
    target=LOOPBACK,
    magic=MAGIC,
):
    return (
        struct.pack("<IIHHII", magic, length, 0, flags, 0, channel)
        + origin
        + target
        + struct.pack("<HH", origin_port, target_port)
    )


def hello(origin_port, target_port, uuid=UUID, **kw):
    return weft_hello(uuid, origin_port, target_port, **kw)


@pytest.fixture(scope="module")
def lnode(pg_module_factory):
    wport = free_weft_port()
    server = quillet_server(
        pg_module_factory,
        conf={
            "quillet.weft_use_port": wport,
            "quillet.cluster_uuid": UUID,
            "quillet.weft_hello_timeout": 2,
            "quillet.rgid": 1,
            "quillet.weft_num_workers": 1,
            "quillet.weft_tracelog": True,
            "quillet.weft_tracelog_categories": "routing",
        },
    )
    server.wport = wport
    server.peer_port = smaller_port(wport)
    # A peer this node dials itself (its link is the primary one).
    server.dialled_port = free_weft_port()
    while key(server.dialled_port) <= key(wport):
        server.dialled_port = free_weft_port()
    server.sql("create extension quillet cascade")
    server.sql("create extension quillet_probe")
    server.psql(
        "-1",
        input=(
            "insert into quillet.repgroups values (1, null);\n"
            "create server quillet_rg_2 foreign data wrapper postgres_fdw options"
            f" (host '127.0.0.1', port '5432', dbname 'postgres', weft_port '{server.peer_port}');\n"
            "insert into quillet.repgroups select 2, oid from pg_foreign_server"
            " where srvname = 'quillet_rg_2';\n"
            "create server quillet_rg_3 foreign data wrapper postgres_fdw options"
            f" (host '127.0.0.1', port '5432', dbname 'postgres', weft_port '{server.dialled_port}');\n"
            "insert into quillet.repgroups select 3, oid from pg_foreign_server"
            " where srvname = 'quillet_rg_3';\n"
        ),
    )
    server.sql("select pg_reload_conf()")
    # The router reads the catalog's peers again on reload.
    wait_until(lambda: answered(server) is not None, 60, "catalog peer accepted")
    return server


def connect(server):
    s = socket.create_connection(("127.0.0.1", server.wport), timeout=30)
    return s


def answered(server):
    """Says hello as the catalog's peer; returns the answer or None."""
    with connect(server) as s:
        s.sendall(hello(server.peer_port, server.wport))
        answer = recv_exact(s, 80)
        return answer if len(answer) == 80 else None


def test_hello_of_a_catalog_peer_is_answered(lnode):
    answer = answered(lnode)
    magic, length, _, flags, _, channel = struct.unpack_from("<IIHHII", answer)
    assert (magic, length, flags, channel) == (MAGIC, 80, 0x20, 0)
    assert answer[20:24] == LOOPBACK and answer[24:28] == LOOPBACK
    assert struct.unpack_from("<HH", answer, 28) == (lnode.wport, lnode.peer_port)
    assert struct.unpack_from("<I", answer, 40)[0] == VERSION
    # No secret on the wire: the reply proves it for this request.
    assert UUID.encode() not in answer


def request(origin_port, target_port, flags, channel=9):
    return header(34, flags, origin_port, target_port, channel) + struct.pack("<H", 2)


@pytest.mark.parametrize(
    "flags, detail",
    [
        (0x0000, "'MpFlag_Wait4Worker' not set"),
        (0x0400, "'MpFlag_Wait4Worker' not set"),
    ],
    ids=["plain", "traced"],
)
def test_request_over_a_link_gets_the_routers_error(lnode, flags, detail):
    with connect(lnode) as s:
        s.sendall(hello(lnode.peer_port, lnode.wport))
        assert len(recv_exact(s, 80)) == 80
        # The node's only worker takes this job first: the router must answer
        # the next requests itself. The job waits for the worker, which may
        # still be ending the job of a link an earlier case closed; a worker
        # freed serves a waiting job before any request that comes later.
        s.sendall(sleeping_query(lnode.peer_port, lnode.wport, BUSY, flags=0x40))
        s.sendall(request(lnode.peer_port, lnode.wport, flags, channel=4242))
        head = next_message(s, skip=BUSY)
        magic, length, _, rflags, _, channel = struct.unpack_from("<IIHHII", head)
        assert (magic, channel) == (MAGIC, 4242)
        assert rflags == flags | 0x0093
        # Origin of the route; target: the link's registered peer.
        assert struct.unpack_from("<HH", head, 28) == (lnode.peer_port, lnode.peer_port)
        mtype, _, pid, node_ip, node_port, _, code = struct.unpack_from("<HHiIHHi", head, 32)
        assert mtype == 0 and node_port == lnode.wport
        assert struct.pack("<I", node_ip) == LOOPBACK
        sqlstate = "".join(chr(((code >> (6 * i)) & 0x3F) + ord("0")) for i in range(5))
        assert sqlstate == "53400"
        texts = head[52:length].split(b"\0")
        assert texts[:3] == [b"no available workers", detail.encode(), b""]
        # A message for a route that does not exist is dropped; the link stays.
        s.sendall(request(lnode.peer_port, lnode.wport, 0x0001, channel=77))
        s.sendall(request(lnode.peer_port, lnode.wport, 0x0000, channel=78))
        assert struct.unpack_from("<I", next_message(s, skip=BUSY), 16)[0] == 78


BUSY = 4000


def sleeping_query(
    origin_port,
    target_port,
    channel,
    query=b"select pg_sleep(5)::text",
    encoding_plus_one=0,
    flags=0,
    scan=b"",
):
    """A query the worker runs for a few seconds: read committed, no
    parameters, as the bootstrap superuser.  `scan`: the fields a remote
    scan's request adds (column types, rows per batch)."""
    body = (
        struct.pack("<QqiiQ", 32, 0, 1, encoding_plus_one, 0)
        + query
        + b"\0"
        + struct.pack("<HI", 0, 0)
        + b"\0"
        + b"postgres\0"
        + scan
    )
    return (
        header(34 + len(body), flags, origin_port, target_port, channel)
        + struct.pack("<H", 2)
        + body
    )


PG_UTF8, PG_LATIN1 = 6, 8


@pytest.mark.parametrize(
    "encoding, refused",
    [(PG_LATIN1, True), (PG_UTF8, False)],
    ids=["latin1-requester", "same-encoding"],
)
def test_worker_refuses_a_request_from_a_database_of_another_encoding(lnode, encoding, refused):
    # Nothing of the query, its parameters or its rows is converted: a
    # requester of another encoding would match and read other bytes.
    with connect(lnode) as s:
        s.sendall(hello(lnode.peer_port, lnode.wport))
        assert len(recv_exact(s, 80)) == 80
        s.sendall(
            sleeping_query(
                lnode.peer_port,
                lnode.wport,
                5151,
                b"select 'x'::text",
                encoding_plus_one=encoding + 1,
                flags=0x40,
            )
        )
        answer = next_message(s, skip=BUSY)
        assert struct.unpack_from("<I", answer, 16)[0] == 5151
        mtype = struct.unpack_from("<H", answer, 32)[0]
        if refused:
            assert mtype == 8, answer
            texts = answer[52:].split(b"\0")
            assert texts[0] == (
                b'database encodings differ: the requesting database uses LATIN1,'
                b' "postgres" on this node uses UTF8'
            )
        else:
            assert mtype != 8, answer


def test_a_cancelled_jobs_late_answer_is_not_taken_for_a_new_job_of_the_same_channel(lnode):
    # The worker answers a job cancelled by its link's end only once it
    # runs again (stopped here, as a loaded machine may hold it).  By then
    # the peer has come back on the same slot and asked again on the same
    # channel: the late answer is the old job's, and the worker is free after
    # it to serve the new request.
    (worker,) = lnode.sql("select pid from pg_stat_activity where backend_type = 'weftworm'")[0]
    old = socket.create_connection(("127.0.0.1", lnode.wport), timeout=30)
    old.sendall(hello(lnode.peer_port, lnode.wport))
    assert len(recv_exact(old, 80)) == 80
    mark = lnode.log_size()
    old.sendall(sleeping_query(lnode.peer_port, lnode.wport, 6161, flags=0x40))
    lnode.wait_for_log(r"assign new worker for 127\.0\.0\.1:\d+:6161", start=mark)
    os.kill(worker, signal.SIGSTOP)
    try:
        mark = lnode.log_size()
        old.close()
        lnode.wait_for_log(r"cancelling the job of worker", start=mark)
        with connect(lnode) as s:
            s.sendall(hello(lnode.peer_port, lnode.wport))
            assert len(recv_exact(s, 80)) == 80
            mark = lnode.log_size()
            s.sendall(
                sleeping_query(
                    lnode.peer_port, lnode.wport, 6161, b"select 'new'::text", flags=0x40
                )
            )
            lnode.wait_for_log(r"Enqueued\.\. \(127\.0\.0\.1:\d+:6161\)", start=mark)
            os.kill(worker, signal.SIGCONT)
            answer = next_message(s, skip=BUSY)
            assert struct.unpack_from("<I", answer, 16)[0] == 6161
            assert struct.unpack_from("<H", answer, 32)[0] != 8, answer
            assert b"new" in answer
    finally:
        os.kill(worker, signal.SIGCONT)


TEXT_OID = 25


@pytest.mark.parametrize(
    "scan, detail",
    [
        (struct.pack("<HIH", 1, TEXT_OID, 100), b"The body ends inside its batch size."),
        (struct.pack("<HIIB", 1, TEXT_OID, 100, 0), b"1 bytes follow the column types."),
        (struct.pack("<HII", 1, TEXT_OID, 0xFFFFFFFF), None),
        (struct.pack("<HII", 1, TEXT_OID, 0), None),
    ],
    ids=["short-batch-size", "byte-after-batch-size", "huge-batch", "no-batch"],
)
def test_worker_answers_every_batch_size_a_scan_request_carries(lnode, scan, detail):
    # The batch size comes from the network: a malformed one is refused on
    # the stream, and any value is served within the worker's own bound.
    with connect(lnode) as s:
        s.sendall(hello(lnode.peer_port, lnode.wport))
        assert len(recv_exact(s, 80)) == 80
        query = b"select 'x'::text from generate_series(1, 3)"
        s.sendall(sleeping_query(lnode.peer_port, lnode.wport, 5252, query, flags=0x40, scan=scan))
        answer = next_message(s, skip=BUSY)
        assert struct.unpack_from("<I", answer, 16)[0] == 5252
        mtype = struct.unpack_from("<H", answer, 32)[0]
        if detail is None:
            assert mtype != 8, answer
        else:
            assert mtype == 8, answer
            assert answer[52:].split(b"\0")[:2] == [b"malformed MT_SPI request", detail]


def next_message(sock, skip):
    """The next whole message whose channel is not `skip`."""
    while True:
        head = recv_exact(sock, 8)
        assert len(head) == 8, "link closed"
        msg = head + recv_exact(sock, struct.unpack_from("<I", head, 4)[0] - 8)
        if struct.unpack_from("<I", msg, 16)[0] != skip:
            return msg


def refused(server, payload, log, hangs=False, answered_after=True):
    mark = server.log_size()
    with connect(server) as s:
        s.sendall(payload)
        # No hello comes back: the router closes the link.
        assert recv_exact(s, 80) == b""
    server.wait_for_log(log, start=mark)
    # The router goes on.
    if answered_after:
        assert answered(server) is not None


STRANGERS = [
    (
        "other-cluster",
        lambda n: hello(n.peer_port, n.wport, uuid=UUID[:-1] + "1"),
        r'ERROR:  remote cluster UUID does not match local one\n.*DETAIL:  The "hello" from '
        r'127\.0\.0\.1:\d+ was not made with this node\'s "quillet\.cluster_uuid"\.',
    ),
    (
        "other-version",
        lambda n: hello(n.peer_port, n.wport, version=17000502),
        r'ERROR:  remote PostgreSQL version "17000502" does not match local one "170005"',
    ),
    (
        "unknown-address",
        lambda n: hello(larger_port(n.wport), n.wport),
        r'DETAIL:  Got "hello" from 127\.0\.0\.1:\d+, which is not the transport address of a '
        r"replication group's server\.",
    ),
    (
        "wrong-target",
        lambda n: hello(n.peer_port, n.wport + 1),
        r'DETAIL:  Misconfigured asymmetric cluster or protocol error: got "hello" request for '
        r"127\.0\.0\.1:\d+, expected",
    ),
    (
        "garbage",
        lambda n: b"GET / HTTP/1.0\r\n\r\n" + b"x" * 64,
        r"ERROR:  message magic word mismatch\n.*DETAIL:  Got 0x20544547 instead of 0xbadc0ded\.",
    ),
    (
        "huge-length",
        lambda n: struct.pack("<II", MAGIC, 524289) + b"\0" * 72,
        r"ERROR:  wrong message size \(524289\)\n.*DETAIL:  It should be >= 32 and <= 524288\.",
    ),
    (
        "tiny-length",
        lambda n: struct.pack("<II", MAGIC, 31) + b"\0" * 72,
        r"ERROR:  wrong message size \(31\)",
    ),
    (
        "zero-address",
        lambda n: header(80, 0x20, n.peer_port, 0) + b"\0" * 48,
        r"ERROR:  wrong message addressing",
    ),
    (
        "not-a-hello",
        lambda n: request(n.peer_port, n.wport, 0x40),
        r"ERROR:  expected handshake\n.*DETAIL:  The first message should be a handshake",
    ),
    (
        "hello-size",
        lambda n: header(96, 0x20, n.peer_port, n.wport) + b"\0" * 64,
        r"ERROR:  invalid handshake message size\n.*DETAIL:  Got 96 \(expected 80\)",
    ),
]


@pytest.mark.parametrize("payload, log", [s[1:] for s in STRANGERS], ids=[s[0] for s in STRANGERS])
def test_strangers_are_refused(lnode, payload, log):
    refused(lnode, payload(lnode), log)


@pytest.mark.parametrize(
    "prefix, log",
    [
        (b"GET ", r"ERROR:  message magic word mismatch\n.*DETAIL:  Got 0x20544547 instead of"),
        (struct.pack("<II", MAGIC, 524289), r"ERROR:  wrong message size \(524289\)"),
        (struct.pack("<II", MAGIC, 31), r"ERROR:  wrong message size \(31\)"),
    ],
    ids=["magic-at-4-bytes", "huge-size-at-8-bytes", "tiny-size-at-8-bytes"],
)
def test_a_short_wrong_prefix_is_refused_at_once(lnode, prefix, log):
    # Not at the handshake deadline (2 s): as soon as the word is in.
    mark = lnode.log_size()
    with connect(lnode) as s:
        start = time.monotonic()
        s.sendall(prefix)
        assert recv_exact(s, 1) == b""
        assert time.monotonic() - start < 1.0
    lnode.wait_for_log(log, start=mark)


@pytest.mark.parametrize(
    "prefix",
    [b"\xed", struct.pack("<I", MAGIC), struct.pack("<II", MAGIC, 34) + b"\0" * 10],
    ids=["1-byte", "magic", "18-bytes"],
)
def test_a_short_prefix_after_hello_does_not_hold_the_link(lnode, prefix):
    mark = lnode.log_size()
    with connect(lnode) as s:
        s.sendall(hello(lnode.peer_port, lnode.wport))
        assert len(recv_exact(s, 80)) == 80
        # Taken before the router can have the prefix, so a test process
        # held up after sending does not shorten the wait it sees.
        start = time.monotonic()
        s.sendall(prefix)
        assert recv_exact(s, 1) == b""
        # quillet.weft_hello_timeout is 2 s.
        assert 1.5 <= time.monotonic() - start < 20
    lnode.wait_for_log(
        rf"ERROR:  incomplete message header\n.*DETAIL:  Got {len(prefix)} of its 32 "
        r"bytes and nothing more within 2 s\.",
        start=mark,
    )
    assert answered(lnode) is not None


def test_local_identity_is_not_logged_on_refusal(lnode):
    refused(
        lnode,
        hello(lnode.peer_port, lnode.wport, uuid="f" * 36),
        r"remote cluster UUID does not match local one",
    )
    assert UUID not in lnode.log_text()


def readdressed(n):
    """A hello of the catalog's peer whose claimed port was changed after it
    was made (the node the catalog knows at the dialled port)."""
    made = bytearray(hello(n.peer_port, n.wport))
    struct.pack_into("<H", made, 28, n.dialled_port)
    return bytes(made)


def cleartext(n, uuid):
    """The hello as it was when the identity travelled in clear."""
    return (
        header(80, 0x20, n.peer_port, n.wport) + struct.pack("<QI", 0x55AA, VERSION) + uuid.encode()
    )


MISMATCH = r'ERROR:  remote cluster UUID does not match local one'
# Nodes posing as another: only the holder of the secret can make a hello,
# for the address and port the catalog gives the node it claims, once.
ROGUES = [
    (
        "wrong-secret",
        lambda n: hello(n.peer_port, n.wport, uuid=str(uuid_module.uuid4())),
        MISMATCH,
    ),
    ("secret-in-clear", lambda n: cleartext(n, UUID), MISMATCH),
    (
        "right-secret-port-not-in-catalog",
        lambda n: hello(larger_port(n.wport), n.wport),
        r"which is not the transport address of a replication group's server",
    ),
    ("right-secret-claimed-port-changed", readdressed, MISMATCH),
    (
        "right-secret-stale",
        lambda n: hello(n.peer_port, n.wport, stamp_us=time.time_ns() // 1000 - 120_000_000),
        r"was made -1\d{5} ms away from this node's clock, more than 60 s",
    ),
    (
        "right-secret-from-the-future",
        lambda n: hello(n.peer_port, n.wport, stamp_us=time.time_ns() // 1000 + 120_000_000),
        r"was made 1\d{5} ms away from this node's clock, more than 60 s",
    ),
]


@pytest.mark.parametrize("payload, log", [r[1:] for r in ROGUES], ids=[r[0] for r in ROGUES])
def test_rogue_nodes_are_refused(lnode, payload, log):
    refused(lnode, payload(lnode), log)


def test_a_hello_waiting_for_its_node_takes_no_other_message(lnode):
    # A proven hello from a node not in the list waits while the list is read
    # again; a second hello meanwhile (here one without a proof, for the
    # catalog's node) must not be taken on the first one's proof.
    mark = lnode.log_size()
    with connect(lnode) as s:
        s.sendall(hello(larger_port(lnode.wport), lnode.wport))
        time.sleep(0.3)
        s.sendall(hello(lnode.peer_port, lnode.wport, uuid="f" * 36))
        assert recv_exact(s, 80) == b""
    lnode.wait_for_log(r'Got a message while the "hello" waits for its node', start=mark)


def test_replayed_hello_is_refused(lnode):
    recorded = hello(lnode.peer_port, lnode.wport)
    with connect(lnode) as s:
        s.sendall(recorded)
        assert len(recv_exact(s, 80)) == 80
    refused(lnode, recorded, r'was taken once already \(a replayed "hello"\)')


def restarted(server, while_down=None):
    """Restarts the node and waits until its router listens again."""
    if while_down is None:
        server.restart()
    else:
        server.stop()
        while_down()
        server.start()
    deadline = time.monotonic() + 60
    while True:
        try:
            with connect(server):
                return
        except OSError:
            assert time.monotonic() < deadline, "the router never listened again"
            time.sleep(0.1)


def test_right_after_a_start_clocks_inside_the_window_are_taken_and_replays_are_not(lnode):
    recorded = hello(lnode.peer_port, lnode.wport)
    with connect(lnode) as s:
        s.sendall(recorded)
        assert len(recv_exact(s, 80)) == 80
    restarted(lnode)
    now = time.time_ns() // 1000
    # A peer whose clock lags (or leads) this node's by less than the window.
    for skew_s in (-59, -20, 20):
        with connect(lnode) as s:
            s.sendall(hello(lnode.peer_port, lnode.wport, stamp_us=now + skew_s * 1_000_000))
            assert len(recv_exact(s, 80)) == 80, f"a clock {skew_s} s away was refused"
    # The node's start does not make a hello taken before it new again.
    refused(lnode, recorded, r'was taken once already \(a replayed "hello"\)')
    # Outside the window the message points at the clocks.
    refused(
        lnode,
        hello(lnode.peer_port, lnode.wport, stamp_us=time.time_ns() // 1000 - 61_000_000),
        r"was made -6\d{4} ms away from this node's clock, more than 60 s: check the "
        r"nodes' clocks",
    )


def test_hellos_taken_together_stay_replays_after_a_restart(lnode):
    # Fresh hellos that arrive together are written down together before any
    # is answered: every one of them is still known after a restart.  (Only
    # one link per node is kept, so the others may be refused afterwards.)
    sent = [hello(lnode.peer_port, lnode.wport) for _ in range(4)]
    socks = [connect(lnode) for _ in sent]
    try:
        for s, payload in zip(socks, sent):
            s.sendall(payload)
        answers = [recv_exact(s, 80) for s in socks]
    finally:
        for s in socks:
            s.close()
    assert any(len(a) == 80 for a in answers)
    restarted(lnode)
    for payload in sent:
        refused(lnode, payload, r'was taken once already \(a replayed "hello"\)')


def truncate_hellos(path):
    with open(path, "r+b") as f:
        f.truncate(2)


def overstate_hellos(path):
    with open(path, "r+b") as f:
        f.write(struct.pack("<i", 0x7FFFFFFF))


def unreadable_hellos(path):
    os.chmod(path, 0)


@pytest.mark.parametrize("damage", [truncate_hellos, overstate_hellos, unreadable_hellos])
def test_a_damaged_list_of_hellos_taken_lets_no_replay_through(lnode, damage):
    recorded = hello(lnode.peer_port, lnode.wport)
    with connect(lnode) as s:
        s.sendall(recorded)
        assert len(recv_exact(s, 80)) == 80
    path = os.path.join(lnode.datadir, "quillet_weft_hellos")
    try:
        restarted(lnode, lambda: damage(path))
        # What the file held is lost: a hello made before this start may have
        # been taken, so it is refused.
        refused(
            lnode,
            recorded,
            r"was made before this node's router started, and the \"hello\" requests taken "
            r"before the start are lost",
            answered_after=False,
        )
        if damage is unreadable_hellos:
            # A new hello cannot be remembered: refused, not taken.
            refused(
                lnode,
                hello(lnode.peer_port, lnode.wport),
                r'could not open file "quillet_weft_hellos": Permission denied',
                answered_after=False,
            )
            os.chmod(path, 0o600)
        assert answered(lnode) is not None
        # The file is whole again once a hello was taken.
        assert os.stat(path).st_mode & 0o777 == 0o600
    finally:
        if os.path.exists(path):
            os.chmod(path, 0o600)


def test_a_hello_that_cannot_be_remembered_is_refused_not_taken(lnode):
    # The list is written to a new file first: a directory in its way fails
    # the write as a full disk would.
    in_the_way = os.path.join(lnode.datadir, "quillet_weft_hellos.tmp")
    sent = hello(lnode.peer_port, lnode.wport)
    os.mkdir(in_the_way)
    try:
        refused(
            lnode, sent, r'could not create file "quillet_weft_hellos.tmp"', answered_after=False
        )
    finally:
        os.rmdir(in_the_way)
    # Never taken, so not a replay once the list can be written again.
    with connect(lnode) as s:
        s.sendall(sent)
        assert len(recv_exact(s, 80)) == 80
    refused(lnode, sent, r'was taken once already \(a replayed "hello"\)')


def test_hellos_failing_their_write_together_are_each_refused(lnode):
    # Hellos that arrive together share one write: when it fails, none of
    # them is answered, and the router takes the next hello once it can.
    in_the_way = os.path.join(lnode.datadir, "quillet_weft_hellos.tmp")
    sent = [hello(lnode.peer_port, lnode.wport) for _ in range(6)]
    os.mkdir(in_the_way)
    try:
        socks = [connect(lnode) for _ in sent]
        try:
            for s, payload in zip(socks, sent):
                s.sendall(payload)
            assert [recv_exact(s, 80) for s in socks] == [b""] * len(sent)
        finally:
            for s in socks:
                s.close()
    finally:
        os.rmdir(in_the_way)
    assert answered(lnode) is not None


def test_reply_must_answer_the_nodes_own_hello(lnode):
    # The node dials a peer; a hello that does not answer the node's own
    # (one made for another request, or as a request) does not complete it.
    with socket.create_server(("127.0.0.1", lnode.dialled_port)) as listener:
        listener.settimeout(60)
        mark = lnode.log_size()
        with lnode.connect() as conn:
            conn.execute("select quillet_probe.weft_send(%s, 0, 0)", (lnode.dialled_port,))
            peer, _ = listener.accept()
            with peer:
                peer.settimeout(30)
                theirs = recv_exact(peer, 80)
                other = bytearray(theirs)
                other[52] ^= 0xFF
                peer.sendall(hello(lnode.dialled_port, lnode.wport, answering=bytes(other)))
                assert recv_exact(peer, 1) == b""
        lnode.wait_for_log(
            r'was not made with this node\'s "quillet\.cluster_uuid" for this '
            r'node\'s own "hello"',
            start=mark,
        )


def test_plain_role_cannot_learn_the_identity(lnode):
    # The attack: a plain role read the identity and posed as a node, whose
    # requests run as any role the request names.
    lnode.sql("drop role if exists weft_plain")
    lnode.sql("create role weft_plain login")
    with lnode.connect(user="weft_plain") as c:
        for query in (
            "show quillet.cluster_uuid",
            "select current_setting('quillet.cluster_uuid', true)",
            "select * from pg_file_settings",
            "select * from pg_show_all_file_settings()",
        ):
            with pytest.raises(psycopg.errors.InsufficientPrivilege):
                c.execute(query)
        shown = c.execute(
            "select string_agg(setting, '') from pg_settings" " where name = 'quillet.cluster_uuid'"
        ).fetchone()[0]
        assert shown is None
        everything = c.execute("select string_agg(setting, ',') from pg_settings").fetchone()[0]
        assert UUID not in everything
    assert lnode.sql1("show quillet.cluster_uuid") == UUID


def test_settings_readers_cannot_learn_the_identity(lnode):
    # pg_monitor (a member of pg_read_all_settings) is a common grant for a
    # monitoring login: it must not make that login a node of the cluster.
    lnode.sql("drop role if exists weft_monitor")
    lnode.sql("create role weft_monitor login in role pg_monitor")
    with lnode.connect(user="weft_monitor") as c:
        seen = [
            c.execute("show quillet.cluster_uuid").fetchone()[0],
            c.execute("select current_setting('quillet.cluster_uuid', true)").fetchone()[0],
        ]
        seen += c.execute(
            "select setting, reset_val, boot_val from pg_settings"
            " where name = 'quillet.cluster_uuid'"
        ).fetchone()
        seen += c.execute(
            "select setting, reset_val from pg_show_all_settings()"
            " where name = 'quillet.cluster_uuid'"
        ).fetchone()
        assert all(UUID not in (value or "") for value in seen), seen
    lnode.sql("drop role weft_monitor")
    # A superuser still reads it, as the configuration file shows it.
    assert lnode.sql1("show quillet.cluster_uuid") == UUID


def test_claimed_address_must_be_the_real_one(lnode):
    # The hello names the catalog's peer, but arrives from another address.
    mark = lnode.log_size()
    with socket.socket() as s:
        s.bind(("127.0.0.2", 0))
        s.settimeout(30)
        s.connect(("127.0.0.1", lnode.wport))
        s.sendall(hello(lnode.peer_port, lnode.wport))
        assert recv_exact(s, 80) == b""
    lnode.wait_for_log(r'DETAIL:  Got "hello" for 127\.0\.0\.1:\d+ from 127\.0\.0\.2\.', start=mark)


def test_silent_socket_is_closed_after_the_handshake_time(lnode):
    mark = lnode.log_size()
    # Taken before the router can accept the socket (its deadline starts
    # there), so a test process held up after connecting does not shorten
    # the wait it sees.
    start = time.monotonic()
    with connect(lnode) as s:
        assert recv_exact(s, 1) == b""
        # quillet.weft_hello_timeout is 2 s.
        assert time.monotonic() - start >= 1.5
    lnode.wait_for_log(r"ERROR:  handshake timeout expired", start=mark)
    assert answered(lnode) is not None


def test_a_crowd_of_silent_sockets_is_bounded(lnode):
    # A long handshake time, so the crowd is all there at once.
    lnode.set_conf(quillet__weft_hello_timeout=120)
    lnode.sql("select pg_reload_conf()")
    wait_until(lambda: lnode.sql1("show quillet.weft_hello_timeout") == "120", 30, "reloaded")
    mark = lnode.log_size()
    crowd = []
    try:
        crowd += [connect(lnode) for _ in range(80)]
        lnode.wait_for_log(
            r"WARNING:  too many connections waiting for a handshake; incoming "
            r"connection from 127\.0\.0\.1:\d+ dropped",
            start=mark,
        )
        # Past the bound, sockets are closed at once, before any deadline.
        closed = sum(1 for s in crowd[70:] if recv_exact(s, 1) == b"")
        assert closed == 10
    finally:
        for s in crowd:
            s.close()
        lnode.set_conf(quillet__weft_hello_timeout=2)
        lnode.sql("select pg_reload_conf()")
    wait_until(lambda: answered(lnode) is not None, 30, "router answers after the crowd")


def test_peer_flooding_replies_is_not_read_past_the_backends_backlog(lnode):
    # The node dials the test's peer for a backend's request; the peer then
    # answers with far more than the backend takes.  The router must stop
    # reading the link instead of holding it all.
    with socket.create_server(("127.0.0.1", lnode.dialled_port)) as listener:
        listener.settimeout(60)
        conn = lnode.connect()
        channel = conn.execute(
            "select quillet_probe.weft_send(%s, 0, 0)", (lnode.dialled_port,)
        ).fetchone()[0]
        peer, _ = listener.accept()
        with peer:
            peer.settimeout(30)
            their_hello = recv_exact(peer, 80)
            assert struct.unpack_from("<HH", their_hello, 28) == (lnode.wport, lnode.dialled_port)
            peer.sendall(hello(lnode.dialled_port, lnode.wport, answering=their_hello))
            req = recv_exact(peer, 34)
            assert struct.unpack_from("<I", req, 16)[0] == channel
            body = b"r" * (65536 - 34)
            reply = (
                header(65536, 0x41, lnode.wport, lnode.wport, channel) + struct.pack("<H", 3) + body
            )
            peer.settimeout(10)
            sent = 0
            with pytest.raises(TimeoutError):
                while sent < 256 * 1024 * 1024:
                    sent += peer.send(reply)
            # Queue, backlog and the sockets' buffers: a few MiB, not all.
            assert sent < 32 * 1024 * 1024, sent
            # The backend drains and the link goes on.
            first = conn.execute("select quillet_probe.weft_receive(30000)").fetchone()[0]
            assert struct.unpack_from("<I", bytes(first), 16)[0] == channel
        conn.close()


def test_peer_flooding_requests_without_reading_is_not_read_further(lnode):
    # Every request gets the router's error back; a peer that never takes
    # them must not make the router hold them without bound.
    with connect(lnode) as s:
        s.sendall(hello(lnode.peer_port, lnode.wport))
        assert len(recv_exact(s, 80)) == 80
        batch = b"".join(
            request(lnode.peer_port, lnode.wport, 0, channel=c) for c in range(1, 2001)
        )
        s.settimeout(10)
        sent = 0
        with pytest.raises(TimeoutError):
            while sent < 64 * 1024 * 1024:
                sent += s.send(batch)
        assert sent < 24 * 1024 * 1024, sent
    assert answered(lnode) is not None


def test_answers_are_read_while_the_link_queue_holds_this_nodes_requests(lnode):
    # The peer is slow to read: the node's own requests pile up in the link's
    # queue.  Its answers must still be read, or two routers that each have
    # a long queue for the other stop reading each other for ever.
    with socket.socket() as listener:
        # A small receive window, inherited by the accepted socket, so the
        # node's queue for the peer grows quickly.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", lnode.dialled_port))
        listener.listen(1)
        listener.settimeout(60)
        with lnode.connect() as conn:
            channel = conn.execute(
                "select quillet_probe.weft_send(%s, 0, 0)", (lnode.dialled_port,)
            ).fetchone()[0]
            peer, _ = listener.accept()
            with peer:
                peer.settimeout(30)
                peer.sendall(hello(lnode.dialled_port, lnode.wport, answering=recv_exact(peer, 80)))
                recv_exact(peer, 34)
                # About 2 MB more of the stream, which the peer does not read:
                # as much as the link's queue takes before the router stops
                # reading the sender (four largest messages).
                conn.execute(
                    "select count(quillet_probe.weft_send(%s, 1, %s))"
                    " from generate_series(1, 60000)",
                    (lnode.dialled_port, channel),
                )
                peer.sendall(
                    header(34, 0x01, lnode.wport, lnode.wport, channel) + struct.pack("<H", 3)
                )
                answer = conn.execute("select quillet_probe.weft_receive(30000)").fetchone()[0]
                assert answer is not None, "the peer's answer was not read"
                assert struct.unpack_from("<I", bytes(answer), 16)[0] == channel


def dial_peer(lnode, listener):
    """Accepts the node's link on the test's peer and completes its hello."""
    peer, _ = listener.accept()
    peer.settimeout(30)
    peer.sendall(hello(lnode.dialled_port, lnode.wport, answering=recv_exact(peer, 80)))
    return peer


@pytest.mark.parametrize("leave", ["close", "terminate"])
def test_peer_of_a_departing_backend_gets_backend_detached(lnode, leave):
    with socket.create_server(("127.0.0.1", lnode.dialled_port)) as listener:
        listener.settimeout(60)
        conn = lnode.connect()
        pid = conn.info.backend_pid
        channel = conn.execute(
            "select quillet_probe.weft_send(%s, 0, 0)", (lnode.dialled_port,)
        ).fetchone()[0]
        with dial_peer(lnode, listener) as peer:
            assert struct.unpack_from("<I", recv_exact(peer, 34), 16)[0] == channel
            if leave == "close":
                conn.close()
            else:
                lnode.sql(f"select pg_terminate_backend({pid})")
            head = recv_exact(peer, 52)
            assert len(head) == 52, "no error for the departed backend's route"
            magic, length, _, flags, _, got = struct.unpack_from("<IIHHII", head)
            assert (magic, flags, got) == (MAGIC, 0x0093, channel)
            assert struct.unpack_from("<HH", head, 28) == (lnode.wport, lnode.dialled_port)
            texts = recv_exact(peer, length - 52).split(b"\0")
            assert texts[0] == b"Backend detached"
        conn.close()


def test_crossing_link_takes_over_the_routes_and_queue_of_the_secondary_one(lnode):
    # The node dials a peer that ranks below it: its own link is the
    # secondary one, and the request waits on it unanswered.  The peer then
    # dials the primary link: the request must go out on that one, and the
    # answer on it must reach the backend.
    with socket.create_server(("127.0.0.1", lnode.peer_port)) as listener:
        listener.settimeout(60)
        with lnode.connect() as conn:
            channel = conn.execute(
                "select quillet_probe.weft_send(%s, 0, 0)", (lnode.peer_port,)
            ).fetchone()[0]
            second = conn.execute(
                "select quillet_probe.weft_send(%s, 0, 0)", (lnode.peer_port,)
            ).fetchone()[0]
            secondary, _ = listener.accept()
            with secondary:
                secondary.settimeout(30)
                assert len(recv_exact(secondary, 80)) == 80
                with connect(lnode) as primary:
                    primary.sendall(hello(lnode.peer_port, lnode.wport))
                    assert len(recv_exact(primary, 80)) == 80
                    got = [
                        struct.unpack_from("<I", recv_exact(primary, 34), 16)[0] for _ in range(2)
                    ]
                    assert got == [channel, second]
                    # The secondary link is closed without carrying anything.
                    assert recv_exact(secondary, 1) == b""
                    primary.sendall(
                        header(34, 0x03, lnode.wport, lnode.wport, channel) + struct.pack("<H", 3)
                    )
                    answer = conn.execute("select quillet_probe.weft_receive(30000)").fetchone()[0]
                    assert answer is not None, "the answer on the primary link was lost"
                    assert struct.unpack_from("<I", bytes(answer), 16)[0] == channel


def test_reports_of_a_connection_loop_are_rate_limited(lnode):
    pattern = r"ERROR:  message magic word mismatch"
    mark = lnode.log_size()
    started = time.monotonic()
    attempts = logged = 0
    # Until the router leaves reports out: a busy machine runs the loop more
    # slowly, so it takes more connections to pass a window's limit.  Each
    # report is written before its link is closed.
    while logged >= attempts:
        assert time.monotonic() - started < 180, f"all {attempts} reports were logged"
        for _ in range(250):
            with connect(lnode) as s:
                s.sendall(b"GET ")
                recv_exact(s, 1)
        attempts += 250
        logged = len(re.findall(pattern, lnode.log_text()[mark:]))
    spent = time.monotonic() - started
    # At most 200 a window of 10 s.  The window open when the loop starts
    # counts, and windows open at least 10 s apart.
    assert 0 < logged <= 200 * (2 + int(spent // 10)), (logged, attempts, spent)
    # The next window opens with the count of those left out.
    time.sleep(10.5)
    refused(lnode, b"GET ", pattern)
    lnode.wait_for_log(
        r"WARNING:  \d+ reports about transport links were suppressed in the last " r"\d+ s",
        start=mark,
    )


def router_rss_kb(server):
    pid = int(re.findall(r"weftroad started\.\.\. MyProcPid=(\d+)", server.log_text())[-1])
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def test_refused_strangers_leave_no_memory_behind(lnode):
    def refuse(n):
        for _ in range(n):
            with connect(lnode) as s:
                s.sendall(hello(lnode.peer_port, lnode.wport + 1))
                assert recv_exact(s, 80) == b""

    refuse(1000)  # the router's steady state
    before = router_rss_kb(lnode)
    refuse(10000)
    # About 280 bytes a refusal stayed before: 2.7 MB here.
    assert router_rss_kb(lnode) - before < 1024


def test_nodes_on_their_own_addresses_read_each_other_over_links(pg_module_factory):
    """A node named 127.0.0.N dials from 127.0.0.N: a link from the
    kernel's choice (127.0.0.1) would claim an address it does not come
    from, and the peer would refuse it."""
    hosts = {1: "127.0.0.5", 2: "127.0.0.6"}
    pair = [
        quillet_server(
            pg_module_factory,
            conf={
                "listen_addresses": f"127.0.0.1,{host}",
                "quillet.weft_use_ip": host,
                "quillet.weft_listen_ip": host,
                "quillet.rgid": i,
                "quillet.cluster_uuid": UUID,
                "max_prepared_transactions": 10,
            },
        )
        for i, host in hosts.items()
    ]
    host_of = {node.port: host for node, host in zip(pair, hosts.values())}
    join_groups(pair, address=lambda node: f"host '{host_of[node.port]}', port '{node.port}'")
    for i, node in enumerate(pair):
        other = pair[1 - i]
        wport = other.sql1("show quillet.weft_use_port")
        local(node, f"alter server quillet_rg_{2 - i} options (add weft_port '{wport}')")
        node.sql("insert into quillet.users values ('postgres')")
    a, b = pair
    a.sql("create table spread (id int primary key) with (distributed_by = 'id', num_parts = 4)")
    a.sql("insert into spread select generate_series(1, 200)")
    for node in pair:
        with node.connect() as conn:
            shown = "\n".join(r[0] for r in conn.execute("explain select count(*) from spread"))
            assert "Transport: weft" in shown, shown
            assert conn.execute("select count(*) from spread").fetchone()[0] == 200
