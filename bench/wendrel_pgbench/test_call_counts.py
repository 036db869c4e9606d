"""The call-counting library of `run --syscalls`: a probe program whose
calls are known runs with it preloaded; its counts (through the reader the
benchmark uses), a forked child's own counts, and the probe's own checks of
every forwarded call's result."""

import os
import re
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from call_counts import KINDS, by_kind, library_path, read_counts  # noqa: E402

PROBE = os.path.join(
    os.environ.get("CORVANE_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build")),
    "bench",
    "wendrel_pgbench",
    "call_counts_probe",
)

# What call_counts_probe.cpp makes in its own process (the forked child
# only reads /dev/zero five times).
PARENT = {
    "read": 4,
    "__read_chk": 1,
    "recv": 2,
    "__recv_chk": 1,
    "recvfrom": 1,
    "__recvfrom_chk": 1,
    "recvmsg": 1,
    "readv": 1,
    "eventfd_read": 1,
    "write": 4 + 4 * 25000,
    "send": 4,
    "sendto": 1,
    "sendmsg": 1,
    "writev": 1,
    "eventfd_write": 2,
    "epoll_wait": 1,
    "epoll_pwait": 1,
    "epoll_ctl": 1,
    "poll": 1,
    "__poll_chk": 1,
    "ppoll": 1,
    "__ppoll_chk": 1,
    "select": 1,
    "accept": 1,
    "accept4": 1,
    "connect": 2,
    "sched_yield": 3,
    "syscall(futex)": 1,
    "syscall(other)": 1,
}


def run_probe(env, cwd):
    proc = subprocess.run(
        [PROBE],
        cwd=cwd,
        env={**os.environ, "LD_PRELOAD": library_path(), **env},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    found = re.fullmatch(r"parent=(\d+) child=(\d+)\n", proc.stdout)
    assert found, proc.stdout
    return int(found.group(1)), int(found.group(2))


def test_each_call_counted_once_in_its_own_process(tmp_path):
    parent, child = run_probe({"CRV_CALL_COUNTS_DIR": str(tmp_path)}, tmp_path)
    assert sorted(os.listdir(tmp_path)) == sorted([str(parent), str(child)])
    counts = read_counts(tmp_path, parent)
    assert counts == PARENT
    child_counts = read_counts(tmp_path, child)
    assert {k: v for k, v in child_counts.items() if v} == {"read": 5}
    # Every counted call falls in one of the table's kinds.
    kinds = by_kind(counts)
    assert sum(v for k, v in kinds.items() if k != "all calls") == kinds["all calls"]
    assert sorted(name for names in KINDS.values() for name in names) == sorted(PARENT)


@pytest.mark.parametrize(
    "directory",
    [None, "", "missing/folder"],
    ids=["no folder given", "empty folder name", "folder missing"],
)
def test_calls_forwarded_when_nothing_is_counted(tmp_path, directory):
    """The probe's own checks of every call's result pass, and no file is made."""
    env = {}
    if directory is not None:
        env["CRV_CALL_COUNTS_DIR"] = str(tmp_path / directory) if directory else ""
    run_probe(env, tmp_path)
    assert os.listdir(tmp_path) == []
