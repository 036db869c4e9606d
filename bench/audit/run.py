#!/usr/bin/env python3
"""Audit overhead: pgbench select-only and TPC-B-like against one server
without auditing, with pg_crvaudit auditing every event class into its CSV
files, and with pgAudit logging the same classes into the server log.

Runs inside the development root (./dev exec -- python3 bench/audit/run.py,
or through ./dev bench).  Every configuration runs in this one process, on
servers it starts itself, so the baseline is measured alongside.

Options: --seconds N (per run, default 20), --clients N (default 8),
--scale N (pgbench scale, default 10), --rounds N (runs per cell, the
median counts; default 3).
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing"))

from crvtest import ServerFactory  # noqa: E402
from crvtest.server import PGBIN  # noqa: E402

CONFIGS = {
    "none": dict(preload=[], conf={}),
    "pg_crvaudit": dict(preload=["pg_crvaudit"], conf={}),
    "pgaudit": dict(preload=["pgaudit"], conf={"pgaudit.log": "all",
                                               "pgaudit.log_catalog": "off"}),
}
WORKLOADS = {"select-only": ["-S"], "tpcb-like": []}


def pgbench(server, args):
    out = subprocess.run([f"{PGBIN}/pgbench", "-h", server.host, "-p", str(server.port),
                          "-U", "postgres", *args, "postgres"],
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"tps = ([0-9.]+) \(without initial connection time\)", out)
    return float(m.group(1)) if m else None


def prepare(factory, name, scale):
    cfg = CONFIGS[name]
    conf = {"shared_buffers": "256MB", "max_connections": 60, "synchronous_commit": "off",
            **cfg["conf"]}
    server = factory.create(name=name, preload=cfg["preload"], conf=conf)
    if name == "pg_crvaudit":
        server.sql("create extension pg_crvaudit")
        # Every event class is audited.
        server.sql("select pg_crvaudit_set_rule('', 'ALL')")
    if name == "pgaudit":
        server.sql("create extension pgaudit")
    pgbench(server, ["-i", "-q", "-s", str(scale)])
    return server


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--scale", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()

    tps = {}
    with ServerFactory() as factory:
        servers = {name: prepare(factory, name, a.scale) for name in CONFIGS}
        # Rounds interleave the configurations, so load from elsewhere on
        # the machine falls on all of them alike.
        for workload, extra in WORKLOADS.items():
            for _ in range(a.rounds):
                for name, server in servers.items():
                    t = pgbench(server, [*extra, "-c", str(a.clients), "-j", str(min(a.clients, 4)),
                                         "-T", str(a.seconds), "-n"])
                    tps.setdefault((workload, name), []).append(t)
        sizes = {}
        for name, server in servers.items():
            audit_dir = os.path.join(server.datadir, "pg_crvaudit")
            files = os.listdir(audit_dir) if os.path.isdir(audit_dir) else []
            sizes[name] = sum(os.path.getsize(os.path.join(audit_dir, f)) for f in files)
            sizes[name + " server log"] = os.path.getsize(server.logfile)

    print(f"pgbench: {a.clients} clients, scale {a.scale}, {a.seconds} s per run, "
          f"median of {a.rounds} runs")
    print(f"{'workload':<12} {'auditing':<12} {'tps':>10} {'vs none':>8}")
    for workload in WORKLOADS:
        base = statistics.median(tps[(workload, "none")])
        for name in CONFIGS:
            t = statistics.median(tps[(workload, name)])
            print(f"{workload:<12} {name:<12} {t:>10.0f} {t / base:>8.3f}")
    print("output written: " + ", ".join(f"{k} {v / 1e6:.0f} MB" for k, v in sizes.items()))


if __name__ == "__main__":
    main()
