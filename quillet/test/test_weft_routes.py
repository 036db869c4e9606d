"""Routes between the routers of three loopback nodes: a backend's request
reaches another node and that node's answer comes back to the backend, in
every direction; two routers dialling each other at once end with one link;
a peer whose router is killed fails the routes waiting on it with an error,
and the link comes back with the peer."""

import concurrent.futures
import os
import re
import signal
import struct

import psycopg
import pytest

from crvtest.quillet_cluster import free_weft_port, quillet_server
from crvtest.server import wait_until

UUID = "6a5b4c3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d"


def unpack_error(msg):
    magic, length, _, flags, _, channel = struct.unpack_from("<IIHHII", msg)
    oport, tport = struct.unpack_from("<HH", msg, 28)
    mtype, _, pid, node_ip, node_port, _, code = struct.unpack_from("<HHiIHHi", msg, 32)
    sqlstate = "".join(chr(((code >> (6 * i)) & 0x3F) + ord("0")) for i in range(5))
    texts = msg[52:].split(b"\0")
    return {
        "magic": magic,
        "len": length,
        "flags": flags,
        "channel": channel,
        "oport": oport,
        "tport": tport,
        "type": mtype,
        "node_port": node_port,
        "sqlstate": sqlstate,
        "message": texts[0].decode(),
        "detail": texts[1].decode(),
    }


@pytest.fixture(scope="module")
def tri(pg_module_factory):
    ports = [free_weft_port() for _ in range(3)]
    nodes = [
        quillet_server(
            pg_module_factory,
            conf={
                "quillet.rgid": i + 1,
                "quillet.weft_use_port": ports[i],
                "quillet.cluster_uuid": UUID,
                "quillet.weft_hello_timeout": 5,
                "quillet.weft_tracelog": True,
                "quillet.weft_tracelog_categories": "routing, shmem",
            },
        )
        for i in range(3)
    ]
    for i, node in enumerate(nodes):
        node.wport = ports[i]
        script = [
            "create extension quillet cascade;",
            "create extension quillet_probe;",
            f"insert into quillet.repgroups values ({i + 1}, null);",
        ]
        for j, other in enumerate(nodes):
            if j == i:
                continue
            script += [
                f"create server quillet_rg_{j + 1} foreign data wrapper postgres_fdw options"
                f" (host '127.0.0.1', port '{other.port}', dbname 'postgres',"
                f" weft_port '{ports[j]}');",
                f"insert into quillet.repgroups select {j + 1}, oid from pg_foreign_server"
                f" where srvname = 'quillet_rg_{j + 1}';",
            ]
        node.psql("-1", input="\n".join(script))
    for node in nodes:
        node.sql("select pg_reload_conf()")
    return nodes


def ask(node, target, flags=0, timeout_ms=30000):
    """A request from a session of `node` to `target`; the first answer."""
    with node.connect() as c:
        channel = c.execute(
            "select quillet_probe.weft_send(%s, %s, 0)", (target.wport, flags)
        ).fetchone()[0]
        msg = c.execute("select quillet_probe.weft_receive(%s)", (timeout_ms,)).fetchone()[0]
    assert msg is not None, "no answer"
    err = unpack_error(bytes(msg))
    assert err["channel"] == channel
    return err


# What a node's executor worker answers to the probe's request, which carries
# no body: the request went all the way to the target and back.
WORKER_REFUSAL = ("08P01", "malformed transaction state in a request")


def answered_by(node, target):
    """Asks until the target's worker answers (the target's router may not
    have read its catalog's peers yet: it then refuses the link, which fails
    the request; its workers may not have announced themselves yet)."""
    found = {}

    def once():
        err = ask(node, target)
        if (err["sqlstate"], err["message"]) == WORKER_REFUSAL:
            found.update(err)
            return True
        return False

    wait_until(once, 90, "an answer from the target node")
    return found


def test_crossing_dials_end_with_one_link(tri):
    a, b = tri[1], tri[2]
    answered_by(a, b)  # both catalogs read; the link is up
    # Both ends dial afresh at the same moment: restart both routers' view of
    # each other by asking from both sides at once on new links.
    for node in (a, b):
        pid = int(re.findall(r"weftroad started\.\.\. MyProcPid=(\d+)", node.log_text())[-1])
        os.kill(pid, signal.SIGTERM)
    for node in (a, b):
        node.wait_for_log(r"weftroad exit due to administrator command")
    wait_until(
        lambda: all(len(re.findall(r"weftroad started\.\.\.", n.log_text())) >= 2 for n in (a, b)),
        60,
        "routers restarted",
    )
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        answers = list(pool.map(lambda p: answered_by(*p), [(a, b), (b, a)]))
    assert [x["node_port"] for x in answers] == [b.wport, a.wport]
    assert established_between(a.wport, b.wport) == 1


