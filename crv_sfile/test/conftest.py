import pytest


@pytest.fixture(scope="module")
def db(pg_module_factory):
    server = pg_module_factory.create()
    server.sql("create extension crv_sfile")
    return server
