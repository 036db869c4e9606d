"""Fixtures of the crv_application_info tests: a server that preloads the
library, with the extension created."""

import pytest

PRELOAD = ["crv_application_info"]


def make_server(factory, **kw):
    server = factory.create(preload=PRELOAD, **kw)
    server.sql("create extension crv_application_info")
    return server


@pytest.fixture(scope="module")
def server(pg_module_factory):
    return make_server(pg_module_factory)
