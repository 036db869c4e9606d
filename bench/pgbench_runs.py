"""pgbench runs shared by the benchmarks: one timed run's tps and p99
latency, and whether a pooler's port answers yet."""

import glob
import os
import re
import subprocess

from crvtest.server import PGBIN

WORKLOADS = {"select-only": ["-S"], "tpcb-like": []}


def pgbench_run(port, extra, clients, seconds, logdir):
    """tps, p99 latency (ms) and the transactions pgbench counted as done of
    one timed pgbench run.  pgbench's clock
    runs while it connects, and many direct connections on a busy machine
    can use up the whole run: such a run is made again with twice the time,
    twice at most."""
    for attempt in range(3):
        try:
            return pgbench_once(port, extra, clients, seconds * 2**attempt, logdir)
        except NothingEnded:
            if attempt == 2:
                raise


class NothingEnded(RuntimeError):
    pass


def pgbench_once(port, extra, clients, seconds, logdir):
    for old in glob.glob(os.path.join(logdir, "tx*")):
        os.remove(old)
    args = [
        f"{PGBIN}/pgbench",
        "-h",
        "127.0.0.1",
        "-p",
        str(port),
        "-U",
        "postgres",
        *extra,
        "-c",
        str(clients),
        "-j",
        str(min(clients, 8)),
        "-T",
        str(seconds),
        "-n",
        "-l",
        "--log-prefix",
        os.path.join(logdir, "tx"),
        "postgres",
    ]
    # pgbench ends by itself after -T; the timeout is the last guard.
    proc = subprocess.run(args, capture_output=True, text=True, timeout=seconds + 300)
    if proc.returncode != 0:
        raise RuntimeError(f"pgbench {' '.join(args)} failed:\n{proc.stdout}{proc.stderr}")
    failed = re.search(r"number of failed transactions: (\d+)", proc.stdout)
    if failed and int(failed.group(1)) != 0:
        raise RuntimeError(f"pgbench reported failed transactions:\n{proc.stdout}{proc.stderr}")
    tps = re.search(r"tps = ([0-9.]+) \(without initial connection time\)", proc.stdout)
    if re.search(r"number of transactions actually processed: 0\b", proc.stdout):
        raise NothingEnded(f"no transaction ended within {seconds} s:\n{proc.stdout}")
    processed = re.search(r"number of transactions actually processed: (\d+)", proc.stdout)
    if not tps or not processed:
        raise RuntimeError(f"no tps or transaction count in pgbench's output:\n{proc.stdout}")
    return float(tps.group(1)), p99_ms(logdir), int(processed.group(1))


def p99_ms(logdir):
    """The 99th percentile of the logged latencies (third field, microseconds)."""
    latencies = []
    for name in glob.glob(os.path.join(logdir, "tx*")):
        with open(name) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 3 and fields[2].isdigit():
                    latencies.append(int(fields[2]))
    if not latencies:
        raise RuntimeError("pgbench logged no transactions")
    latencies.sort()
    return latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] / 1000.0


def pooler_answers(port):
    proc = subprocess.run(
        [
            f"{PGBIN}/psql",
            "-X",
            "-At",
            "-c",
            "select 1",
            "-d",
            f"host=127.0.0.1 port={port} dbname=postgres user=postgres " "connect_timeout=10",
        ],
        capture_output=True,
        text=True,
        timeout=60,
    )
    return proc.returncode == 0 and proc.stdout.strip() == "1"
