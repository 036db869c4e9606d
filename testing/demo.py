"""Starts or stops the local demo (driven by ./dev demo).

Node 1: one server on loopback with the suite's extensions created in
database "demo".  HA: three more servers on loopback that keel runs as one
cluster (a leader and two followers with synchronous replication).
Sharded: three more servers that quillet joins as replication groups 1..3,
with a sample sharded table, a sample global table and a global sequence.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from crvtest.keel_files import block, conf_block  # noqa: E402

PGBIN = "/usr/lib/postgresql/17/bin"

# Libraries the server must preload, and extensions created in the demo database.
PRELOAD = ["postgres_fdw", "quillet", "crv_application_info", "ramtab", "crv_usage", "pg_crvaudit",
           "crv_rp", "crv_queue"]
EXTENSIONS = ["dayspan", "array_elemtype", "crv_application_info", "ramtab", "crv_autopart", "crv_usage",
              "pg_crvaudit", "quillet", "crv_rp", "crv_queue", "crv_gbtree", "crv_sfile", "crv_bfile"]
# Settings of the demo node.  The host name's default may resolve to a
# non-loopback address; the demo stays on loopback.
SETTINGS = {"quillet.rgid": "1", "quillet.weft_use_ip": "127.0.0.1",
            "quillet.weft_listen_ip": "127.0.0.1"}


def run(args, **kw):
    proc = subprocess.run(args, capture_output=True, text=True, **kw)
    if proc.returncode != 0:
        sys.stderr.write(f"{' '.join(args)} failed:\n{proc.stdout}{proc.stderr}")
        sys.exit(1)
    return proc


def initdb(data):
    run([f"{PGBIN}/initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
         "--locale=C.UTF-8", "--no-instructions"])


def write_demo_conf(data, port, preload, settings):
    """The node's own settings, in demo.conf included by postgresql.conf."""
    with open(os.path.join(data, "demo.conf"), "w") as f:
        f.write(f"listen_addresses = '127.0.0.1'\nport = {port}\n"
                f"unix_socket_directories = '{data}'\n"
                f"shared_preload_libraries = '{','.join(preload)}'\n")
        for name, value in settings.items():
            f.write(f"{name} = '{value}'\n")
    conf = os.path.join(data, "postgresql.conf")
    if "include_if_exists = 'demo.conf'" not in open(conf).read():
        with open(conf, "a") as f:
            f.write("\ninclude_if_exists = 'demo.conf'\n")


def start(directory, port):
    data = os.path.join(directory, "node1")
    log = os.path.join(directory, "node1.log")
    if not os.path.exists(os.path.join(data, "PG_VERSION")):
        initdb(data)
    write_demo_conf(data, port, PRELOAD, SETTINGS)
    start_server(data, log)
    conn = f"host=127.0.0.1 port={port} user=postgres"
    exists = run(["psql", "-X", "-At", "-d", f"{conn} dbname=postgres", "-c",
                  "select 1 from pg_database where datname = 'demo'"]).stdout.strip()
    if not exists:
        run(["psql", "-X", "-d", f"{conn} dbname=postgres", "-c", "create database demo"])
    for ext in EXTENSIONS:
        run(["psql", "-X", "-v", "ON_ERROR_STOP=1", "-d", f"{conn} dbname=demo", "-c",
             f"create extension if not exists {ext} cascade"])
    # ramtab: a sample in-memory table.  Its rows live in shared memory: a
    # restart empties it and this fills it again.
    run(["psql", "-X", "-v", "ON_ERROR_STOP=1", "-d", f"{conn} dbname=demo", "-c",
         "create foreign table if not exists ramtab_sample (id int not null, name text) "
         "server ramtab;"
         "insert into ramtab_sample select g, 'row ' || g from generate_series(1, 100) g "
         "where not exists (select 1 from ramtab_sample)"])
    print(f"demo node 1: data {data}, log {log}")
    print("connect with:")
    print(f"  ./dev exec -- psql 'host=127.0.0.1 port={port} dbname=demo user=postgres'")


# The HA cluster: server ports follow the demo port, keel's control ports
# ten above them.  Heartbeats every 500 ms, a node is lost after three.
HA_NODES = (1, 2, 3)
HA_SETTINGS = {"keel.heartbeat_send_period": "500", "keel.heartbeat_max_lost": "3",
               "keel.nquorum": "2", "keel.minnodes": "2", "keel.autorewind": "on",
               "wal_log_hints": "on", "max_connections": "100"}
