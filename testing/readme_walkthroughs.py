"""The README's walk-throughs: the indented command blocks right after a line
`<!-- walkthrough: NAME -->`, as commands a test runs inside the root against
a demo made in another folder and on other ports than the README's."""

import os
import re
import subprocess

README = os.path.join(
    os.environ.get("CORVANE_SRC_DIR", os.path.join(os.path.dirname(__file__), "..")), "README.md"
)
MARKER = re.compile(r"^<!-- walkthrough: ([\w-]+) -->$")
DEMO_DIR = "/var/lib/corvane-demo"
DEMO_PORT = 55432
# Every port of the demo lies within 70 above its base port.
DEMO_PORTS = re.compile(r"\b55(4[3-9]\d|50\d)\b")
EXEC = "./dev exec -- "


def commands(name, path=README):
    """The block's commands as written, without `./dev exec -- ` (the tests
    already run inside the root), comments, and with continued lines joined."""
    lines = open(path).read().splitlines()
    start = next(
        (
            i
            for i, line in enumerate(lines)
            if MARKER.match(line) and MARKER.match(line).group(1) == name
        ),
        None,
    )
    assert start is not None, f"the README has no walk-through {name}"
    found, current = [], ""
    for line in lines[start + 1 :]:
        if not line.strip():
            if found or current:
                break
            continue
        if not line.startswith("    "):
            break
        text = line.strip()
        if text.startswith("#"):
            continue
        current += text
        if current.endswith("\\"):
            current = current[:-1]
            continue
        assert current.startswith(
            EXEC
        ), f"walk-through {name}: {current!r} is not a ./dev exec line"
        found.append(current[len(EXEC) :])
        current = ""
    assert found, f"walk-through {name} has no commands"
    return found


def localised(command, directory, port, leader=1):
    """The command for a demo in directory on base port port; the README's
    leader, HA node 1, becomes leader."""
    command = re.sub(rf"{DEMO_DIR}/ha1\b", f"{DEMO_DIR}/ha{leader}", command)
    command = command.replace(DEMO_DIR, directory)
    return DEMO_PORTS.sub(lambda m: str(port + int(m.group(0)) - DEMO_PORT), command)


def run(command, directory, port, leader=1, timeout=120):
    return subprocess.run(
        ["bash", "-c", localised(command, directory, port, leader)],
        capture_output=True,
        text=True,
        timeout=timeout,
        stdin=subprocess.DEVNULL,
    )


def names(path=README):
    return [
        MARKER.match(line).group(1) for line in open(path).read().splitlines() if MARKER.match(line)
    ]
