"""The demo's HA cluster with a pooler on each node, set up as ./dev demo
does it: a client of a follower's pooler writes on the leader, logging in
with the demo's password file; TCP logins without the password are refused."""
import os
import shutil
import subprocess
import tempfile

import pytest

import demo
from crvtest.ports import reserve_port
from crvtest.server import TMP

# The demo's ports reach 73 above its base port.
PORT_SPAN = 80


@pytest.fixture(scope="module")
def cluster():
    ports = reserve_port(count=PORT_SPAN)
    directory = tempfile.mkdtemp(prefix="crv-demo-ha-", dir=TMP)
    try:
        demo.start_ha(directory, ports.port)
        yield directory, ports.port
    finally:
        demo.stop(directory)
        ports.release()
        shutil.rmtree(directory, ignore_errors=True)


def client_psql(directory, port, node_id, sql, pgpass=True, user=demo.HA_CLIENT_ROLE):
    env = {**os.environ, "PGPASSFILE": demo.clients_pgpass(directory) if pgpass else os.devnull}
    conninfo = (f"host=127.0.0.1 port={demo.ha_pooler_ports(port, node_id)[0]} "
                f"dbname={demo.HA_CLIENT_DB} user={user} connect_timeout=30")
    return subprocess.run(["psql", "-X", "-qAt", "-v", "ON_ERROR_STOP=1", "-w", "-d", conninfo,
                           "-c", sql], capture_output=True, text=True, timeout=120, env=env)


def test_a_write_through_a_followers_pooler_lands_on_the_leader(cluster):
    directory, port = cluster
    leader = demo.ha_leader(directory, port)
    follower = next(n for n in demo.HA_NODES if n != leader)
    proc = client_psql(directory, port, follower,
                       "insert into notes (t) values ('through a follower') "
                       "returning written_on, pg_is_in_recovery()")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [f"{demo.ha_ports(port, leader)[0]}|f"]
    count = demo.ha_sql(directory, port, leader,
                        "select count(*) from notes where t = 'through a follower'",
                        dbname=demo.HA_CLIENT_DB)
    assert count.strip() == "1"


@pytest.mark.parametrize("user,pgpass", [(demo.HA_CLIENT_ROLE, False), ("postgres", True)],
                         ids=["no password", "superuser without one"])
def test_logins_without_the_password_are_refused(cluster, user, pgpass):
    directory, port = cluster
    proc = client_psql(directory, port, 2, "select 1", pgpass=pgpass, user=user)
    assert proc.returncode != 0
    assert "password" in proc.stderr, proc.stderr


def test_the_password_is_kept_private_and_out_of_the_server(cluster):
    directory, port = cluster
    path = demo.clients_pgpass(directory)
    assert os.stat(path).st_mode & 0o077 == 0
    password = open(path).read().strip().rsplit(":", 1)[1]
    for node_id in demo.HA_NODES:
        log = open(os.path.join(directory, f"ha{node_id}.log"), errors="replace").read()
        assert password not in log
    stored = demo.ha_sql(directory, port, demo.ha_leader(directory, port),
                         f"select rolpassword from pg_authid where rolname = '{demo.HA_CLIENT_ROLE}'")
    assert stored.startswith("SCRAM-SHA-256$")
