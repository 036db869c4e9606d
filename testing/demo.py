"""Starts or stops the local demo (driven by ./dev demo).

Node 1: one server on loopback with the suite's extensions created in
database "demo", and the pooler (wendrel) in front of it.  HA: three more servers on loopback that keel runs as one
cluster (a leader and two followers with synchronous replication), made with
keelctl on addresses 127.0.0.1-3, each with a pooler in keel mode: the
poolers take the cluster from keel and follow its failovers, so a client of
any node's pooler writes on the current leader.  Sharded: three more servers that quillet joins as replication
groups 1..3, with a sample sharded table, a sample global table and a global
sequence.
"""

import argparse
import base64
import hashlib
import hmac
import os
import pwd
import re
import secrets
import shutil
import subprocess
import sys
import time
import uuid

PGBIN = "/usr/lib/postgresql/17/bin"

# Libraries the server must preload, and extensions created in the demo database.
PRELOAD = [
    "postgres_fdw",
    "quillet",
    "crv_application_info",
    "ramtab",
    "crv_usage",
    "pg_crvaudit",
    "crv_rp",
    "crv_queue",
    "crv_bindump",
    "wendrel",
]
EXTENSIONS = [
    "dayspan",
    "array_elemtype",
    "crv_application_info",
    "ramtab",
    "crv_autopart",
    "crv_usage",
    "pg_crvaudit",
    "quillet",
    "crv_rp",
    "crv_queue",
    "crv_gbtree",
    "crv_sfile",
    "crv_bfile",
    "crv_bindump",
]
# Settings of the demo node.  The host name's default may resolve to a
# non-loopback address; the demo stays on loopback.  Aborted queue messages
# of database "demo" are retried (elsewhere the retry workers drop them).
# The preloaded libraries register more background workers than stock's
# default of 8 leaves room for (quillet alone runs its router and three
# monitors), and a worker that does not fit never starts.
SETTINGS = {
    "quillet.rgid": "1",
    "quillet.weft_use_ip": "127.0.0.1",
    "quillet.weft_listen_ip": "127.0.0.1",
    "crv_queue.database_with_managed_retry": "demo",
    "max_worker_processes": "32",
}
# crv_bfile's directory of the demo, beside the node's data folder.
FILES_ALIAS = "demo_files"


# The pooler on node 1: its client ports are 30 and 31 above the demo port,
# and it keeps up to 20 server sessions (the server takes 100 connections).
def pooler_ports(port):
    # Standalone, the pooler opens no interconnect port: port + 31 stays free.
    return port + 30, port + 32


def pooler_settings(port):
    return pooler_settings_at(*pooler_ports(port))


def pooler_settings_at(client_port, p2f_port, address="127.0.0.1", mode="standalone"):
    return {
        "wendrel.address": address,
        "wendrel.port": str(client_port),
        "wendrel.p2f_port": str(p2f_port),
        "wendrel.cluster_mode": mode,
        "wendrel.backend_pool_local_total_limit": "20",
        "wendrel.backend_pool_local_bucket_limit": "20",
    }


def settings_text(settings):
    return "".join(f"{name} = '{value}'\n" for name, value in settings.items())


# The demo's folder as the machine running ./dev sees it (the root's path in
# front), so that a message names a log the user can open from there.
HOST_DIR = {"inside": None, "outside": None}


def shown(path):
    inside, outside = HOST_DIR["inside"], HOST_DIR["outside"]
    if inside and outside and (path == inside or path.startswith(inside + "/")):
        return outside + path[len(inside) :]
    return path


def step(text):
    """One line per step while the demo starts: which server, which port,
    what it waits for."""
    print(f"==> {text}", flush=True)


def fail(text, log=None):
    """Ends the start with what failed and the last lines of the log of the
    server it was about."""
    sys.stderr.write(f"demo: {text}\n")
    if log and os.path.exists(log):
        with open(log, errors="replace") as f:
            tail = f.readlines()[-20:]
        sys.stderr.write(f"--- last lines of {shown(log)} ---\n{''.join(tail)}")
    sys.exit(1)


def run(args, log=None, **kw):
    proc = subprocess.run(args, capture_output=True, text=True, **kw)
    if proc.returncode != 0:
        fail(f"{' '.join(args)} failed:\n{proc.stdout}{proc.stderr}", log)
    return proc


def initdb(data):
    run(
        [
            f"{PGBIN}/initdb",
            "-D",
            data,
            "-U",
            "postgres",
            "-A",
            "trust",
            "-E",
            "UTF8",
            "--locale=C.UTF-8",
            "--no-instructions",
        ]
    )


def write_included_conf(data, name, text):
    """Settings in a file of their own, included at the end of postgresql.conf."""
    with open(os.path.join(data, name), "w") as f:
        f.write(text)
    conf = os.path.join(data, "postgresql.conf")
    if f"include_if_exists = '{name}'" not in open(conf).read():
        with open(conf, "a") as f:
            f.write(f"\ninclude_if_exists = '{name}'\n")


def socket_dir(data):
    """The servers' sockets, outside every data directory: pg_rewind cannot
    copy a socket file, and keel refuses such a node."""
    path = os.path.join(os.path.dirname(data), "sockets")
    os.makedirs(path, exist_ok=True)
    return path


