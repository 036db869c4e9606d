"""keelctl against real servers: init a leader, add nodes, print the status."""

import base64
import glob
import os
import shutil
import subprocess
import tempfile

import psycopg
import pytest

from crvtest import reaper
from crvtest.ports import reserve_port
from crvtest.server import PGBIN, TMP, wait_until
from keelctl_env import PASSWORD, clean_env, keelctl, pgpass_line


class Node:
    """A data directory keelctl works on, with its two reserved ports."""

    def __init__(self, base, node_id):
        self.node_id = node_id
        self.base = base
        self.datadir = os.path.join(base, f"node{node_id}")
        self.ports = [reserve_port(), reserve_port()]
        self.port, self.keel_port = (r.port for r in self.ports)
        self.log = os.path.join(base, f"node{node_id}.log")

    def node_args(self):
        return [
            "-h",
            "127.0.0.1",
            "-D",
            self.datadir,
            "-I",
            self.node_id,
            "-p",
            self.port,
            "-P",
            self.keel_port,
        ]

    def start(self, env):
        reaper.watch(self.datadir)
        # Where the sockets go is the administrator's choice, not keelctl's;
        # the default folder is not writable here.
        with open(os.path.join(self.datadir, "postgresql.conf"), "a") as f:
            f.write(f"\nunix_socket_directories = '{self.base}'\nfsync = off\n")
        subprocess.run(
            [f"{PGBIN}/pg_ctl", "-D", self.datadir, "-l", self.log, "-w", "-t", "120", "start"],
            check=True,
            capture_output=True,
            env=env,
        )

    def running(self):
        return os.path.exists(os.path.join(self.datadir, "postmaster.pid"))

    def connect(self, dbname="keel_db", **kw):
        args = dict(
            host="127.0.0.1",
            port=self.port,
            dbname=dbname,
            user="keel_replication_user",
            password=PASSWORD,
            autocommit=True,
            connect_timeout=10,
        )
        args.update(kw)
        return psycopg.connect(**args)

    def sql(self, query, dbname="keel_db"):
        with self.connect(dbname) as c:
            cur = c.execute(query)
            return cur.fetchall() if cur.description is not None else None

    def read(self, name):
        with open(os.path.join(self.datadir, name)) as f:
            return f.read()

    def log_tail(self, lines=40):
        try:
            with open(self.log, errors="replace") as f:
                return f"--- {self.log} ---\n" + "".join(f.readlines()[-lines:])
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.running():
            subprocess.run(
                [f"{PGBIN}/pg_ctl", "-D", self.datadir, "-m", "immediate", "-w", "stop"],
                capture_output=True,
            )
        for r in self.ports:
            r.release()


@pytest.fixture(scope="module")
def cluster():
    base = tempfile.mkdtemp(prefix="keelctl-", dir=TMP)
    os.chmod(base, 0o700)
    pgpass = os.path.join(base, "pgpass")
    with open(pgpass, "w") as f:
        f.write("# other entries come first\n*:*:*:someone_else:nope\n" + pgpass_line(PASSWORD))
    os.chmod(pgpass, 0o600)
    state = {"base": base, "env": clean_env(PGPASSFILE=pgpass), "nodes": []}

    def node(node_id):
        n = Node(base, node_id)
        state["nodes"].append(n)
        return n

    state["node"] = node
    state["leader"] = node(1)
    yield state
    for n in state["nodes"]:
        n.stop()
    if os.environ.get("CORVANE_TEST_KEEP"):
        return
    shutil.rmtree(base, ignore_errors=True)


def run(cluster, *args):
    return keelctl(*args, env=cluster["env"], cwd=cluster["base"])


def settings(text):
    """The live "name = value" lines of a configuration file."""
    out = {}
    for line in text.splitlines():
        if line.strip() and not line.lstrip().startswith("#") and "=" in line:
            name, value = line.split("=", 1)
            out[name.strip()] = value.strip()
    return out


