"""Fixtures of the quillet tests: servers that preload the library."""

import pytest

from crvtest.quillet_cluster import quillet_server


@pytest.fixture(scope="module")
def qnode(pg_module_factory):
    """A preloaded node outside any group (quillet.rgid stays -1), with the
    extension and the probe installed: checks of the group are what a test
    on it reaches, not the missing extension."""
    server = quillet_server(pg_module_factory)
    server.sql("create extension quillet cascade")
    server.sql("create extension quillet_probe")
    return server


@pytest.fixture(scope="module")
def cnode(pg_module_factory):
    """A member of group 1 with the extension and the probe installed."""
    server = quillet_server(pg_module_factory, conf={"quillet.rgid": 1})
    server.sql("create extension quillet cascade")
    server.sql("create extension quillet_probe")
    return server
