"""The load balancer's start-up steps on a real server: a known algorithm
lets the pooler serve, an unknown one stops the steps with its line."""

import pytest

from crvtest.pooler import Pooler, accepts, wait_listening


@pytest.mark.parametrize("algorithm", ["round-robin", "random"])
def test_a_known_algorithm_starts_the_pooler(pg_factory, algorithm):
    pooler = Pooler(pg_factory, **{"wendrel.load_balancer_algorithm": algorithm})
    wait_listening(pooler)
    log = pooler.server.log_text()
    assert "load balancer" not in log


def test_an_unknown_algorithm_stops_the_start_up(pg_factory):
    pooler = Pooler(pg_factory, **{"wendrel.load_balancer_algorithm": "least-conn"})
    srv = pooler.server
    srv.wait_for_log(
        r"\[WENDREL:E\] <[^>]+> \[load balancer ctx: create\]: "
        r"unknown load balancer algorithm least-conn",
        timeout=120,
    )
    srv.wait_for_log(r"extension finished \(unexpected\)", timeout=120)
    assert not accepts(pooler.p2l.port)
    assert srv.sql1("select 1") == 1
