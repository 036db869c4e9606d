"""Fixtures of the quillet tests: servers that preload the library."""
import pytest

# The weft addresses default to the host name, which Debian resolves to
# 127.0.1.1; tests keep all traffic on 127.0.0.1.
QUILLET_CONF = {
    "quillet.weft_use_ip": "127.0.0.1",
    "quillet.weft_listen_ip": "127.0.0.1",
}
PRELOAD = ("postgres_fdw", "quillet")


def quillet_server(factory, conf=None, **kw):
    return factory.create(preload=PRELOAD, conf={**QUILLET_CONF, **(conf or {})}, **kw)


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
