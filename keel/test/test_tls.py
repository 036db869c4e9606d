"""The control channel over TLS between real keel workers: certificates that
are refused, nodes that disagree on TLS, a handshake that stalls, a burst in
one record, and set-up failures."""

import os
import socket
import ssl
import time

import pytest

from crvtest import wait_until

from crvtest.keel_files import conf_block
from crvtest.keel_protocol import kcp_vote_request
from tls_certs import install, pki, tls_settings  # noqa: F401 (pki is a fixture)


def status(node):
    return {
        row[0]: row[1:]
        for row in node.server.sql(
            "select node_id, host, port, state, since, established from keel.kt_status()"
        )
    }


def tls_pair(keel_node, conf1, conf2):
    """Node 1 on 127.0.0.1 and node 2 on 127.0.0.2, listing each other, not
    started; node 2 dials node 1."""
    n1 = keel_node(1, start=False, extension=True, conf={"keel.host": "127.0.0.1", **conf1})
    n2 = keel_node(2, start=False, extension=True, conf={"keel.host": "127.0.0.2", **conf2})
    listing = [
        (1, "127.0.0.1", n1.keel_port, n1.server.port),
        (2, "127.0.0.2", n2.keel_port, n2.server.port),
    ]
    for n in (n1, n2):
        n.write("keel.conf", conf_block(listing))
    return n1, n2


def never_established(refuser, other_id, seconds=4):
    """The refusing node never had the other node's connection established."""
    until = time.time() + seconds
    while time.time() < until:
        row = status(refuser)[other_id]
        assert row[2] != "ACTIVE" and row[4] == 0, row
        time.sleep(0.3)


# (holder of the bad certificate, what is wrong with it, what the other node logs)
REFUSALS = [
    (
        2,
        "other-authority",
        r"Client certificate verification failed at depth 0: unable to get "
        r"local issuer certificate\.\n\s*Failed certificate data \(unverified\): "
        r"subject \"/CN=node2\"",
    ),
    (
        1,
        "other-authority",
        r"Client certificate verification failed at depth 0: unable to get "
        r"local issuer certificate",
    ),
    (
        2,
        "expired",
        r"Client certificate verification failed at depth 0: certificate has " r"expired",
    ),
    (
        2,
        "another-host",
        r"certificate of the connection from '127\.0\.0\.2' does not name host "
        r"127\.0\.0\.2 of node 2, dropping it",
    ),
    (
        1,
        "another-host",
        r"certificate of node 1 does not name its host 127\.0\.0\.1, " r"dropping it",
    ),
]


@pytest.mark.parametrize(
    "holder, fault, message", REFUSALS, ids=[f"node{h}-{f}" for h, f, _ in REFUSALS]
)
def test_a_node_with_a_bad_certificate_is_refused_and_logged(
    keel_node, pki, holder, fault, message
):
    ca = pki["ca"]
    n1, n2 = tls_pair(keel_node, tls_settings(ca), tls_settings(ca))
    good = {1: ca.issue("node1", ["127.0.0.1"]), 2: ca.issue("node2", ["127.0.0.2"])}
    host = "127.0.0.%d" % holder
    good[holder] = {
        "other-authority": lambda: pki["other"].issue(f"node{holder}", [host]),
        "expired": lambda: ca.issue(f"node{holder}", [host], expired=True),
        "another-host": lambda: ca.issue(f"node{holder}", ["127.0.0.3", "node3.example"]),
    }[fault]()
    for n in (n1, n2):
        install(n.server.datadir, good[n.node_id])
        n.server.start()
    refuser = n2 if holder == 1 else n1
    refuser.server.wait_for_log(message, timeout=40)
    never_established(refuser, holder)


def test_good_certificates_on_distinct_hosts_connect(keel_node, pki):
    ca = pki["ca"]
    n1, n2 = tls_pair(keel_node, tls_settings(ca), tls_settings(ca))
    install(n1.server.datadir, ca.issue("node1", ["127.0.0.1"]))
    install(n2.server.datadir, ca.issue("node2", ["node2.example", "127.0.0.2"]))
    for n in (n1, n2):
        n.server.start()
    wait_until(
        lambda: status(n1)[2][2] == "ACTIVE" and status(n2)[1][2] == "ACTIVE",
        timeout=40,
        what="node 2 connected to node 1 over TLS",
    )
    n2.server.wait_for_log(r"TLS connection established")
    # Heartbeats flow: the connection stays up past the receive timeout.
    established = status(n1)[2][4]
    time.sleep(17)
    assert status(n1)[2][2] == "ACTIVE" and status(n1)[2][4] == established


@pytest.mark.parametrize("tls_node", [1, 2], ids=["acceptor-tls", "dialler-tls"])
def test_plain_and_tls_nodes_do_not_mix_silently(keel_node, pki, tls_node):
    ca = pki["ca"]
    plain = {"keel.KcpTransportWarn_log_level": "log"}
    confs = {1: plain, 2: plain, tls_node: tls_settings(ca)}
    n1, n2 = tls_pair(keel_node, confs[1], confs[2])
    install(
        n1.server.datadir if tls_node == 1 else n2.server.datadir,
        ca.issue(f"node{tls_node}", ["127.0.0.%d" % tls_node]),
    )
    for n in (n1, n2):
        n.server.start()
    # Node 1 accepts; its warning names the disagreement at the default level.
    if tls_node == 1:
        n1.server.wait_for_log(
            r"WARNING:  \[Keel KCP -1 \w+\] connection from "
            r"'127\.0\.0\.2' speaks the control protocol without TLS, "
            r"dropping it\n.*HINT:  keel\.use_ssl must be the same",
            timeout=40,
        )
    else:
        n1.server.wait_for_log(
            r"WARNING:  \[Keel KCP -1 ACTIVE\] received invalid message, "
            r"dropping it\n.*HINT:  The peer speaks TLS",
            timeout=40,
        )
    never_established(n1, 2)
    if tls_node == 2:
        # The plain node 1 never completes the TLS node's handshake.
        never_established(n2, 1, seconds=1)