@pytest.fixture(scope="module")
def leader(cluster):
    node = cluster["leader"]
    magic_file = os.path.join(cluster["base"], "leader.magic")
    before = set(glob.glob("/tmp/keelctl.*"))
    r = run(cluster, "init", *node.node_args(), "-N", "2", "-M", "1", "-f", magic_file)
    assert r.returncode == 0, r.stderr
    node.init_result = r
    node.magic_file = magic_file
    node.private_dirs_left = set(glob.glob("/tmp/keelctl.*")) - before
    node.init_files = {
        name: node.read(name)
        for name in ("postgresql.conf", "postgresql.keel.conf", "pg_hba.conf", "pg_hba.keel.conf")
    }
    # The replication connections find their password as keelctl did.
    node.start(cluster["env"])
    wait_until(
        lambda: node.sql("select pg_is_in_recovery()") == [(False,)],
        timeout=120,
        what="the new leader accepts writes",
    )
    return node


def test_init_makes_a_leader(cluster, leader):
    r = leader.init_result
    magic = r.stdout.strip()
    assert r.stdout == magic + "\n"
    assert (
        base64.b64decode(magic).decode()
        == f"version=1 host=127.0.0.1 port={leader.port} keel-port={leader.keel_port}"
    )
    with open(leader.magic_file) as f:
        assert f.read() == magic
    assert "keelctl: password for keel_replication_user was taken from pgpass" in r.stderr
    assert leader.private_dirs_left == set()

    keel = settings(leader.init_files["postgresql.keel.conf"])
    assert {
        k: keel.get(k)
        for k in (
            "keel.id",
            "keel.port",
            "keel.host",
            "port",
            "keel.nquorum",
            "keel.minnodes",
            "max_wal_senders",
            "max_replication_slots",
            "wal_level",
            "hot_standby",
            "listen_addresses",
            "primary_slot_name",
            "application_name",
            "keel.use_ssl",
            "synchronous_standby_names",
        )
    } == {
        "keel.id": "1",
        "keel.port": str(leader.keel_port),
        "keel.host": "'127.0.0.1'",
        "port": str(leader.port),
        "keel.nquorum": "2",
        "keel.minnodes": "1",
        "max_wal_senders": "10",
        "max_replication_slots": "11",
        "wal_level": "replica",
        "hot_standby": "on",
        "listen_addresses": "'*'",
        "primary_slot_name": "'keel_node_1'",
        "application_name": "'keel_node_1'",
        "keel.use_ssl": "0",
        "synchronous_standby_names": "''",
    }
    main = leader.init_files["postgresql.conf"]
    assert settings(main)["shared_preload_libraries"] == "'keel'"
    assert main.rstrip("\n").endswith("\ninclude 'postgresql.keel.conf'")
    hba = leader.init_files["pg_hba.conf"]
    assert hba.startswith('\ninclude "pg_hba.keel.conf"\n\n')
    # Safe authentication: peer on the socket, passwords on TCP, never trust.
    live = [l.split() for l in hba.splitlines() if l.strip() and not l.startswith("#")]
    assert all(l[-1] in ("peer", "scram-sha-256") for l in live[1:]), live
    assert (
        "keel_replication_user             all             scram-sha-256"
        in leader.init_files["pg_hba.keel.conf"]
    )
    assert os.path.isdir(os.path.join(leader.datadir, "pg_keel"))

    # The password never shows in what keelctl or the servers wrote.
    with open(os.path.join(cluster["base"], "keel_init.log")) as f:
        init_log = f.read()
    for text in (r.stdout, r.stderr, init_log, leader.read("postgres.log")):
        assert PASSWORD not in text

    # The started node consumed init.signal and claimed the leadership.
    wait_until(
        lambda: not os.path.exists(os.path.join(leader.datadir, "init.signal")),
        timeout=60,
        what="init.signal consumed",
    )
    assert leader.sql("select current_user") == [("keel_replication_user",)]
    assert leader.sql("select count(*) from pg_extension where extname = 'keel'") == [(1,)]
    with pytest.raises(psycopg.OperationalError):
        leader.connect("postgres", user=os.environ.get("USER", "crv"), password=None)


def test_a_failed_add_leaves_no_data_directory(cluster, leader):
    node = cluster["node"](7)
    # Nothing listens on the node's own control port: registration fails.
    r = run(
        cluster,
        "add",
        *node.node_args(),
        "-l",
        f"host=127.0.0.1 port={node.keel_port} keel-port={leader.keel_port}",
    )
    assert r.returncode == 1
    assert "keelctl: add_node failed" in r.stderr
    assert not os.path.exists(node.datadir)


