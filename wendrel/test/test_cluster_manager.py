"""The pooler's cluster manager on a real server: the mode it runs in, the
topology it logs and the start-ups it refuses."""

import pytest

from crvtest.pooler import Pooler, accepts, wait_listening


def test_standalone_is_the_default_and_the_pooler_serves(pg_factory):
    pooler = Pooler(pg_factory)
    wait_listening(pooler)
    pooler.server.wait_for_log(r"\[WENDREL:I\] <[^>]+> \[cluster\] mode: standalone", timeout=120)
    assert "cluster manager: not built yet" not in pooler.server.log_text()


def test_guc_mode_logs_the_topology_it_was_given(pg_factory):
    pooler = Pooler(
        pg_factory,
        **{
            "wendrel.cluster_mode": "guc",
            "wendrel.p2p_allow_trust": True,
            "wendrel.cluster_node_id": 2,
            "wendrel.cluster_config": "1,10.0.0.1,4546,P;2,127.0.0.1,4546,S;",
            "wendrel.log_level": "debug",
        }
    )
    wait_listening(pooler)
    srv = pooler.server
    srv.wait_for_log(r"\[WENDREL:I\] <[^>]+> \[cluster\] mode: guc", timeout=120)
    srv.wait_for_log(r"\[cluster manager\]\[guc\] cluster config has been updated", timeout=120)
    log = srv.log_text()
    start = log.index("   === CLUSTER CONFIG, EPOCH ")
    start = log.rindex("\n", 0, start) + 1
    # The printed block, without whatever other processes logged meanwhile.
    printed = [
        line.split("> ", 1)[1]
        for line in log[start:].splitlines()
        if "> " in line and line.split("> ", 1)[1].startswith("   ")
    ][:21]
    assert printed[0].startswith("   === CLUSTER CONFIG, EPOCH ")
    assert printed[20] == "   ======"
    assert printed[1:4] == ["     COUNT: 2", "     Has MY_NODE: 1", "     Has RW_NODE: 1"]
    assert printed[5:12] == [
        "     id: 1",
        "     hostname: ",
        "     address: 10.0.0.1",
        "     port: 4546",
        "     is_rw: 1",
        "     is_ro: 0",
        "     is_me: 0",
    ]
    assert printed[13:20] == [
        "     id: 2",
        "     hostname: ",
        "     address: 127.0.0.1",
        "     port: 4546",
        "     is_rw: 0",
        "     is_ro: 1",
        "     is_me: 1",
    ]


@pytest.mark.parametrize(
    "conf, lines",
    [
        (
            {"wendrel.cluster_mode": "bogus"},
            [r"failed to create cluster manager, unknown type 'bogus'"],
        ),
        (
            {
                "wendrel.cluster_mode": "guc",
                "wendrel.p2p_allow_trust": True,
                "wendrel.cluster_node_id": 1,
                "wendrel.cluster_config": "1,10.0.0.1,4546,P;2,10.0.0.2,4546,P;",
            },
            [
                r"wd_cluster_config_validate: rw node is doubled",
                r"\[cluster manager\]\[guc\] incorrect cluster configuration",
            ],
        ),
        (
            {
                "wendrel.cluster_mode": "guc",
                "wendrel.p2p_allow_trust": True,
                "wendrel.cluster_config": "1,10.0.0.1,4546,P",
            },
            [r"\[cluster manager\]\[guc\] failed to count nodes"],
        ),
    ],
)
def test_a_mode_or_topology_it_cannot_use_stops_the_start_up(pg_factory, conf, lines):
    pooler = Pooler(pg_factory, **conf)
    srv = pooler.server
    for line in lines + [r"(?m)\[WENDREL:E\] <[^>]+> failed to create cluster manager$"]:
        srv.wait_for_log(line, timeout=120)
    srv.wait_for_log(r"extension finished \(unexpected\)", timeout=120)
    # The listeners come after the manager: never opened.
    assert not accepts(pooler.p2l.port)
    assert (
        srv.sql1("select count(*) from pg_stat_activity where backend_type = 'Wendrel extension'")
        == 0
    )