def test_a_stalled_handshake_is_dropped_and_the_slot_freed(keel_node, pki):
    ca = pki["ca"]
    n1, n2 = tls_pair(keel_node, tls_settings(ca), tls_settings(ca))
    install(n1.server.datadir, ca.issue("node1", ["127.0.0.1"]))
    install(n2.server.datadir, ca.issue("node2", ["127.0.0.2"]))
    n1.server.start()
    n1.server.wait_for_log(r"Keel server started")
    # A client that opens a TCP connection from node 2's host and says
    # nothing holds the only waiting slot until the handshake times out.
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    s.connect(("127.0.0.1", n1.keel_port))
    s.settimeout(40)
    started = time.time()
    assert s.recv(64) == b""  # closed by node 1
    waited = time.time() - started
    s.close()
    assert 5 <= waited < 30, waited
    n1.server.wait_for_log(r"TLS handshake timeout has been reached")
    # A plain control message where a handshake is due is no handshake.
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    s.connect(("127.0.0.1", n1.keel_port))
    s.sendall(kcp_vote_request(2))
    s.settimeout(40)
    try:
        while s.recv(64):
            pass
    except ConnectionResetError:
        pass
    s.close()
    assert "received VOTE REQUEST" not in n1.server.log_text()
    # The slot is free for the real node 2.
    n2.server.start()
    wait_until(lambda: status(n1)[2][2] == "ACTIVE", timeout=40, what="node 2 accepted")


def tls_client(ca, pair, source_ip, port):
    """A TLS connection from `source_ip` to node 1 with a client certificate."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(ca.cert)
    ctx.load_cert_chain(*pair)
    raw = socket.socket()
    raw.bind((source_ip, 0))
    raw.connect(("127.0.0.1", port))
    raw.settimeout(40)
    return ctx.wrap_socket(raw, server_hostname="127.0.0.1")


def test_a_burst_in_one_tls_record_is_dispatched_whole(keel_node, pki):
    # More than one read's worth (1024 bytes) arrives in a single record: the
    # rest is held decrypted by TLS, and the socket does not signal it again.
    ca = pki["ca"]
    conf = {
        **tls_settings(ca),
        "keel.host": "127.0.0.1",
        "keel.NodeControllerDebug_log_level": "log",
    }
    n1 = keel_node(1, start=False, extension=True, conf=conf)
    n1.write(
        "keel.conf",
        conf_block([(1, "127.0.0.1", n1.keel_port, n1.server.port), (2, "127.0.0.2", 7002, 5433)]),
    )
    install(n1.server.datadir, ca.issue("node1", ["127.0.0.1"]))
    n1.server.start()
    n1.server.wait_for_log(r"Keel server started")
    s = tls_client(ca, ca.issue("node2", ["127.0.0.2"]), "127.0.0.2", n1.keel_port)
    burst = kcp_vote_request(2) * 20
    assert len(burst) > 1024
    s.sendall(burst)
    srv = n1.server
    wait_until(
        lambda: srv.log_text().count("received VOTE REQUEST from node 2") == 20
        or "data receive timeout has been reached" in srv.log_text(),
        timeout=60,
        what="the burst handled or the connection timed out",
    )
    assert srv.log_text().count("received VOTE REQUEST from node 2") == 20
    s.close()


@pytest.mark.parametrize(
    "change, message",
    [
        (
            "no-files",
            r"FATAL:  \[Keel KCP SSL\] could not load server certificate file "
            r"\"\./pg_keel/keel_pub_cert\.pem\"",
        ),
        (
            "open-key",
            r"FATAL:  private key file \"\./pg_keel/keel_priv_key\.pem\" has group or "
            r"world access",
        ),
        (
            "protocol-range",
            r"FATAL:  \[Keel KCP SSL\] could not set SSL protocol version range\n"
            r"\s*ssl_min_protocol_version cannot be higher than "
            r"ssl_max_protocol_version",
        ),
        (
            "no-ca",
            r"FATAL:  \[Keel KCP SSL\] ssl_ca_file is not set, so the certificates of "
            r"other nodes cannot be verified",
        ),
    ],
)
def test_a_bad_tls_setup_stops_the_worker(keel_node, pki, change, message):
    ca = pki["ca"]
    conf = tls_settings(ca)
    if change == "protocol-range":
        conf.update({"ssl_min_protocol_version": "TLSv1.3", "ssl_max_protocol_version": "TLSv1.2"})
    if change == "no-ca":
        del conf["ssl_ca_file"]
    node = keel_node(1, start=False, conf=conf)
    node.write("keel.conf", conf_block([(1, "127.0.0.1", node.keel_port, node.server.port)]))
    if change != "no-files":
        install(node.server.datadir, ca.issue("node1", ["127.0.0.1"]))
    if change == "open-key":
        os.chmod(os.path.join(node.dir, "keel_priv_key.pem"), 0o644)
    node.server.start()
    node.server.wait_for_log(message, timeout=40)
    assert "Keel server started" not in node.server.log_text()