def test_add_without_a_password_file_names_pgpassfile(cluster, leader):
    """libpq says only "no password supplied": keelctl says where it looked."""
    node = cluster["node"](8)
    env = {k: v for k, v in cluster["env"].items() if k != "PGPASSFILE"}
    env["HOME"] = cluster["base"]  # no .pgpass there
    r = keelctl(
        "add",
        *node.node_args(),
        "-l",
        f"host=127.0.0.1 port={leader.port} keel-port={leader.keel_port}",
        env=env,
        cwd=cluster["base"],
    )
    assert r.returncode == 1
    assert "PGPASSFILE" in r.stderr and f"{cluster['base']}/.pgpass" in r.stderr, r.stderr
    assert not os.path.exists(node.datadir)


def status_rows(cluster, *args):
    r = run(cluster, "status", *args)
    assert r.returncode == 0, r.stderr
    lines = [l for l in r.stdout.splitlines() if "|" in l]
    header = [c.strip() for c in lines[0].split("|")]
    return [dict(zip(header, (c.strip() for c in l.split("|")))) for l in lines[1:]]


@pytest.fixture(scope="module")
def three_nodes(cluster, leader):
    wait_until(
        lambda: leader.sql("select state from keel.status_v where id = 1") == [("LEADER_RW",)],
        timeout=120,
        what="node 1 leads read-write",
    )
    with open(leader.magic_file) as f:
        magic = f.read()
    second, third = cluster["node"](2), cluster["node"](3)
    added = {
        2: run(
            cluster,
            "add",
            *second.node_args(),
            "-l",
            f"host=127.0.0.1 port={leader.port} keel-port={leader.keel_port}",
        ),
        3: run(cluster, "add", *third.node_args(), "-s", magic),
    }
    for node_id, r in added.items():
        assert r.returncode == 0, f"node {node_id}: {r.stderr}"
        datadir = {2: second, 3: third}[node_id].datadir
        assert r.stdout == (
            f"node {node_id} was added to the cluster; start its server: "
            f"pg_ctl -D {datadir} start\n"
        )
    for node in (second, third):
        node.start(cluster["env"])
    # Until it hears a quorum of its grown cluster the leader takes no write.
    wait_until(
        lambda: cluster_view(cluster, "-f", leader.magic_file) == FORMED,
        timeout=120,
        what="the leader sees two followers",
    )
    return leader, second, third


FORMED = [("1", "1", "LEADER_RW"), ("2", "1", "FOLLOWER"), ("3", "1", "FOLLOWER")]


def cluster_view(cluster, *args):
    rows = status_rows(cluster, *args)
    return sorted((r["id"], r["leader_id"], r["state"]) for r in rows)


def test_added_nodes_follow_and_status_shows_the_cluster(cluster, three_nodes):
    try:
        _added_nodes_follow(cluster, *three_nodes)
    except AssertionError as e:
        raise AssertionError(str(e) + "\n" + "".join(n.log_tail() for n in three_nodes))


def _added_nodes_follow(cluster, leader, second, third):
    for node in (second, third):
        keel = settings(node.read("postgresql.keel.conf"))
        assert (keel["keel.id"], keel["keel.port"], keel["port"], keel["primary_slot_name"]) == (
            str(node.node_id),
            str(node.keel_port),
            str(node.port),
            f"'keel_node_{node.node_id}'",
        )
    leader.sql("create table if not exists written_on_leader (v int)")
    leader.sql("insert into written_on_leader values (42)")
    for node in (second, third):
        wait_until(
            lambda: _read_or_none(node, "select v from written_on_leader") == [(42,)],
            timeout=120,
            what=f"node {node.node_id} replays the leader's write",
        )

    # Asked by its magic file, the leader; by host and port, a follower.
    for args in (("-f", leader.magic_file), ("-h", "127.0.0.1", "-p", second.port)):
        wait_until(
            lambda: cluster_view(cluster, *args) == FORMED,
            timeout=120,
            what=f"status {' '.join(map(str, args))} shows the cluster",
        )


def _read_or_none(node, query):
    try:
        return node.sql(query)
    except psycopg.Error:
        return None


def test_status_of_a_node_that_does_not_answer(cluster, leader):
    node = cluster["node"](8)
    r = run(cluster, "status", "-h", "127.0.0.1", "-p", node.port)
    assert r.returncode == 1
    assert "keelctl: calling keel.status_v failed" in r.stderr


