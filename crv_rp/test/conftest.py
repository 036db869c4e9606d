"""Fixtures of the crv_rp tests: a server that preloads the library, with the
extension (interface 1.1) in database postgres."""

import itertools

import pytest

_names = itertools.count(1)


@pytest.fixture(scope="module")
def server(pg_module_factory):
    server = pg_module_factory.create(preload=["crv_rp"])
    server.sql("create extension crv_rp")
    return server


@pytest.fixture
def name():
    """A fresh name for the plans and roles of one test."""
    return f"rp{next(_names)}"


def weights(conn):
    """The session's (cpu, ioread, iowrite) weights."""
    return tuple(
        int(conn.execute(f"show crv_rp.session_{w}_weight").fetchone()[0])
        for w in ("cpu", "ioread", "iowrite")
    )


def make_role(server, role, *, login=True, member_of=()):
    server.sql(f"create role {role}" + (" login" if login else ""))
    for group in member_of:
        server.sql(f"grant {group} to {role}")