def established_between(p1, p2):
    count = 0
    for line in open("/proc/net/tcp").read().splitlines()[1:]:
        fields = line.split()
        local, remote, state = fields[1], fields[2], fields[3]
        lport, rport = int(local.split(":")[1], 16), int(remote.split(":")[1], 16)
        # Established, seen from the side that dialled (remote = a listener).
        if state == "01" and rport in (p1, p2) and lport not in (p1, p2):
            count += 1
    return count


@pytest.mark.parametrize("src, dst", [(0, 1), (1, 0), (0, 2), (2, 0), (1, 2), (2, 1)])
def test_request_and_answer_between_nodes(tri, src, dst):
    err = answered_by(tri[src], tri[dst])
    # The worker's own error (not the router's): MT_ERROR, without the
    # router-made flag.
    assert err["flags"] == 0x0083 and err["type"] == 8
    assert err["node_port"] == tri[dst].wport
    assert err["oport"] == err["tport"] == tri[src].wport
    assert err["detail"] == "The block runs past the message (0 bytes left in the message)."


def test_killed_peer_router_fails_waiting_routes_and_comes_back(tri):
    a, b = tri[0], tri[2]
    answered_by(a, b)
    pid = int(re.findall(r"weftroad started\.\.\. MyProcPid=(\d+)", b.log_text())[-1])
    # Stopped, the peer takes the request and never answers; killed, its
    # socket closes and the waiting route must fail, not wait for ever.
    os.kill(pid, signal.SIGSTOP)
    try:
        with a.connect() as c:
            channel = c.execute("select quillet_probe.weft_send(%s, 0, 0)", (b.wport,)).fetchone()[
                0
            ]
            assert c.execute("select quillet_probe.weft_receive(1000)").fetchone()[0] is None
            os.kill(pid, signal.SIGKILL)
            msg = c.execute("select quillet_probe.weft_receive(60000)").fetchone()[0]
    finally:
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
    assert msg is not None, "the route through the failed link got no error"
    err = unpack_error(bytes(msg))
    assert err["channel"] == channel and err["flags"] == 0x0093
    assert err["sqlstate"] == "08006"
    assert err["node_port"] == a.wport  # made by the local router
    assert err["message"] in (
        "remote host closed connection",
        "Connection failure",
        "Connection reset by peer",
    )
    # The peer comes back (the server restarts after its worker's crash).
    b.wait_ready(timeout=120)
    err = answered_by(a, b)
    assert err["node_port"] == b.wport


def test_malformed_message_from_a_backend_unlinks_only_it(tri):
    a, b = tri[0], tri[1]
    with a.connect() as c:
        number = c.execute("select quillet.get_backend_id()").fetchone()[0]
        mark = a.log_size()
        c.execute("select quillet_probe.weft_send(0, 0, 0)")
        a.wait_for_log(
            r'ERROR:  wrong message addressing\n.*DETAIL:  None of "origin_ip" '
            r'\(127\.0\.0\.1\), "origin_port" \(\d+\), "target_ip" \(127\.0\.0\.1\), '
            r'"target_port" \(0\) can be zero\.',
            start=mark,
        )
        a.wait_for_log(rf"TRACE DETACH on write \({number}\), final", start=mark)
        # Its queues were dropped: the session attaches again and goes on.
        channel = c.execute("select quillet_probe.weft_send(%s, 0, 0)", (b.wport,)).fetchone()[0]
        msg = c.execute("select quillet_probe.weft_receive(30000)").fetchone()[0]
        assert unpack_error(bytes(msg))["channel"] == channel
    # Other sessions were never touched.
    assert answered_by(a, b)["node_port"] == b.wport


def test_many_sessions_at_once_each_get_their_own_answers(tri):
    a, b, c = tri
    answered_by(a, b)
    answered_by(a, c)

    def session(i):
        target = (b, c)[i % 2]
        with a.connect() as conn:
            for _ in range(10):
                channel = conn.execute(
                    "select quillet_probe.weft_send(%s, 64, 0)", (target.wport,)
                ).fetchone()[0]
                msg = conn.execute("select quillet_probe.weft_receive(60000)").fetchone()[0]
                assert msg is not None, "no answer"
                err = unpack_error(bytes(msg))
                assert (err["channel"], err["node_port"]) == (channel, target.wport)
                # A free worker refuses the bodiless request; with both
                # busy, the target's router refuses it over its queue limit.
                assert err["detail"] in (
                    "The block runs past the message (0 bytes left in the message).",
                    '"quillet.weft_unassigned_job_queue_size" reached',
                )

    with concurrent.futures.ThreadPoolExecutor(24) as pool:
        list(pool.map(session, range(24)))
