"""Test harness: real PostgreSQL 17 servers on free loopback ports.

    from crvtest import ServerFactory
    with ServerFactory() as f:
        a = f.create(preload=["keel"], conf={"keel.id": 1})
        b = f.replica(a)
        a.sql("select 1")

Under pytest, the `pg_factory` fixture of crvtest.plugin does the same per
test and prints the tail of every server's log when a test fails.
"""

from .server import Server, ServerFactory, ServerError, live_servers, wait_until
from .ports import reserve_port, PortReservation

__all__ = [
    "Server",
    "ServerFactory",
    "ServerError",
    "live_servers",
    "wait_until",
    "reserve_port",
    "PortReservation",
]
