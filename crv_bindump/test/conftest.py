"""Fixtures of the crv_bindump tests: a server that preloads the module with
the changed-block map on, password (SCRAM) authentication for every role but
the harness's superuser, a replication role and a role without the
attribute."""

import os

import pytest

from bindump_client import PASSWORD

PRELOAD = ["crv_bindump"]
CONF = {
    "qz3_dirtmap.map_size": 32,
    "max_wal_senders": 20,
    "max_replication_slots": 20,
    "wal_level": "replica",
}

HBA = """
local all postgres trust
host all postgres 127.0.0.1/32 trust
local all all scram-sha-256
host all all 127.0.0.1/32 scram-sha-256
"""


def secure(server):
    """Password authentication for the backup roles; the harness's own
    superuser keeps its trust line."""
    with open(os.path.join(server.datadir, "pg_hba.conf"), "w") as f:
        f.write(HBA)
    server.reload()
    with server.connect() as c:
        c.execute("set password_encryption = 'scram-sha-256'")
        c.execute(f"create role backup_user login replication password '{PASSWORD}'")
        c.execute(f"create role plain_user login password '{PASSWORD}'")
        c.execute("create extension crv_bindump")
        c.execute("create extension pageinspect")


@pytest.fixture(scope="module")
def db(pg_module_factory):
    server = pg_module_factory.create(preload=PRELOAD, conf=CONF)
    secure(server)
    return server