def write_demo_conf(data, port, preload, settings):
    """The node's own settings, in demo.conf."""
    write_included_conf(
        data,
        "demo.conf",
        f"listen_addresses = '127.0.0.1'\nport = {port}\n"
        f"unix_socket_directories = '{socket_dir(data)}'\n"
        f"shared_preload_libraries = '{','.join(preload)}'\n" + settings_text(settings),
    )


def start(directory, port):
    data = os.path.join(directory, "node1")
    log = os.path.join(directory, "node1.log")
    if not os.path.exists(os.path.join(data, "PG_VERSION")):
        step(f"make node 1's data folder {shown(data)} (initdb)")
        initdb(data)
    step(
        f"node 1: server port {port}, pooler ports {pooler_ports(port)[0]} and {pooler_ports(port)[1]}"
    )
    write_demo_conf(
        data,
        port,
        PRELOAD,
        {**SETTINGS, **pooler_settings(port), "quillet.weft_use_port": str(weft_port(port, 0))},
    )
    start_server(data, log)
    step("node 1: database demo with the extensions and samples")
    set_up_database(f"host=127.0.0.1 port={port} user=postgres", os.path.join(directory, "files"))
    # The pooler's worker opens its ports shortly after the server starts.
    pooled = f"host=127.0.0.1 port={pooler_ports(port)[0]} dbname=demo user=postgres"
    wait_for(
        f"a psql 'select 1' through it (port {pooler_ports(port)[0]})",
        lambda: answers_select_1(pooled),
        who="the pooler on node 1",
        log=log,
    )
    print(
        f"demo node 1: port {port}, pooler (wendrel) port {pooler_ports(port)[0]}, data {data}, "
        f"log {log}"
    )
    print("connect with:")
    print(f"  ./dev exec -- psql 'host=127.0.0.1 port={port} dbname=demo user=postgres'")
    print("or through the pooler (each transaction on a pooled server session):")
    print(f"  ./dev exec -- psql '{pooled}'")


def set_up_database(conn, files_dir):
    """Database "demo" with the suite's extensions and its samples (also the
    set-up the README's examples are tested against)."""
    exists = run(
        [
            "psql",
            "-X",
            "-At",
            "-d",
            f"{conn} dbname=postgres",
            "-c",
            "select 1 from pg_database where datname = 'demo'",
        ]
    ).stdout.strip()
    if not exists:
        run(["psql", "-X", "-d", f"{conn} dbname=postgres", "-c", "create database demo"])
    for ext in EXTENSIONS:
        run(
            [
                "psql",
                "-X",
                "-v",
                "ON_ERROR_STOP=1",
                "-d",
                f"{conn} dbname=demo",
                "-c",
                f"create extension if not exists {ext} cascade",
            ]
        )
    # ramtab: a sample in-memory table.  Its rows live in shared memory: a
    # restart empties it and this fills it again.
    run(
        [
            "psql",
            "-X",
            "-v",
            "ON_ERROR_STOP=1",
            "-d",
            f"{conn} dbname=demo",
            "-c",
            "create foreign table if not exists ramtab_sample (id int not null, name text) "
            "server ramtab;"
            "insert into ramtab_sample select g, 'row ' || g from generate_series(1, 100) g "
            "where not exists (select 1 from ramtab_sample)",
        ]
    )
    # crv_bfile: a registered directory the server may read and write.
    os.makedirs(files_dir, exist_ok=True)
    run(
        [
            "psql",
            "-X",
            "-v",
            "ON_ERROR_STOP=1",
            "-d",
            f"{conn} dbname=demo",
            "-v",
            f"alias={FILES_ALIAS}",
            "-v",
            f"path={files_dir}",
        ],
        input="insert into bfile_directories "
        "select (select coalesce(max(dir_id), 0) + 1 from bfile_directories), :'alias', :'path' "
        "where not exists (select 1 from bfile_directories where alias = :'alias');\n",
    )


def answers(conninfo, sql, expected, env=None):
    proc = subprocess.run(
        ["psql", "-X", "-At", "-c", sql, "-d", f"{conninfo} connect_timeout=10"],
        capture_output=True,
        text=True,
        timeout=60,
        env=env,
    )
    return proc.returncode == 0 and proc.stdout.strip() == expected


def answers_select_1(conninfo, env=None):
    return answers(conninfo, "select 1", "1", env)


# The HA cluster, made with keelctl: node N on address 127.0.0.N (the
# poolers of a keel cluster share one port, so each needs an address of its
# own), server ports following the demo port (the nodes share a socket
# folder), keel's control ports ten above them.  Heartbeats every 500 ms, a
# node is lost after three; one synchronous standby among the others.
HA_NODES = (1, 2, 3)
HA_SETTINGS = {
    "keel.heartbeat_send_period": "500",
    "keel.heartbeat_max_lost": "3",
    "keel.autorewind": "on",
    "wal_log_hints": "on",
    "max_connections": "100",
}


def ha_host(node_id):
    return f"127.0.0.{node_id}"


