"""Stops the servers of a test process that ended without stopping them.

pg_ctl puts each postmaster in a session of its own, so when ctest kills a
test process that ran past its timeout (or the process dies any other way)
its servers live on.  The first server a process makes starts this reaper:
a process that is nobody's child in the test's tree (a kill of that tree
leaves it alone) and reads, on a pipe from the test process, the data
folders to watch ("+DIR") and to forget ("-DIR").  The pipe ends when the
test process does, however it ends; the reaper then stops, immediately,
every server still running in a folder it was not told to forget.

    python3 -m crvtest.reaper PGBIN   (the pipe is its standard input)
"""

import os
import subprocess
import sys

_pipe = None


def watch(datadir):
    """Has the reaper stop the server in `datadir` if this process ends first."""
    _send(f"+{datadir}")


def forget(datadir):
    _send(f"-{datadir}")


def _send(line):
    global _pipe
    if _pipe is None:
        _pipe = _start()
    _pipe.write(line + "\n")
    _pipe.flush()


def _start():
    from .server import PGBIN

    read_end, write_end = os.pipe()
    testing = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = {**os.environ, "PYTHONPATH": testing}
    # The reaper forks again and its first process returns at once, so that
    # the reaper is reparented away from the test process.
    subprocess.run(
        [sys.executable, "-m", "crvtest.reaper", PGBIN],
        stdin=read_end,
        env=env,
        check=True,
        start_new_session=True,
    )
    os.close(read_end)
    # The write end is not inheritable (as every descriptor Python opens), so
    # no server the test starts keeps the pipe open past the test's end.
    return os.fdopen(write_end, "w")


def _stop(pgbin, datadir):
    if not os.path.exists(os.path.join(datadir, "postmaster.pid")):
        return
    subprocess.run(
        [f"{pgbin}/pg_ctl", "-D", datadir, "-m", "immediate", "-w", "-t", "60", "stop"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )


def _main(pgbin):
    if os.fork() != 0:
        os._exit(0)
    # Nothing but the pipe: a terminal or ctest's output pipe held open here
    # would keep ctest waiting for the reaper.
    devnull = os.open(os.devnull, os.O_RDWR)
    os.dup2(devnull, 1)
    os.dup2(devnull, 2)
    watched = []
    for line in sys.stdin:
        datadir = line[1:].rstrip("\n")
        if line.startswith("+") and datadir not in watched:
            watched.append(datadir)
        elif line.startswith("-") and datadir in watched:
            watched.remove(datadir)
    for datadir in watched:
        _stop(pgbin, datadir)


if __name__ == "__main__":
    _main(sys.argv[1])
