"""The demo's HA cluster with a pooler on each node, set up as ./dev demo
does it: a client of a follower's pooler writes on the leader, logging in
with the demo's password file; TCP logins without the password are refused."""
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

import demo
from crvtest import ServerFactory
from crvtest.ports import reserve_port
from crvtest.server import TMP

# The demo's ports reach 73 above its base port.
PORT_SPAN = 80


# The command lines and environments of the programs the demo ran: another
# OS user of the machine sees both (ps, /proc).
STARTED = []


@pytest.fixture(scope="module")
def cluster():
    ports = reserve_port(count=PORT_SPAN)
    directory = tempfile.mkdtemp(prefix="crv-demo-ha-", dir=TMP)
    real_run = subprocess.run

    def recording_run(args, *a, **kw):
        STARTED.append(" ".join(map(str, args)) + " " + " ".join(map(str, (kw.get("env") or {}).values())))
        return real_run(args, *a, **kw)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(demo.subprocess, "run", recording_run)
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
    # Neither the password nor its stored form on a command line or in an environment.
    assert STARTED
    for secret in (password, stored.strip()):
        assert not [line for line in STARTED if secret in line]


def test_a_local_user_posing_as_a_stopped_node_gets_no_session(cluster):
    """Any OS user of the machine can listen and send on 127.0.0.N: while a
    follower is down, a pooler of their own that claims to be it must not
    get a server session on the leader."""
    directory, port = cluster
    leader = demo.ha_leader(directory, port)
    posing = next(n for n in demo.HA_NODES if n != leader)
    superuser = demo.ha_sql(directory, port, leader, "select current_user").strip()
    spare = reserve_port(count=2)
    demo.pg_ctl(os.path.join(directory, f"ha{posing}"), "-w", "stop", "-m", "fast")
    try:
        with ServerFactory() as factory:
            fake = factory.create(name="posing", preload=["wendrel"], conf={
                "wendrel.address": "127.0.0.1", "wendrel.port": spare.port,
                "wendrel.p2f_port": spare.port + 1, "wendrel.cluster_mode": "guc",
                "wendrel.cluster_node_id": posing,
                "wendrel.cluster_config": demo.ha_cluster_config(port, leader),
                **{f"wendrel.backend_pool_{where}_{limit}_limit": 5
                   for where in ("local", "remote") for limit in ("total", "bucket")}})
            fake.sql(f'create role "{superuser}" superuser login')  # its own server: anything goes
            conninfo = (f"host=127.0.0.1 port={spare.port} dbname=postgres user={superuser} "
                        "connect_timeout=10")
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:  # the pooler opens its port after the server starts
                proc = subprocess.run(["psql", "-X", "-At", "-d", conninfo, "-c",
                                       "select current_setting('port')"],
                                      capture_output=True, text=True, timeout=120)
                if "Connection refused" not in proc.stderr:
                    break
                time.sleep(1)
            assert str(demo.ha_ports(port, leader)[0]) not in proc.stdout
    finally:
        spare.release()
        demo.start_stopped(directory, "ha", demo.HA_NODES, demo.ha_env(directory))
        demo.wait_for("every node in the cluster view",
                      lambda: demo.ha_status(directory).count("FOLLOWER") == 2
                      and demo.leader_writable(directory))


def leader_other_than(directory, port, former):
    for node_id in demo.HA_NODES:
        if node_id != former:
            proc = demo.ha_sql(directory, port, node_id,
                               "select id from keel.status_v where state = 'LEADER_RW'",
                               dbname="keel_db", check=False)
            if proc.stdout.strip().isdigit() and int(proc.stdout.strip()) != former:
                return int(proc.stdout.strip())
    return None


# Last: it changes the leader of the module's cluster.
def test_after_a_failover_a_restarted_demo_writes_on_the_new_leader(cluster):
    directory, port = cluster
    former = demo.ha_leader(directory, port)
    with open(os.path.join(directory, f"ha{former}", "postmaster.pid")) as f:
        os.kill(int(f.readline()), signal.SIGKILL)
    deadline = time.monotonic() + 120
    while leader_other_than(directory, port, former) is None:
        assert time.monotonic() < deadline, "no node took over"
        time.sleep(0.5)
    demo.stop(directory)
    demo.start_ha(directory, port)
    leader = demo.ha_leader(directory, port)
    # Right away, through every node's pooler, the former leader too.
    for node_id in demo.HA_NODES:
        proc = client_psql(directory, port, node_id,
                           f"insert into notes (t) values ('after the failover, through {node_id}') "
                           "returning written_on, pg_is_in_recovery()")
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.split() == [f"{demo.ha_ports(port, leader)[0]}|f"]