def ha_ports(port, node_id):
    return port + node_id, port + 10 + node_id


def pg_ctl(data, *args, env=None):
    return subprocess.run(
        [f"{PGBIN}/pg_ctl", "-D", data, *args], capture_output=True, text=True, env=env
    )


def start_server(data, log, env=None):
    """Starts a server; a port held for a moment by another process (the
    demo's ports lie in Linux's range for outgoing connections) is tried
    again a few times."""
    step(f"start the server of {shown(data)} (log {shown(log)})")
    for attempt in range(4):
        logged = os.path.getsize(log) if os.path.exists(log) else 0
        proc = pg_ctl(data, "-l", log, "-w", "-t", "120", "start", env=env)
        if proc.returncode == 0:
            return
        gone_postmaster(data)
        with open(log, errors="replace") as f:
            f.seek(logged)
            busy = "Address already in use" in f.read()
        if not busy:
            break
        step(f"a port of {shown(data)} is held by another process: trying again in 2 s")
        time.sleep(2)
    fail(f"the server of {shown(data)} did not start", log)


def gone_postmaster(data, seconds=10):
    """Waits until a failed postmaster has exited, so that its last log line
    (the reason) is in the log before its tail is shown."""
    deadline = time.monotonic() + seconds
    while os.path.exists(os.path.join(data, "postmaster.pid")) and time.monotonic() < deadline:
        time.sleep(0.2)


def ha_env(directory):
    """keelctl and the servers find the replication password in a password
    file of the demo's own (followers stream with it)."""
    return {**os.environ, "PGPASSFILE": os.path.join(directory, "ha.pgpass")}


def write_ha_conf(data, node_id):
    """The demo's settings for an HA node, included after keelctl's (which
    listens on every address)."""
    write_included_conf(
        data,
        "demo-ha.conf",
        f"unix_socket_directories = '{socket_dir(data)}'\n"
        f"listen_addresses = '{ha_host(node_id)}'\n"
        + "".join(f"{name} = {value}\n" for name, value in HA_SETTINGS.items()),
    )
    admit_pooler_sessions(data)


# The pooler's own server sessions come over the node's socket from the
# server's OS user, as the client's role: peer authentication with a map
# that lets that one OS user act as any role (other OS users keep their own
# name only).  TCP clients keep initdb's scram-sha-256.
PEER_MAP = "corvane_demo"
LOCAL_PEER = re.compile(r"^(local\s+all\s+all\s+peer)\s*$", re.M)


def admit_pooler_sessions(data):
    hba = os.path.join(data, "pg_hba.conf")
    text = open(hba).read()
    mapped = LOCAL_PEER.sub(rf"\1 map={PEER_MAP}", text)
    if mapped != text:
        with open(hba, "w") as f:
            f.write(mapped)
    ident = os.path.join(data, "pg_ident.conf")
    server_user = pwd.getpwuid(os.getuid()).pw_name
    lines = [f"{PEER_MAP} {server_user} all\n", f"{PEER_MAP} /^(.*)$ \\1\n"]
    present = open(ident).read() if os.path.exists(ident) else ""
    missing = [line for line in lines if line not in present]
    if missing:
        with open(ident, "a") as f:
            f.write("".join(missing))


# The HA nodes' poolers, in keel mode: every node's pooler on its own
# address, the same ports on each: 51 (read-write: every statement on the
# leader) and 53 (read-only: a follower) above the demo port, the
# interconnect on the port between them.
def ha_pooler_ports(port):
    return port + 51, port + 53


def write_ha_pooler_conf(data, port, node_id):
    """The node's pooler: its addresses and ports; the topology comes from
    keel (keelctl init --enable-wendrel turned keel mode on)."""
    client, p2f = ha_pooler_ports(port)
    certs = interconnect_certs(os.path.dirname(data))
    write_included_conf(
        data,
        "demo-wendrel.conf",
        settings_text(
            {
                **pooler_settings_at(client, p2f, address=ha_host(node_id), mode="keel"),
                "wendrel.backend_pool_local_bucket_limit": "16",
                "wendrel.backend_pool_remote_total_limit": "20",
                "wendrel.backend_pool_remote_bucket_limit": "16",
                "wendrel.p2p_auth_methods": "ssl",
                "wendrel.ssl_trusted_certs_dir": os.path.join(certs, "trusted"),
                "wendrel.ssl_cert": os.path.join(certs, f"ha{node_id}.crt"),
                "wendrel.ssl_key": os.path.join(certs, f"ha{node_id}.key"),
            }
        ),
    )


def ha_conninfo(port, node_id, read_only=False):
    """A client's connection to HA node node_id's pooler."""
    return (
        f"host={ha_host(node_id)} port={ha_pooler_ports(port)[1 if read_only else 0]} "
        f"dbname={HA_CLIENT_DB} user={HA_CLIENT_ROLE}"
    )


# The poolers admit one another by certificate only: a peer admitted by its
# address may open server sessions as any role, and any OS user of the
# machine can send from 127.0.0.N.  The demo's own authority signs one
# certificate per node naming its interconnect address; the authority's key
# is not kept.
def interconnect_certs(directory):
    return os.path.join(directory, "interconnect")


