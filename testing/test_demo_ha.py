"""The demo's HA cluster with a pooler in keel mode on each node, set up as
./dev demo does it: a client of a follower's pooler writes on the leader,
logging in with the demo's password file, and after the leader is killed the
same pooler port writes on the new leader; TCP logins without the password
are refused."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

import demo
import readme_walkthroughs as walkthrough
from crvtest import ServerFactory
from crvtest.ports import reserve_port
from crvtest.server import TMP

# The demo's ports reach 53 above its base port.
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
        STARTED.append(
            " ".join(map(str, args)) + " " + " ".join(map(str, (kw.get("env") or {}).values()))
        )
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


def client_psql(
    directory,
    port,
    node_id,
    sql,
    pgpass=True,
    user=demo.HA_CLIENT_ROLE,
    read_only=False,
    timeout=30,
):
    env = {**os.environ, "PGPASSFILE": demo.clients_pgpass(directory) if pgpass else os.devnull}
    conninfo = (
        demo.ha_conninfo(port, node_id, read_only).replace(
            f"user={demo.HA_CLIENT_ROLE}", f"user={user}"
        )
        + f" connect_timeout={timeout}"
    )
    return subprocess.run(
        ["psql", "-X", "-qAt", "-v", "ON_ERROR_STOP=1", "-w", "-d", conninfo, "-c", sql],
        capture_output=True,
        text=True,
        timeout=4 * timeout,
        env=env,
    )


def write_lands_on(directory, port, node_id, leader, text):
    """A row written through node_id's pooler is on the leader, written there."""
    proc = client_psql(
        directory,
        port,
        node_id,
        f"insert into notes (t) values ('{text}') " "returning written_on, pg_is_in_recovery()",
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [f"{demo.ha_ports(port, leader)[0]}|f"]
    count = demo.ha_sql(
        directory,
        port,
        leader,
        f"select count(*) from notes where t = '{text}'",
        dbname=demo.HA_CLIENT_DB,
    )
    assert count.strip() == "1"


def test_every_pooler_runs_in_keel_mode_on_its_own_address(cluster):
    directory, port = cluster
    for node_id in demo.HA_NODES:
        shown = demo.ha_sql(
            directory,
            port,
            node_id,
            "select current_setting('wendrel.cluster_mode'), "
            "current_setting('wendrel.address'), current_setting('listen_addresses')",
        )
        assert shown.split() == [f"keel|{demo.ha_host(node_id)}|{demo.ha_host(node_id)}"]


def test_a_write_through_a_followers_pooler_lands_on_the_leader(cluster):
    directory, port = cluster
    leader = demo.ha_leader(directory, port)
    follower = next(n for n in demo.HA_NODES if n != leader)
    write_lands_on(directory, port, follower, leader, "through a follower")


def test_the_read_only_port_reads_on_a_follower(cluster):
    directory, port = cluster
    proc = client_psql(
        directory,
        port,
        demo.ha_leader(directory, port),
        "select pg_is_in_recovery()",
        read_only=True,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["t"]


@pytest.mark.parametrize(
    "user,pgpass",
    [(demo.HA_CLIENT_ROLE, False), ("postgres", True)],
    ids=["no password", "superuser without one"],
)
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
    stored = demo.ha_sql(
        directory,
        port,
        demo.ha_leader(directory, port),
        f"select rolpassword from pg_authid where rolname = '{demo.HA_CLIENT_ROLE}'",
    )
    assert stored.startswith("SCRAM-SHA-256$")
    # Neither the password nor its stored form on a command line or in an environment.
    assert STARTED
    for secret in (password, stored.strip()):
        assert not [line for line in STARTED if secret in line]


def guc_cluster_config(port, leader):
    """The demo's HA cluster as a pooler of guc mode names it."""
    link = demo.ha_pooler_ports(port)[0] + 1
    return "".join(
        f"{n},{demo.ha_host(n)},{link},{'P' if n == leader else 'S'};" for n in demo.HA_NODES
    )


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
            fake = factory.create(
                name="posing",
                preload=["wendrel"],
                conf={
                    "wendrel.address": "127.0.0.1",
                    "wendrel.port": spare.port,
                    "wendrel.p2f_port": spare.port + 1,
                    "wendrel.cluster_mode": "guc",
                    # The rogue's own choice: it offers trust to the leader.
                    "wendrel.p2p_allow_trust": "on",
                    "wendrel.cluster_node_id": posing,
                    "wendrel.cluster_config": guc_cluster_config(port, leader),
                    **{
                        f"wendrel.backend_pool_{where}_{limit}_limit": 5
                        for where in ("local", "remote")
                        for limit in ("total", "bucket")
                    },
                },
            )
            fake.sql(f'create role "{superuser}" superuser login')  # its own server: anything goes
            conninfo = (
                f"host=127.0.0.1 port={spare.port} dbname=postgres user={superuser} "
                "connect_timeout=10"
            )
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:  # the pooler opens its port after the server starts
                proc = subprocess.run(
                    ["psql", "-X", "-At", "-d", conninfo, "-c", "select current_setting('port')"],
                    capture_output=True,
                    text=True,
                    timeout=120,
                )
                if "Connection refused" not in proc.stderr:
                    break
                time.sleep(1)
            assert str(demo.ha_ports(port, leader)[0]) not in proc.stdout
    finally:
        spare.release()
        demo.start_stopped(directory, "ha", demo.HA_NODES, demo.ha_env(directory))
        demo.wait_for(
            "every node in the cluster view",
            lambda: demo.ha_status(directory).count("FOLLOWER") == 2
            and demo.leader_writable(directory),
        )
        # The restarted node's pooler serves a moment after keel lists it.
        demo.wait_for_ha_poolers(directory, port, leader)


def retried(command, directory, port, leader=1, seconds=60):
    """A walk-through line the README says to try again until it works."""
    deadline = time.monotonic() + seconds
    while True:
        proc = walkthrough.run(command, directory, port, leader)
        if proc.returncode == 0 or time.monotonic() > deadline:
            return proc
        time.sleep(0.5)


def test_the_readme_pooler_walkthrough_runs_as_written(cluster):
    directory, port = cluster
    leader = demo.ha_leader(directory, port)
    write, read = walkthrough.commands("pooler-write")
    proc = walkthrough.run(write, directory, port)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[2].split() == [str(demo.ha_ports(port, leader)[0]), "|", "f"]
    # The follower shows the row once replication has brought it there.
    deadline = time.monotonic() + 30
    while "through node 2" not in (proc := walkthrough.run(read, directory, port)).stdout:
        assert proc.returncode == 0 and time.monotonic() < deadline, proc.stdout + proc.stderr
        time.sleep(0.5)


def test_the_readme_failover_walkthrough_runs_as_written(cluster):
    """The README's kill of the leader, node 1, and its return as a follower;
    then node 1 is given the leadership back for the tests after this one."""
    directory, port = cluster
    assert demo.ha_leader(directory, port) == 1
    status, kill, status_again, start, nodes = walkthrough.commands("keel-failover")
    for command in (status, kill, status_again):
        proc = walkthrough.run(command, directory, port)
        assert proc.returncode == 0, proc.stderr

    def state_of(node_id):
        """Node node_id's state in the README's status line (asked of node 2)."""
        shown = walkthrough.run(status, directory, port).stdout
        row = re.search(rf"^\s*{node_id} \|[^|]*\|[^|]*\|[^|]*\|\s*(\w+)", shown, re.M)
        return row.group(1) if row else None

    # "within about ten seconds node 2 or 3 is LEADER_RW"
    demo.wait_for(
        "node 2 or 3 leads", lambda: "LEADER_RW" in (state_of(2), state_of(3)), timeout=60
    )
    proc = walkthrough.run(start, directory, port)
    assert proc.returncode == 0, proc.stderr
    leader = demo.ha_leader(directory, port)
    demo.wait_for(
        "node 1 follows",
        lambda: state_of(1) == "FOLLOWER" and demo.ha_followers_streaming(directory, port, leader),
        timeout=120,
    )
    proc = walkthrough.run(nodes, directory, port)
    assert proc.returncode == 0 and "(3 rows)" in proc.stdout, proc.stdout + proc.stderr
    assert (
        demo.ha_sql(
            directory, port, leader, "select keel.offer_leader(1)", dbname="keel_db"
        ).strip()
        == "t"
    )
    # The former leader is demoted and may be rewound after it shows FOLLOWER
    # (its server and pooler stop once more): the tests after this one start
    # when it streams from node 1 and every pooler serves a client there.
    demo.wait_for(
        "node 1 leads again",
        lambda: state_of(1) == "LEADER_RW"
        and state_of(2) == state_of(3) == "FOLLOWER"
        and demo.ha_followers_streaming(directory, port, 1),
        timeout=120,
    )
    demo.wait_for_ha_poolers(directory, port, 1)


# Last: it changes the leader of the module's cluster.
def test_after_the_leader_is_killed_the_same_pooler_port_writes_on_the_new_leader(cluster):
    """kill -9 of the leader's postmaster: keel elects another node and the
    surviving poolers follow it with no restart and no change of port; a
    restarted demo writes on the new leader through every node's pooler,
    the former leader's too."""
    directory, port = cluster
    old = demo.ha_leader(directory, port)
    survivor = next(n for n in demo.HA_NODES if n != old)
    write_lands_on(directory, port, survivor, old, "before the kill")
    # The README's walk-through: kill the leader, write through node 2 (the
    # survivor here) until the new leader takes it, read the rows.
    assert survivor == 2
    kill, write, read = walkthrough.commands("pooler-failover")
    proc = walkthrough.run(kill, directory, port, leader=old)
    assert proc.returncode == 0, proc.stderr
    proc = retried(write, directory, port)
    assert proc.returncode == 0, f"no write through node {survivor}: {proc.stderr}"
    written_on, in_recovery = proc.stdout.splitlines()[2].replace("|", " ").split()
    new = next(n for n in demo.HA_NODES if demo.ha_ports(port, n)[0] == int(written_on))
    assert new != old and in_recovery == "f"
    proc = walkthrough.run(read, directory, port)
    assert proc.returncode == 0 and "after the failover" in proc.stdout, proc.stderr
    # What the client saw committed before the kill is there too.
    rows = (
        demo.ha_sql(
            directory, port, new, "select t from notes order by id", dbname=demo.HA_CLIENT_DB
        )
        .strip()
        .splitlines()
    )
    assert rows[-1] == "after the failover" and "before the kill" in rows
    demo.stop(directory)
    demo.start_ha(directory, port)
    for node_id in demo.HA_NODES:
        write_lands_on(directory, port, node_id, new, f"after the restart, through {node_id}")
