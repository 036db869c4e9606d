"""A leader elected over the TLS control channel by three real nodes."""

from crvtest import wait_until

from crvtest.keel_cluster import WAIT, Cluster, agreed, view
from test_node_controller import SETTINGS
from tls_certs import install, pki, tls_settings  # noqa: F401 (pki is a fixture)


def test_three_nodes_elect_a_leader_over_tls(pg_factory, pki):
    ca = pki["ca"]
    cluster = Cluster(pg_factory, {**SETTINGS, **tls_settings(ca)})
    try:
        for i, srv in enumerate(cluster.servers, start=1):
            install(srv.datadir, ca.issue(f"node{i}", ["127.0.0.1", "localhost"]))
            srv.start()
        wait_until(
            lambda: agreed(
                cluster, (1, 2, 3), 1, 0, {1: "LEADER_RW", 2: "FOLLOWER", 3: "FOLLOWER"}
            ),
            timeout=WAIT,
            what="node 1 leads in every node view",
        )
        for srv in cluster.servers:
            assert (
                "TLS connection established" in srv.log_text()
                or "processing TLS handshake from" in srv.log_text()
            )

        # Votes travel over the control channel only: a new leader for term
        # 1 proves the channel works over TLS.
        cluster.node(1).stop()
        wait_until(
            lambda: agreed(cluster, (2, 3), 3, 1, {2: "FOLLOWER", 3: "LEADER_RO"})
            or agreed(cluster, (2, 3), 2, 1, {2: "LEADER_RO", 3: "FOLLOWER"}),
            timeout=WAIT,
            what="a new leader for term 1",
        )
        leader = 3 if view(cluster.node(2))[2][0] == 3 else 2
        voter = 5 - leader
        assert (
            "received VOTE REPLY from node %d, term 1: vote granted 'yes'" % voter
            in cluster.node(leader).log_text()
        )
        for srv in cluster.servers:
            log = srv.log_text()
            assert "without TLS" not in log and "terminated by signal" not in log
    finally:
        cluster.release()
