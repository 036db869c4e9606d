"""Starts or describes the local demo cluster (driven by ./dev demo).

For now the cluster is one node on loopback with the suite's extensions
created in database "demo".
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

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


def start(directory, port):
    data = os.path.join(directory, "node1")
    log = os.path.join(directory, "node1.log")
    if not os.path.exists(os.path.join(data, "PG_VERSION")):
        run([f"{PGBIN}/initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
             "--locale=C.UTF-8", "--no-instructions"])
    with open(os.path.join(data, "demo.conf"), "w") as f:
        f.write(f"listen_addresses = '127.0.0.1'\nport = {port}\n"
                f"unix_socket_directories = '{data}'\n"
                f"shared_preload_libraries = '{','.join(PRELOAD)}'\n")
        for name, value in SETTINGS.items():
            f.write(f"{name} = '{value}'\n")
    conf = os.path.join(data, "postgresql.conf")
    if "include_if_exists = 'demo.conf'" not in open(conf).read():
        with open(conf, "a") as f:
            f.write("\ninclude_if_exists = 'demo.conf'\n")
    proc = subprocess.run([f"{PGBIN}/pg_ctl", "-D", data, "-l", log, "-w", "start"],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(f"the server did not start; its log is {log}:\n")
        sys.stderr.write(open(log).read()[-3000:])
        sys.exit(1)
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command", choices=["start"])
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, required=True)
    args = ap.parse_args()
    start(args.dir, args.port)


if __name__ == "__main__":
    main()