HA_SSN = "ANY 1 (keel_node_1,keel_node_2,keel_node_3)"


def ha_ports(port, node_id):
    return port + node_id, port + 10 + node_id


def pg_ctl(data, *args):
    return subprocess.run([f"{PGBIN}/pg_ctl", "-D", data, *args], capture_output=True, text=True)


def start_server(data, log):
    proc = pg_ctl(data, "-l", log, "-w", "start")
    if proc.returncode != 0:
        sys.stderr.write(f"the server did not start; its log is {log}:\n")
        sys.stderr.write(open(log).read()[-3000:])
        sys.exit(1)




def start_stopped(directory, prefix, node_ids):
    """Starts the nodes <prefix><id> of the demo directory that are not running."""
    for node_id in node_ids:
        data = os.path.join(directory, f"{prefix}{node_id}")
        if pg_ctl(data, "status").returncode != 0:
            start_server(data, os.path.join(directory, f"{prefix}{node_id}.log"))


def set_up_ha(directory, port):
    """One primary with keel's role, database and extension, copied twice by
    pg_basebackup; then every copy becomes a keel node."""
    first = os.path.join(directory, "ha1")
    first_port = ha_ports(port, 1)[0]
    initdb(first)
    write_demo_conf(first, first_port, ["keel"], HA_SETTINGS)
    start_server(first, os.path.join(directory, "ha1.log"))
    conn = f"host=127.0.0.1 port={first_port} user=postgres"
    for db, sql in (("postgres", "create extension keel"),
                    ("postgres", "create role keel_replication_user replication login"),
                    ("postgres", "create database keel_db"),
                    # pg_rewind reads a leader's files through keel_db.
                    ("keel_db", "grant execute on function pg_catalog.pg_ls_dir(text, boolean, "
                     "boolean), pg_catalog.pg_stat_file(text, boolean), "
                     "pg_catalog.pg_read_binary_file(text), pg_catalog.pg_read_binary_file("
                     "text, bigint, bigint, boolean) to keel_replication_user")):
        run(["psql", "-X", "-v", "ON_ERROR_STOP=1", "-d", f"{conn} dbname={db}", "-c", sql])
    for node_id in HA_NODES[1:]:
        # The copy's slot on the first node keeps the WAL it needs next.
        run([f"{PGBIN}/pg_basebackup", "-D", os.path.join(directory, f"ha{node_id}"),
             "-d", conn, "--checkpoint=fast", "--wal-method=stream", "--create-slot",
             f"--slot=keel_node_{node_id}"])
    pg_ctl(first, "-w", "stop", "-m", "fast")
    listing = [(i, "127.0.0.1", ha_ports(port, i)[1], ha_ports(port, i)[0]) for i in HA_NODES]
    for node_id in HA_NODES:
        data = os.path.join(directory, f"ha{node_id}")
        pg_port, keel_port = ha_ports(port, node_id)
        write_demo_conf(data, pg_port, ["keel"],
                        {**HA_SETTINGS, "keel.id": str(node_id), "keel.host": "127.0.0.1",
                         "keel.port": str(keel_port)})
        os.makedirs(os.path.join(data, "pg_keel"), exist_ok=True)
        with open(os.path.join(data, "pg_keel", "keel.conf"), "wb") as f:
            f.write(conf_block(listing, sync_standby_names=HA_SSN))
        if node_id == 1:
            open(os.path.join(data, "init.signal"), "w").close()
        else:
            with open(os.path.join(data, "pg_keel", "keel.state"), "wb") as f:
                f.write(block(f"node_id={node_id}\nterm=0\nleader_id=1\nrewind_state=0\n"))


def start_ha(directory, port):
    if not os.path.exists(os.path.join(directory, "ha1", "PG_VERSION")):
        set_up_ha(directory, port)
    start_stopped(directory, "ha", HA_NODES)
    print("HA cluster (keel; node 1 leads first, the others follow):")
    for node_id in HA_NODES:
        pg_port, keel_port = ha_ports(port, node_id)
        print(f"  HA node {node_id}: port {pg_port} (keel port {keel_port}), "
              f"data {os.path.join(directory, f'ha{node_id}')}")
    print("see the cluster from any node with:")
    print(f"  ./dev exec -- psql 'host=127.0.0.1 port={ha_ports(port, 2)[0]} user=postgres' "
          "-c 'select * from keel.nc_status()'")