def magic_of(host, port, keel_port):
    text = f"version=1 host={host} port={port} keel-port={keel_port}"
    return base64.b64encode(text.encode()).decode()


def test_status_asks_each_node_of_the_magic_file_until_one_answers(cluster, three_nodes):
    leader = three_nodes[0]
    down = cluster["node"](8)
    path = os.path.join(cluster["base"], "several.magic")
    with open(path, "w") as f:
        f.write(magic_of("127.0.0.1", down.port, down.keel_port) + "\n")
        f.write("  \n")
        f.write(magic_of("127.0.0.1", leader.port, leader.keel_port) + "\n")
    r = run(cluster, "status", "-f", path)
    assert r.returncode == 0, r.stderr
    assert f"node 127.0.0.1:{down.port} did not answer; asking the next one" in r.stderr
    assert "LEADER_RW" in r.stdout
    with open(path, "w") as f:
        f.write(magic_of("127.0.0.1", down.port, down.keel_port) + "\n")
    r = run(cluster, "status", "-f", path)
    assert r.returncode == 1
    assert "keelctl: calling keel.status_v failed" in r.stderr


def test_registration_refused_and_failed_copy_leave_no_data_directory(cluster, three_nodes):
    leader = three_nodes[0]
    leader_info = f"host=127.0.0.1 port={leader.port} keel-port={leader.keel_port}"
    taken = cluster["node"](2)
    taken.datadir += "-again"
    r = run(cluster, "add", *taken.node_args(), "-l", leader_info)
    assert r.returncode == 1
    assert (
        "keelctl: calling add_node on leader failed.\nYou may be trying to use the node ID "
        "that is already occupied.\n" in r.stderr
    ), r.stderr
    assert not os.path.exists(taken.datadir)

    # A node that does not lead answers "f" as well: keelctl says so instead
    # of blaming the node ID.
    follower = three_nodes[1]
    fresh = cluster["node"](10)
    r = run(
        cluster,
        "add",
        *fresh.node_args(),
        "-l",
        f"host=127.0.0.1 port={follower.port} keel-port={follower.keel_port}",
    )
    assert r.returncode == 1
    assert (
        'keelctl: the node asked to register node 10 answered "f": it is in state FOLLOWER, '
        "not the leader.\n" in r.stderr
    ), r.stderr
    assert not os.path.exists(fresh.datadir)

    # pg_basebackup told to keep what it made fails half-way: keelctl still
    # removes the half-made copy.
    broken = cluster["node"](9)
    r = run(
        cluster,
        "add",
        *broken.node_args(),
        "-l",
        leader_info,
        "-O",
        "--no-clean --waldir=/proc/no-such-place",
    )
    assert r.returncode == 1
    # The cause itself, and where the whole output is.
    log = os.path.join(cluster["base"], "keel_add.log")
    assert f"keelctl: pg_basebackup failed (exit code 1); its output, also in {log}:" in r.stderr
    assert "/proc/no-such-place" in r.stderr, r.stderr
    assert not os.path.exists(broken.datadir)
    # Nor does the cluster keep the node: no registration, no slot on any
    # node, no synchronous standby; the same node may be added again.
    assert (9,) not in leader.sql("select id from keel.nodes_v")
    assert "keelctl: node 9 was removed from the cluster again" in r.stderr, r.stderr
    for node in three_nodes:
        wait_until(
            lambda: _read_or_none(
                node, "select slot_name from pg_replication_slots where slot_name = 'keel_node_9'"
            )
            == [],
            timeout=120,
            what=f"node {node.node_id} drops the slot of node 9",
        )
        assert "keel_node_9" not in node.sql("show synchronous_standby_names")[0][0]

    # A copy that pg_basebackup makes but keelctl cannot finish (the backup
    # options ask for tar files: no postgresql.conf to edit) is taken back
    # the same way.
    tarred = cluster["node"](11)
    r = run(cluster, "add", *tarred.node_args(), "-l", leader_info, "-O", "--format=tar")
    assert r.returncode == 1
    assert "postgresql.conf" in r.stderr, r.stderr
    assert not os.path.exists(tarred.datadir)
    assert "keelctl: node 11 was removed from the cluster again" in r.stderr, r.stderr
    assert (11,) not in leader.sql("select id from keel.nodes_v")


