"""The interconnect's parts in a real pooler's start-up: the node-to-node
authentication methods it loads or refuses, and node names resolved by the
address resolver."""

import re

import pytest

from crvtest.pooler import Pooler, accepts, wait_listening


def test_methods_are_loaded_and_named(pg_factory, tmp_path):
    token = tmp_path / "p2p.token"
    token.write_text("a secret of the test's own\n")
    token.chmod(0o600)
    pooler = Pooler(
        pg_factory,
        **{"wendrel.p2p_auth_methods": "trust,token", "wendrel.p2p_token_file": str(token)}
    )
    wait_listening(pooler)
    log = pooler.server.log_text()
    assert "[WENDREL:I] [P2P auth]: methods load successful" in log
    enabled = re.findall(r"\[P2P auth\]: method '(\w+)' enabled", log)
    assert enabled == ["token", "trust"]


@pytest.mark.parametrize(
    "conf, line",
    [
        ({"wendrel.p2p_auth_methods": "trust,tls"}, "unknown or unsupported method"),
        ({"wendrel.p2p_auth_methods": "Trust"}, "unknown or unsupported method"),
        # No directory to verify certificates against: ssl cannot work.
        (
            {"wendrel.p2p_auth_methods": "ssl", "wendrel.ssl_trusted_certs_dir": ""},
            "one or more methods cannot be loaded",
        ),
    ],
)
def test_methods_it_cannot_use_stop_the_start_up(pg_factory, conf, line):
    pooler = Pooler(pg_factory, **conf)
    pooler.server.wait_for_log(
        r"\[WENDREL:E\] \[P2P auth\]: failed load methods: " + re.escape(line), timeout=120
    )
    assert "methods load successful" not in pooler.server.log_text()
    # The worker stops before it opens anything (and so on at every restart).
    assert not accepts(pooler.p2l.port)


GUC_MODE = {
    "wendrel.cluster_mode": "guc",
    "wendrel.cluster_node_id": 1,
    "wendrel.cluster_config": "1,127.0.0.1,4546,P;2,127.0.0.2,4546,S;",
}


@pytest.mark.parametrize(
    "conf",
    [
        {},  # the default: trust
        {"wendrel.p2p_auth_methods": "token,trust"},  # a stranger would offer only trust
    ],
    ids=["trust", "token and trust"],
)
def test_trust_between_nodes_takes_an_explicit_yes(pg_factory, tmp_path, conf):
    """Trust admits a peer by its address, which any local process can send
    from: with other nodes the pooler refuses it unless told otherwise."""
    token = tmp_path / "p2p.token"
    token.write_text("a secret of the test's own\n")
    token.chmod(0o600)
    settings = {**GUC_MODE, "wendrel.p2p_token_file": str(token), **conf}
    pooler = Pooler(pg_factory, **settings)
    pooler.server.wait_for_log(
        r"\[WENDREL:E\] \[P2P auth\]: failed load methods: trust lets any "
        r"local process act as a node",
        timeout=120,
    )
    assert not accepts(pooler.p2l.port)
    pooler.server.stop()
    pooler.server.conf["wendrel.p2p_allow_trust"] = "on"
    pooler.server.write_conf()
    pooler.server.start()
    wait_listening(pooler)


@pytest.mark.parametrize(
    "mode, line",
    [
        (None, "token authentication needs wendrel.p2p_token_file"),
        (0o640, "must be owned by the server's user and have no group or other permissions"),
        (0o600, None),
    ],
)
def test_token_needs_a_secret_file_only_the_server_reads(pg_factory, tmp_path, mode, line):
    settings = {**GUC_MODE, "wendrel.p2p_auth_methods": "token"}
    if mode is not None:
        token = tmp_path / "p2p.token"
        token.write_text("a secret of the test's own\n")
        token.chmod(mode)
        settings["wendrel.p2p_token_file"] = str(token)
    pooler = Pooler(pg_factory, **settings)
    if line is None:
        wait_listening(pooler)
        assert "a secret of the test's own" not in pooler.server.log_text()
        return
    pooler.server.wait_for_log(re.escape(line), timeout=120)
    pooler.server.wait_for_log(
        r"failed load methods: one or more methods cannot be loaded", timeout=120
    )
    assert not accepts(pooler.p2l.port)


def test_node_names_go_through_the_resolver(pg_factory):
    pooler = Pooler(
        pg_factory,
        **{
            "wendrel.cluster_mode": "guc",
            "wendrel.p2p_allow_trust": True,
            "wendrel.cluster_node_id": 2,
            "wendrel.cluster_config": "1,10.0.0.1,4546,P;2,localhost,4546,S;",
            "wendrel.log_level": "debug",
        }
    )
    wait_listening(pooler)
    srv = pooler.server
    srv.wait_for_log(r"\[cluster manager\]\[guc\] cluster config has been updated", timeout=120)
    log = srv.log_text()
    resolved = r">\s+hostname: localhost\n.*>\s+address: (127\.0\.0\.1|::1)$"
    assert re.search(resolved, log, re.M), "localhost was not resolved"


def test_a_name_that_does_not_resolve_stops_the_start_up(pg_factory):
    pooler = Pooler(
        pg_factory,
        **{
            "wendrel.cluster_mode": "guc",
            "wendrel.p2p_allow_trust": True,
            "wendrel.cluster_node_id": 1,
            "wendrel.cluster_config": "1,127.0.0.1,4546,P;2,no-such-node.invalid,4546,S;",
        }
    )
    srv = pooler.server
    srv.wait_for_log(
        r"\[cluster manager\]\[guc\] failed to parse cluster configuration", timeout=120
    )
    srv.wait_for_log(r"(?m)\[WENDREL:E\] <[^>]+> failed to create cluster manager$", timeout=120)
