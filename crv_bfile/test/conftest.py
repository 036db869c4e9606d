import pytest


@pytest.fixture(scope="module")
def db(pg_module_factory, tmp_path_factory):
    server = pg_module_factory.create()
    server.sql("create extension crv_bfile")
    server.files = tmp_path_factory.mktemp("bfiles")
    server.sql("insert into bfile_directories values (1, 'files', %s)", (str(server.files),))
    return server