def make_interconnect_certs(directory):
    certs = interconnect_certs(directory)
    trusted = os.path.join(certs, "trusted")
    if os.path.isdir(trusted):
        return
    shutil.rmtree(certs, ignore_errors=True)
    os.makedirs(certs, mode=0o700)
    new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ca_key, ca_crt = os.path.join(certs, "ca.key"), os.path.join(certs, "ca.crt")
    run(
        [
            "openssl",
            "req",
            "-x509",
            *new_key,
            "-keyout",
            ca_key,
            "-out",
            ca_crt,
            "-days",
            "3650",
            "-subj",
            "/CN=corvane demo interconnect authority",
        ]
    )
    for node_id in HA_NODES:
        key, csr, crt, ext = (
            os.path.join(certs, f"ha{node_id}.{kind}") for kind in ("key", "csr", "crt", "ext")
        )
        run(
            [
                "openssl",
                "req",
                *new_key,
                "-keyout",
                key,
                "-out",
                csr,
                "-subj",
                f"/CN=corvane demo HA node {node_id}",
            ]
        )
        os.chmod(key, 0o600)
        with open(ext, "w") as f:
            f.write(f"subjectAltName = IP:{ha_host(node_id)}\n")
        run(
            [
                "openssl",
                "x509",
                "-req",
                "-in",
                csr,
                "-CA",
                ca_crt,
                "-CAkey",
                ca_key,
                "-CAcreateserial",
                "-out",
                crt,
                "-days",
                "3650",
                "-extfile",
                ext,
            ]
        )
        os.remove(csr)
        os.remove(ext)
    subject_hash = run(["openssl", "x509", "-hash", "-noout", "-in", ca_crt]).stdout.strip()
    os.makedirs(os.path.join(certs, "trusting"))
    shutil.copy(ca_crt, os.path.join(certs, "trusting", f"{subject_hash}.0"))
    for spent in (ca_key, ca_crt, os.path.join(certs, "ca.srl")):
        if os.path.exists(spent):
            os.remove(spent)
    os.rename(os.path.join(certs, "trusting"), trusted)


def keelctl(directory, *args):
    # keelctl writes its log in the working directory.
    return run(
        [f"{PGBIN}/keelctl", *map(str, args)],
        env=ha_env(directory),
        stdin=subprocess.DEVNULL,
        cwd=directory,
    )


def ha_status(directory):
    return keelctl(directory, "status", "-f", os.path.join(directory, "ha.magic")).stdout


def wait_for(what, test, timeout=120, who="the HA cluster", log=None):
    step(f"wait until {who}: {what} (at most {timeout} s)")
    deadline = time.monotonic() + timeout
    while not test():
        if time.monotonic() > deadline:
            fail(f"{who}: {what} did not happen in {timeout} s", log)
        time.sleep(0.5)


def leader_writable(directory):
    proc = subprocess.run(
        [f"{PGBIN}/keelctl", "status", "-f", os.path.join(directory, "ha.magic")],
        capture_output=True,
        text=True,
        env=ha_env(directory),
        stdin=subprocess.DEVNULL,
        cwd=directory,
    )
    return proc.returncode == 0 and "LEADER_RW" in proc.stdout


def start_stopped(directory, prefix, node_ids, env=None):
    """Starts the nodes <prefix><id> of the demo directory that are not running."""
    for node_id in node_ids:
        data = os.path.join(directory, f"{prefix}{node_id}")
        if pg_ctl(data, "status").returncode != 0:
            start_server(data, os.path.join(directory, f"{prefix}{node_id}.log"), env)


