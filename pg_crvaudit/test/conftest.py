"""Fixtures of the audit extension's SQL tests: a server that preloads it."""

import os

import pytest

RULE_FILE = "pg_crvaudit.conf"


@pytest.fixture(scope="module")
def audit(pg_module_factory):
    server = pg_module_factory.create(preload=["pg_crvaudit"])
    server.sql("create extension pg_crvaudit")
    return server


@pytest.fixture
def db(audit):
    """The module's server with an empty rule table and no rule file."""
    audit.sql("select pg_crvaudit_reset_conf()")
    path = os.path.join(audit.datadir, RULE_FILE)
    if os.path.exists(path):
        os.remove(path)
    return audit


def rule_file(server):
    return os.path.join(server.datadir, RULE_FILE)


def show(server):
    return server.sql("select * from pg_crvaudit_show_conf()")
