"""Reading the call counts the preloaded crv_call_counts library keeps per
process (a file CRV_CALL_COUNTS_DIR/<pid>, laid out as its header line
says), and grouping them into the kinds the benchmark's table shows."""

import os
import struct

MAGIC = "crv-call-counts 1"
FILE_BYTES = 4096

# The table's kinds and the counted libc calls each one adds up.
KINDS = {
    "reads": [
        "read",
        "__read_chk",
        "recv",
        "__recv_chk",
        "recvfrom",
        "__recvfrom_chk",
        "recvmsg",
        "readv",
        "eventfd_read",
    ],
    "writes and sends": ["write", "send", "sendto", "sendmsg", "writev", "eventfd_write"],
    "epoll_wait": ["epoll_wait", "epoll_pwait"],
    "epoll_ctl": ["epoll_ctl"],
    "poll and select": ["poll", "__poll_chk", "ppoll", "__ppoll_chk", "select"],
    "accept and connect": ["accept", "accept4", "connect"],
    "sched_yield and futex": ["sched_yield", "syscall(futex)"],
    "other syscall()": ["syscall(other)"],
}


def library_path():
    """The built library (the build folder of ./dev build)."""
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.environ.get("CORVANE_BUILD", os.path.join(here, "..", "..", "build"))
    path = os.path.join(build, "bench", "wendrel_pgbench", "crv_call_counts.so")
    if not os.path.exists(path):
        raise RuntimeError(f"{path} is missing: build it with ./dev build")
    return path


def read_counts(directory, pid):
    """{call name: count} of process `pid`; a file read while the process
    counts is read again until two reads agree, so that no counter is taken
    half-written."""
    path = os.path.join(directory, str(pid))
    if not os.path.exists(path):
        raise RuntimeError(f"no call counts of process {pid} ({path}): is the library preloaded?")
    with open(path, "rb") as f:
        data = f.read(FILE_BYTES)
        for _ in range(10):
            f.seek(0)
            again = f.read(FILE_BYTES)
            if again == data:
                break
            data = again
    header = data.split(b"\0", 1)[0].decode()
    lines = header.split("\n")
    first = lines[0].split(" offset=")
    if first[0] != MAGIC or len(lines) < 2:
        raise RuntimeError(f"{path} is not a call counts file: {header[:80]!r}")
    fields = dict(item.split("=") for item in lines[0][len(MAGIC) :].split())
    offset, stride = int(fields["offset"]), int(fields["stride"])
    names = lines[1].split()
    return {
        name: struct.unpack_from("=Q", data, offset + i * stride)[0] for i, name in enumerate(names)
    }


def difference(after, before):
    return {name: after[name] - before.get(name, 0) for name in after}


def by_kind(counts):
    """{kind: count} with "all calls" first; every counted call falls in
    one kind."""
    grouped = {kind: sum(counts.get(name, 0) for name in names) for kind, names in KINDS.items()}
    return {"all calls": sum(counts.values()), **grouped}