# The sharded cluster: server ports 21..23 above the demo port; each node is
# a replication group reaching the others through postgres_fdw.
SHARD_NODES = (1, 2, 3)
SHARD_SETTINGS = {"quillet.weft_use_ip": "127.0.0.1", "quillet.weft_listen_ip": "127.0.0.1",
                  "max_prepared_transactions": "20"}


def shard_port(port, node_id):
    return port + 20 + node_id


def shard_sql(port, node_id, sql, dbname="demo"):
    return run(["psql", "-X", "-At", "-v", "ON_ERROR_STOP=1", "-d",
                f"host=127.0.0.1 port={shard_port(port, node_id)} user=postgres dbname={dbname}",
                "-c", sql]).stdout


def set_up_sharded(directory, port):
    for node_id in SHARD_NODES:
        data = os.path.join(directory, f"shard{node_id}")
        initdb(data)
        write_demo_conf(data, shard_port(port, node_id), ["postgres_fdw", "quillet"],
                        {**SHARD_SETTINGS, "quillet.rgid": str(node_id)})
        start_server(data, os.path.join(directory, f"shard{node_id}.log"))
        shard_sql(port, node_id, "create database demo", dbname="postgres")
    for node_id in SHARD_NODES:
        script = ["create extension quillet cascade",
                  f"insert into quillet.repgroups values ({node_id}, null)",
                  "insert into quillet.users values ('postgres')"]
        for other in SHARD_NODES:
            if other == node_id:
                continue
            script += [f"create server quillet_rg_{other} foreign data wrapper postgres_fdw "
                       f"options (host '127.0.0.1', port '{shard_port(port, other)}', "
                       "dbname 'demo')",
                       f"create user mapping for postgres server quillet_rg_{other} "
                       "options (user 'postgres')",
                       f"insert into quillet.repgroups select {other}, oid "
                       f"from pg_foreign_server where srvname = 'quillet_rg_{other}'"]
        shard_sql(port, node_id, ";".join(script))
    shard_sql(port, 1, "create table sample_sharded (id int primary key, name text) "
                       "with (distributed_by = 'id', num_parts = 6)")
    shard_sql(port, 1, "insert into sample_sharded "
                       "select g, 'row ' || g from generate_series(1, 1000) g")
    shard_sql(port, 2, "create table sample_global (code text primary key, label text) "
                       "with (global)")
    shard_sql(port, 2, "insert into sample_global values ('eu', 'Europe'), ('us', 'Americas')")
    shard_sql(port, 3, "select quillet.create_sequence('create sequence sample_ids', "
                       "block_size => 100)")


def start_sharded(directory, port):
    if not os.path.exists(os.path.join(directory, "shard1", "PG_VERSION")):
        set_up_sharded(directory, port)
    start_stopped(directory, "shard", SHARD_NODES)
    print("sharded cluster (quillet; node N is replication group N, database demo):")
    for node_id in SHARD_NODES:
        print(f"  sharded node {node_id}: port {shard_port(port, node_id)}, "
              f"data {os.path.join(directory, f'shard{node_id}')}")
    print("  sample tables: sample_sharded (6 partitions over the groups), sample_global "
          "(a copy on every group); global sequence sample_ids")
    print("try, on any node:")
    print(f"  ./dev exec -- psql 'host=127.0.0.1 port={shard_port(port, 2)} dbname=demo "
          "user=postgres' -c \"select p.rgid, count(*) from sample_sharded s join quillet.parts p "
          "on p.partrelid = s.tableoid group by 1\"")


def stop(directory):
    for name in [f"shard{i}" for i in SHARD_NODES] + [f"ha{i}" for i in HA_NODES]:
        data = os.path.join(directory, name)
        if os.path.exists(os.path.join(data, "PG_VERSION")) and \
                pg_ctl(data, "status").returncode == 0:
            pg_ctl(data, "-w", "stop", "-m", "fast")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command", choices=["start", "stop"])
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int)
    args = ap.parse_args()
    if args.command == "stop":
        stop(args.dir)
        return
    if args.port is None:
        ap.error("start needs --port")
    start(args.dir, args.port)
    start_ha(args.dir, args.port)
    start_sharded(args.dir, args.port)


if __name__ == "__main__":
    main()