def test_init_converts_an_existing_server_once(cluster):
    """--convert makes a stopped server the leader of a new cluster; a second
    run on the converted directory is refused and changes nothing."""
    node = cluster["node"](21)
    subprocess.run(
        [
            f"{PGBIN}/initdb",
            "-D",
            node.datadir,
            "--auth-local=peer",
            "--auth-host=scram-sha-256",
            "--no-instructions",
        ],
        check=True,
        capture_output=True,
        env=cluster["env"],
    )
    convert = ["init", *node.node_args(), "-N", "1", "--convert"]
    r = run(cluster, *convert)
    assert r.returncode == 0, r.stderr
    node.start(cluster["env"])
    wait_until(
        lambda: _read_or_none(node, "select state from keel.status_v") == [("LEADER_RW",)],
        timeout=120,
        what="the converted server leads",
    )
    subprocess.run(
        [f"{PGBIN}/pg_ctl", "-D", node.datadir, "-m", "fast", "-w", "stop"],
        check=True,
        capture_output=True,
    )
    files = {
        name: node.read(name)
        for name in (
            "postgresql.conf",
            "postgresql.keel.conf",
            "pg_hba.conf",
            "postgresql.auto.conf",
        )
    }
    r = run(cluster, *convert)
    assert r.returncode == 1
    assert "keelctl: leader initialization query (step 2) failed" in r.stderr, r.stderr
    assert {name: node.read(name) for name in files} == files
    assert not os.path.exists(os.path.join(node.datadir, "postmaster.pid"))


def test_a_standby_converted_by_add_follows(cluster, three_nodes):
    leader = three_nodes[0]
    node = cluster["node"](4)
    subprocess.run(
        [
            f"{PGBIN}/pg_basebackup",
            "-D",
            node.datadir,
            "-h",
            "127.0.0.1",
            "-p",
            str(leader.port),
            "-U",
            "keel_replication_user",
            "-X",
            "stream",
            "-R",
            "--checkpoint=fast",
        ],
        check=True,
        capture_output=True,
        env=cluster["env"],
    )
    r = run(
        cluster,
        "add",
        *node.node_args(),
        "--convert-standby",
        "-l",
        f"host=127.0.0.1 port={leader.port} keel-port={leader.keel_port}",
    )
    assert r.returncode == 0, r.stderr
    keel = settings(node.read("postgresql.keel.conf"))
    assert (keel["keel.id"], keel["port"], keel["primary_slot_name"]) == (
        "4",
        str(node.port),
        "'keel_node_4'",
    )
    # keel sets the replication source: the copy's own is no longer in force.
    assert "primary_conninfo" not in settings(node.read("postgresql.auto.conf"))
    node.start(cluster["env"])
    leader.sql("create table if not exists written_for_converted (v int)")
    leader.sql("insert into written_for_converted values (7)")
    wait_until(
        lambda: _read_or_none(node, "select v from written_for_converted") == [(7,)],
        timeout=120,
        what="the converted standby replays the leader's write",
    )
    wait_until(
        lambda: ("4", "1", "FOLLOWER")
        in [
            (r["id"], r["leader_id"], r["state"])
            for r in status_rows(cluster, "-f", leader.magic_file)
        ],
        timeout=120,
        what="the leader sees node 4 follow",
    )


def effective_setting(node, name):
    """The value the node's server would take at its start (its
    postgresql.auto.conf over postgresql.conf and what that includes)."""
    return subprocess.run(
        [f"{PGBIN}/postgres", "-D", node.datadir, "-C", name],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()


def test_a_node_added_after_the_pooler_was_turned_on_loads_it(cluster, three_nodes):
    # Last in this file: the pooler, once on, is on for the whole cluster.
    leader = three_nodes[0]
    assert leader.sql("select keel.enable_wendrel()") == [(True,)]
    wait_until(
        lambda: "wendrel" in effective_setting(leader, "shared_preload_libraries"),
        timeout=120,
        what="the leader records the pooler in postgresql.auto.conf",
    )
    node = cluster["node"](5)
    r = run(
        cluster,
        "add",
        *node.node_args(),
        "-l",
        f"host=127.0.0.1 port={leader.port} keel-port={leader.keel_port}",
    )
    assert r.returncode == 0, r.stderr
    libraries = effective_setting(node, "shared_preload_libraries").replace(" ", "").split(",")
    assert sorted(libraries) == ["keel", "wendrel"]
