"""Servers whose clock a test moves: libfaketime (Debian's package) reads
the offset from a file at every clock call of the server's processes."""

import glob
import os
import time

import pytest

# Debian puts the library in the machine's multiarch folder.
LIBRARY = next(iter(sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1"))), None)


def start_with_movable_clock(server, seconds_ahead=0):
    """Starts `server` (created, not started) with its clock `seconds_ahead`
    of real time; returns move_to(seconds), which sets the clock that far
    ahead and returns once the server reads it."""
    if LIBRARY is None:
        pytest.skip("libfaketime is not installed (/usr/lib/*/faketime/libfaketime.so.1)")
    offset_file = os.path.join(server.base, "faketime.rc")
    with open(offset_file, "w") as f:
        f.write(f"+{seconds_ahead}s\n")
    server.start(
        env={
            "LD_PRELOAD": LIBRARY,
            "FAKETIME_TIMESTAMP_FILE": offset_file,
            "FAKETIME_NO_CACHE": "1",
            "FAKETIME_DONT_FAKE_MONOTONIC": "1",
        }
    )

    def move_to(seconds):
        with open(offset_file + ".new", "w") as f:
            f.write(f"+{seconds}s\n")
        os.replace(offset_file + ".new", offset_file)
        deadline = time.time() + 20
        while time.time() < deadline:
            ahead = (
                server.sql1("select extract(epoch from clock_timestamp())::float8") - time.time()
            )
            if abs(ahead - seconds) < 5:
                return
            time.sleep(0.05)
        raise AssertionError(f"server clock did not move {seconds}s ahead")

    return move_to