def set_up_ha(directory, port):
    """keelctl init makes node 1 the leader, with the pooler in keel mode;
    keelctl add copies it to nodes 2 (by connection string) and 3 (by magic
    string)."""
    pgpass = os.path.join(directory, "ha.pgpass")
    fd = os.open(pgpass, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(f"*:*:*:keel_replication_user:{secrets.token_hex(16)}\n")
    magic = os.path.join(directory, "ha.magic")
    env = ha_env(directory)
    pg1, k1 = ha_ports(port, 1)
    make_interconnect_certs(directory)
    keelctl(
        directory,
        "init",
        "-h",
        ha_host(1),
        "-D",
        os.path.join(directory, "ha1"),
        "-I",
        1,
        "-N",
        2,
        "-M",
        1,
        "-p",
        pg1,
        "-P",
        k1,
        "-f",
        magic,
        "--enable-wendrel",
    )
    write_ha_node_conf(directory, port, 1)
    start_server(os.path.join(directory, "ha1"), os.path.join(directory, "ha1.log"), env)
    wait_for(
        "node 1 leads", lambda: leader_writable(directory), log=os.path.join(directory, "ha1.log")
    )
    for node_id in HA_NODES[1:]:
        data = os.path.join(directory, f"ha{node_id}")
        pg_port, keel_port = ha_ports(port, node_id)
        source = (
            ["-l", f"host={ha_host(1)} port={pg1} keel-port={k1}"]
            if node_id == 2
            else ["-f", magic]
        )
        keelctl(
            directory,
            "add",
            "-h",
            ha_host(node_id),
            "-D",
            data,
            "-I",
            node_id,
            "-p",
            pg_port,
            "-P",
            keel_port,
            *source,
        )
        write_ha_node_conf(directory, port, node_id)
        start_server(data, os.path.join(directory, f"ha{node_id}.log"), env)
    wait_for(
        "every node in the cluster view",
        lambda: ha_status(directory).count("FOLLOWER") == 2 and leader_writable(directory),
    )
    # Alone, node 1 had to write without followers.  Now the cluster is
    # changed from the leader: at least one follower confirms every commit,
    # and the leader steps down to read-only when it has no follower.
    for call in ("select keel.set_sync_standbys_count(1)", "select keel.set_minnodes(2)"):
        answer = ha_sql(directory, port, 1, call, dbname="keel_db").strip()
        if answer != "t":
            fail(f"{call} on node 1 answered {answer!r}", os.path.join(directory, "ha1.log"))


def write_ha_node_conf(directory, port, node_id):
    data = os.path.join(directory, f"ha{node_id}")
    write_ha_conf(data, node_id)
    write_ha_pooler_conf(data, port, node_id)


KEEL_HOST = re.compile(r"^\s*keel\.host\s*=\s*'?([^'\s#]*)", re.M)


def made_for_this_demo(directory):
    """An HA cluster of an older demo was made by hand (no magic file) or
    put every node on 127.0.0.1 (its poolers could not share a port)."""
    if not os.path.exists(os.path.join(directory, "ha.magic")):
        return False
    for node_id in HA_NODES:
        conf = os.path.join(directory, f"ha{node_id}", "postgresql.keel.conf")
        hosts = KEEL_HOST.findall(open(conf).read()) if os.path.exists(conf) else []
        if hosts[-1:] != [ha_host(node_id)]:
            return False
    return True


def start_ha(directory, port):
    if os.path.exists(os.path.join(directory, "ha1")) and not made_for_this_demo(directory):
        print("the HA cluster of an older demo is made again")
        for node_id in HA_NODES:
            data = os.path.join(directory, f"ha{node_id}")
            if pg_ctl(data, "status").returncode == 0:
                pg_ctl(data, "-w", "stop", "-m", "immediate")
            shutil.rmtree(data, ignore_errors=True)
    if not os.path.exists(os.path.join(directory, "ha1", "PG_VERSION")):
        step(
            f"make the HA cluster with keelctl: nodes on 127.0.0.1-3, server ports "
            f"{ha_ports(port, 1)[0]}-{ha_ports(port, 3)[0]}, keel ports "
            f"{ha_ports(port, 1)[1]}-{ha_ports(port, 3)[1]}"
        )
        set_up_ha(directory, port)
    make_interconnect_certs(directory)  # an older demo had none
    for node_id in HA_NODES:
        write_ha_node_conf(
            directory, port, node_id
        )  # the demo's own settings, as this demo has them
    start_stopped(directory, "ha", HA_NODES, ha_env(directory))
    magic = os.path.join(directory, "ha.magic")
    wait_for(
        "every node in the cluster view",
        lambda: ha_status(directory).count("FOLLOWER") == 2 and leader_writable(directory),
    )
    start_ha_poolers(directory, port)
    print("HA cluster (keel, made with keelctl):")
    for node_id in HA_NODES:
        pg_port, keel_port = ha_ports(port, node_id)
        print(
            f"  HA node {node_id}: {ha_host(node_id)} port {pg_port} (keel port {keel_port}), "
            f"data {os.path.join(directory, f'ha{node_id}')}"
        )
    print(ha_status(directory), end="")
    print("the cluster's status from any node:")
    print(
        f"  ./dev exec -- env PGPASSFILE={os.path.join(directory, 'ha.pgpass')} "
        f"keelctl status -f {magic}"
    )
    print("a node's SQL (as the server's OS user, over its socket):")
    print(
        f"  ./dev exec -- psql -h {os.path.join(directory, 'sockets')} -p {ha_ports(port, 2)[0]} "
        "-d keel_db -c 'select * from keel.status_v'"
    )
    client, p2f = ha_pooler_ports(port)
    print("HA poolers (wendrel in keel mode: they follow keel's leader, also after a failover):")
    print(
        f"  HA node N: 127.0.0.N port {client} (read-write: every statement runs on the leader), "
        f"port {p2f} (read-only: a follower), interconnect port {client + 1}"
    )
    print(
        f"  login role {HA_CLIENT_ROLE}, database {HA_CLIENT_DB}; its password is in "
        f"{clients_pgpass(directory)}"
    )
    print("write through HA node 2's pooler (the row lands on the leader):")
    print(
        f"  ./dev exec -- env PGPASSFILE={clients_pgpass(directory)} psql "
        f"'{ha_conninfo(port, 2)}' -c \"insert into notes (t) values ('through node 2') "
        "returning written_on, pg_is_in_recovery()\""
    )


# The role and database clients of the HA poolers use.  Its password is made
# at random once and kept in a password file of the demo for psql and the
# other libpq clients, one line per node address.
HA_CLIENT_ROLE = "demo_user"
HA_CLIENT_DB = "demo"


def clients_pgpass(directory):
    return os.path.join(directory, "clients.pgpass")


def client_password(directory):
    path = clients_pgpass(directory)
    present = open(path).read() if os.path.exists(path) else ""
    password = (
        present.strip().split("\n")[0].rsplit(":", 1)[1]
        if present.strip()
        else secrets.token_hex(16)
    )
    wanted = "".join(f"{ha_host(n)}:*:*:{HA_CLIENT_ROLE}:{password}\n" for n in HA_NODES)
    if present != wanted:
        fd = os.open(path + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(wanted)
        os.replace(path + ".new", path)
    return password


def scram_secret(password, iterations=4096):
    """The server's stored form of a SCRAM-SHA-256 password, made here so
    that the password itself never reaches the server (nor its log)."""
    salt = secrets.token_bytes(16)
    salted = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations)
    client_key = hmac.new(salted, b"Client Key", hashlib.sha256).digest()
    server_key = hmac.new(salted, b"Server Key", hashlib.sha256).digest()
    b64 = lambda b: base64.b64encode(b).decode()  # noqa: E731
    return (
        f"SCRAM-SHA-256${iterations}:{b64(salt)}"
        f"${b64(hashlib.sha256(client_key).digest())}:{b64(server_key)}"
    )


def psql_set(name, value):
    """A psql \\set line: a value kept off the command line, which every
    user of the machine can read."""
    quoted = value.replace("\\", "\\\\").replace("'", "''").replace("\n", "\\n")
    return f"\\set {name} '{quoted}'\n"


def ha_sql(directory, port, node_id, sql, dbname="postgres", variables=(), check=True):
    """sql on an HA node as the server's OS user over its socket."""
    args = [
        "psql",
        "-X",
        "-At",
        "-v",
        "ON_ERROR_STOP=1",
        "-h",
        socket_dir(os.path.join(directory, f"ha{node_id}")),
        "-p",
        str(ha_ports(port, node_id)[0]),
        "-d",
        dbname,
    ]
    sql = "".join(psql_set(name, value) for name, value in variables) + sql
    if check:
        return run(args, input=sql).stdout
    return subprocess.run(args, input=sql, capture_output=True, text=True)


def ha_leader(directory, port):
    """The id of the node keel runs read-write, as any running node sees it."""
    for node_id in HA_NODES:
        proc = ha_sql(
            directory,
            port,
            node_id,
            "select id from keel.status_v where state = 'LEADER_RW'",
            dbname="keel_db",
            check=False,
        )
        if proc.returncode == 0 and proc.stdout.strip().isdigit():
            return int(proc.stdout.strip())
    fail("no HA node reports a read-write leader", os.path.join(directory, "ha1.log"))


def start_ha_poolers(directory, port):
    """Makes the clients' role and database on the leader and waits until
    each node's pooler serves a client."""
    leader = ha_leader(directory, port)
    ha_sql(
        directory,
        port,
        leader,
        f"select 'create role {HA_CLIENT_ROLE} login' where not exists "
        f"(select from pg_roles where rolname = '{HA_CLIENT_ROLE}') \\gexec\n"
        f"alter role {HA_CLIENT_ROLE} password :'secret';\n"
        f"select 'create database {HA_CLIENT_DB} owner {HA_CLIENT_ROLE}' where not exists "
        f"(select from pg_database where datname = '{HA_CLIENT_DB}') \\gexec\n",
        variables=[("secret", scram_secret(client_password(directory)))],
    )
    ha_sql(
        directory,
        port,
        leader,
        "create table if not exists notes (id bigint generated always as identity primary key, "
        "written_on int not null default current_setting('port')::int, t text);\n"
        f"alter table notes owner to {HA_CLIENT_ROLE};\n",
        dbname=HA_CLIENT_DB,
    )
    wait_for_ha_poolers(directory, port, leader)


def ha_followers_streaming(directory, port, leader):
    """Every other node streams the leader's WAL.  A former leader that keel
    demoted shows FOLLOWER before keel has checked its WAL against the
    leader's: when they diverged, keel stops it again for pg_rewind, and its
    pooler goes down with it.  Keel lets it stream only once it follows."""
    names = ", ".join(f"'keel_node_{n}'" for n in HA_NODES if n != leader)
    streaming = ha_sql(
        directory,
        port,
        leader,
        "select count(*) from pg_stat_replication "
        f"where state = 'streaming' and application_name in ({names})",
        check=False,
    )
    return streaming.returncode == 0 and streaming.stdout.strip() == str(len(HA_NODES) - 1)


def wait_for_ha_poolers(directory, port, leader):
    """Waits until each node's pooler serves a client on the leader."""
    # A pooler takes keel's cluster a moment after its start: until then it
    # may refuse clients or still send them to a former leader.
    env = {**os.environ, "PGPASSFILE": clients_pgpass(directory)}
    for node_id in HA_NODES:
        wait_for(
            f"a psql client through it (port {ha_pooler_ports(port)[0]}) on the leader",
            lambda: answers(
                ha_conninfo(port, node_id),
                "select current_setting('port'), pg_is_in_recovery()",
                f"{ha_ports(port, leader)[0]}|f",
                env,
            ),
            who=f"the pooler of HA node {node_id} on {ha_host(node_id)}",
            log=os.path.join(directory, f"ha{node_id}.log"),
        )


# The sharded cluster: server ports 21..23 above the demo port; each node is
# a replication group reaching the others through postgres_fdw.
SHARD_NODES = (1, 2, 3)
# The routers read the catalog of the database quillet lives in.
SHARD_SETTINGS = {
    "quillet.weft_use_ip": "127.0.0.1",
    "quillet.weft_listen_ip": "127.0.0.1",
    "quillet.database": "demo",
    "max_prepared_transactions": "20",
}


def shard_port(port, node_id):
    return port + 20 + node_id


# Each node's transport listens on a port of its own: 40 above the demo port
# for node 1, 41..43 for the sharded nodes.
def weft_port(port, node_id):
    return port + 40 + node_id


def shard_sql(port, node_id, sql, dbname="demo"):
    return run(
        [
            "psql",
            "-X",
            "-At",
            "-v",
            "ON_ERROR_STOP=1",
            "-d",
            f"host=127.0.0.1 port={shard_port(port, node_id)} user=postgres dbname={dbname}",
            "-c",
            sql,
        ]
    ).stdout


def shard_cluster_uuid(directory):
    """The sharded cluster's identity, made once: routers take links only
    from nodes that show the same one."""
    path = os.path.join(directory, "shard-cluster.uuid")
    if not os.path.exists(path):
        # A secret: whoever reads it can pose as a node.
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(str(uuid.uuid4()))
    with open(path) as f:
        return f.read().strip()


def write_shard_conf(directory, port, node_id):
    write_demo_conf(
        os.path.join(directory, f"shard{node_id}"),
        shard_port(port, node_id),
        ["postgres_fdw", "quillet"],
        {
            **SHARD_SETTINGS,
            "quillet.rgid": str(node_id),
            "quillet.cluster_uuid": shard_cluster_uuid(directory),
            "quillet.weft_use_port": str(weft_port(port, node_id)),
        },
    )


def set_up_sharded(directory, port):
    step(
        f"make the sharded cluster: server ports {shard_port(port, 1)}-{shard_port(port, 3)}, "
        f"transport ports {weft_port(port, 1)}-{weft_port(port, 3)}"
    )
    for node_id in SHARD_NODES:
        data = os.path.join(directory, f"shard{node_id}")
        initdb(data)
        write_shard_conf(directory, port, node_id)
        start_server(data, os.path.join(directory, f"shard{node_id}.log"))
        shard_sql(port, node_id, "create database demo", dbname="postgres")
    for node_id in SHARD_NODES:
        script = [
            "create extension quillet cascade",
            f"insert into quillet.repgroups values ({node_id}, null)",
            "insert into quillet.users values ('postgres')",
        ]
        for other in SHARD_NODES:
            if other == node_id:
                continue
            script += [
                f"create server quillet_rg_{other} foreign data wrapper postgres_fdw "
                f"options (host '127.0.0.1', port '{shard_port(port, other)}', "
                f"dbname 'demo', weft_port '{weft_port(port, other)}')",
                f"create user mapping for postgres server quillet_rg_{other} "
                "options (user 'postgres')",
                f"insert into quillet.repgroups select {other}, oid "
                f"from pg_foreign_server where srvname = 'quillet_rg_{other}'",
            ]
        shard_sql(port, node_id, ";".join(script))
    shard_sql(
        port,
        1,
        "create table sample_sharded (id int primary key, name text) "
        "with (distributed_by = 'id', num_parts = 6)",
    )
    shard_sql(
        port,
        1,
        "insert into sample_sharded " "select g, 'row ' || g from generate_series(1, 1000) g",
    )
    shard_sql(
        port, 2, "create table sample_global (code text primary key, label text) " "with (global)"
    )
    shard_sql(port, 2, "insert into sample_global values ('eu', 'Europe'), ('us', 'Americas')")
    shard_sql(
        port,
        3,
        "select quillet.create_sequence('create sequence sample_ids', " "block_size => 100)",
    )


def wait_for_transport_links(directory, port, timeout=60):
    """A router learns the other groups' transport addresses from the catalog
    when a node it does not know yet links to it; until then a read of
    another group's partitions can fail.  Wait until every node reads all."""
    step(f"wait until every sharded node reads the other groups (at most {timeout} s)")
    deadline = time.monotonic() + timeout
    for node_id in SHARD_NODES:
        while True:
            proc = subprocess.run(
                [
                    "psql",
                    "-X",
                    "-At",
                    "-d",
                    f"host=127.0.0.1 port={shard_port(port, node_id)} " "user=postgres dbname=demo",
                    "-c",
                    "select count(*) from sample_sharded",
                ],
                capture_output=True,
                text=True,
            )
            if proc.returncode == 0:
                break
            if time.monotonic() > deadline:
                fail(
                    f"sharded node {node_id} cannot read the other groups:\n{proc.stderr}",
                    os.path.join(directory, f"shard{node_id}.log"),
                )
            time.sleep(0.5)


def start_sharded(directory, port):
    partial = os.path.join(directory, "shard-setup.partial")
    made = all(
        os.path.exists(os.path.join(directory, f"shard{n}", "PG_VERSION")) for n in SHARD_NODES
    )
    if os.path.exists(partial) or not made:
        # None made yet, or a set-up that failed part-way: made again whole.
        stop(directory, [f"shard{n}" for n in SHARD_NODES])
        for node_id in SHARD_NODES:
            shutil.rmtree(os.path.join(directory, f"shard{node_id}"), ignore_errors=True)
        open(partial, "w").close()
        set_up_sharded(directory, port)
        os.remove(partial)
    else:
        # A demo made before the nodes had an identity gets one here.
        for node_id in SHARD_NODES:
            write_shard_conf(directory, port, node_id)
    start_stopped(directory, "shard", SHARD_NODES)
    wait_for_transport_links(directory, port)
    print("sharded cluster (quillet; node N is replication group N, database demo):")
    for node_id in SHARD_NODES:
        print(
            f"  sharded node {node_id}: port {shard_port(port, node_id)}, "
            f"data {os.path.join(directory, f'shard{node_id}')}"
        )
    print(
        "  sample tables: sample_sharded (6 partitions over the groups), sample_global "
        "(a copy on every group); global sequence sample_ids"
    )
    print("try, on any node:")
    print(
        f"  ./dev exec -- psql 'host=127.0.0.1 port={shard_port(port, 2)} dbname=demo "
        "user=postgres' -c \"select p.rgid, count(*) from sample_sharded s join quillet.parts p "
        "on p.partrelid = s.tableoid group by 1\""
    )
    print("  and check that every group defines it alike (an error lists what differs):")
    print(
        f"  ./dev exec -- psql 'host=127.0.0.1 port={shard_port(port, 1)} dbname=demo "
        "user=postgres' -c \"select quillet.check_sharded_tables('sample_sharded', 'public')\""
    )


SERVERS = ["node1"] + [f"ha{i}" for i in HA_NODES] + [f"shard{i}" for i in SHARD_NODES]


def stop(directory, names=None):
    """Stops every server of the demo that runs (node 1 last)."""
    for name in reversed(names or SERVERS):
        data = os.path.join(directory, name)
        if (
            os.path.exists(os.path.join(data, "PG_VERSION"))
            and pg_ctl(data, "status").returncode == 0
        ):
            print(f"==> stop {name}", flush=True)
            pg_ctl(data, "-w", "stop", "-m", "fast")


CONF_PORT = re.compile(r"^\s*port\s*=\s*'?(\d+)", re.M)


def configured_port(data):
    path = os.path.join(data, "demo.conf")
    ports = CONF_PORT.findall(open(path).read()) if os.path.exists(path) else []
    return int(ports[-1]) if ports else None


def check_port(directory, port):
    """The demo's servers keep the ports they were made with (keel's nodes
    know each other by them): a demo made with another CORVANE_DEMO_PORT is
    refused rather than moved in part."""
    made = configured_port(os.path.join(directory, "node1"))
    if made is not None and made != port:
        fail(
            f"the demo in {shown(directory)} was made with CORVANE_DEMO_PORT={made}, not {port}: "
            f"start it with CORVANE_DEMO_PORT={made}, or make it afresh on the new ports with "
            f"./dev demo --stop, then remove {shown(directory)}, then ./dev demo"
        )


def status(directory):
    """Each server of the demo: its port and whether it runs."""
    if not os.path.exists(os.path.join(directory, "node1", "PG_VERSION")):
        print(f"no demo in {shown(directory)}")
        return
    base = configured_port(os.path.join(directory, "node1")) or 55432
    ports = {
        "node1": base,
        **{f"ha{i}": ha_ports(base, i)[0] for i in HA_NODES},
        **{f"shard{i}": shard_port(base, i) for i in SHARD_NODES},
    }
    for name in SERVERS:
        data = os.path.join(directory, name)
        if not os.path.exists(os.path.join(data, "PG_VERSION")):
            state = "not made"
        else:
            state = "running" if pg_ctl(data, "status").returncode == 0 else "stopped"
        print(f"{name:7} port {ports[name]:<6} {state:9} data {shown(data)}")
    print(
        f"poolers: node 1 on 127.0.0.1 ports {pooler_ports(base)[0]} and {pooler_ports(base)[1]}; "
        f"HA node N on 127.0.0.N ports {ha_pooler_ports(base)[0]} and {ha_pooler_ports(base)[1]}"
    )


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command", choices=["start", "stop", "status"])
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int)
    ap.add_argument("--host-dir", help="the demo's folder as seen from outside the root")
    args = ap.parse_args()
    HOST_DIR.update(inside=args.dir, outside=args.host_dir)
    if args.command == "stop":
        stop(args.dir)
        return
    if args.command == "status":
        status(args.dir)
        return
    if args.port is None:
        ap.error("start needs --port")
    check_port(args.dir, args.port)
    start(args.dir, args.port)
    start_ha(args.dir, args.port)
    start_sharded(args.dir, args.port)


if __name__ == "__main__":
    main()
