"""The README's examples, run as written against a server set up as the demo
sets up its node 1 (same preloads, settings, extensions and samples).

An example is a fenced block right after a line `<!-- example: NAME -->`: an
`sql` block runs in a psql session of its own in database "demo", a `python`
block in python3 with the demo's port replaced by the test server's.  They
run in README order and must finish without an error.  Where the README
shows what an example prints (a ```text block right after a line
`<!-- output: NAME -->`), every line shown must be printed, in that order
(lines between them may be left out of the README)."""

import os
import re
import subprocess

import pytest

import demo
from crvtest.ports import reserve_port

README = os.path.join(
    os.environ.get("CORVANE_SRC_DIR", os.path.join(os.path.dirname(__file__), "..")), "README.md"
)
MARKER = re.compile(r"^<!-- example: ([\w-]+) -->$")
OUTPUT_MARKER = re.compile(r"^<!-- output: ([\w-]+) -->$")
FENCE = re.compile(r"^```(sql|python)$")
DEMO_PORT = "port=55432"


def fenced_blocks(marker, fence, path=README):
    """[(name, language, text)] of the blocks right after the marker lines, in
    file order."""
    lines = open(path).read().splitlines()
    found = []
    for i, line in enumerate(lines):
        m = marker.match(line)
        if not m:
            continue
        opening = fence.match(lines[i + 1]) if i + 1 < len(lines) else None
        if not opening:
            raise AssertionError(
                f"README line {i + 1}: the marker is not followed by "
                f"a block of the form {fence.pattern}"
            )
        end = next((j for j in range(i + 2, len(lines)) if lines[j].startswith("```")), None)
        if end is None:
            raise AssertionError(f"README line {i + 2}: the fenced block is not closed")
        found.append((m.group(1), opening.group(1), "\n".join(lines[i + 2 : end]) + "\n"))
    return found


def examples(path=README):
    return fenced_blocks(MARKER, FENCE, path)


EXAMPLES = examples()
SHOWN = {name: text for name, _, text in fenced_blocks(OUTPUT_MARKER, re.compile(r"^```(text)$"))}


def missing_lines(shown, printed):
    """The first line the README shows that is not printed after the lines
    before it (None when every one is)."""
    printed = [line.rstrip() for line in printed.splitlines()]
    at = 0
    for line in shown.splitlines():
        line = line.rstrip()
        if not line:
            continue
        try:
            at = printed.index(line, at) + 1
        except ValueError:
            return line
    return None


def test_names_are_unique_and_blocks_are_found():
    names = [name for name, _, _ in EXAMPLES]
    assert names, "no marked examples in the README"
    assert len(names) == len(set(names)), names
    # A marker whose line was edited out of shape would silently drop its example.
    loose = [
        line
        for line in open(README)
        if (line.startswith("<!-- example") and not MARKER.match(line.rstrip("\n")))
        or (line.startswith("<!-- output") and not OUTPUT_MARKER.match(line.rstrip("\n")))
    ]
    assert loose == []
    # Every shown output belongs to an example.
    assert set(SHOWN) <= set(names), set(SHOWN) - set(names)


def test_shown_output_is_compared_line_by_line_in_order():
    printed = "a\n b \nc\nd\n"
    assert missing_lines(" b\nd\n", printed) is None
    assert missing_lines("d\n b\n", printed) == " b"
    assert missing_lines("e\n", printed) == "e"


@pytest.fixture(scope="module")
def node(pg_module_factory):
    # The pooler's client ports stay reserved while the server runs.
    client, p2f = reserve_port(), reserve_port()
    server = pg_module_factory.create(
        preload=demo.PRELOAD,
        conf={**demo.SETTINGS, **demo.pooler_settings_at(client.port, p2f.port)},
    )
    demo.set_up_database(
        f"host={server.host} port={server.port} user=postgres", os.path.join(server.base, "files")
    )
    yield server
    client.release()
    p2f.release()


@pytest.mark.parametrize("name,language,text", EXAMPLES, ids=[e[0] for e in EXAMPLES])
def test_example_runs(node, name, language, text):
    if language == "sql":
        args = ["psql", "-X", "-v", "ON_ERROR_STOP=1", "-d", node.conninfo(dbname="demo")]
    else:
        assert DEMO_PORT in text, f"example {name} does not connect to the demo node"
        text = text.replace(DEMO_PORT, f"port={node.port}")
        args = ["python3", "-"]
    proc = subprocess.run(
        args, input=text, capture_output=True, text=True, errors="replace", timeout=300
    )
    assert proc.returncode == 0, f"example {name}:\n{proc.stdout}{proc.stderr}"
    assert "ERROR" not in proc.stderr, proc.stderr
    if name in SHOWN:
        missing = missing_lines(SHOWN[name], proc.stdout)
        assert missing is None, (
            f"example {name}: the README shows {missing!r}, which it does not "
            f"print:\n{proc.stdout}"
        )


def test_quillet_hint_names_the_session_setting(node):
    """ALTER SYSTEM on a group member is refused with a hint a user here can follow."""
    proc = subprocess.run(
        [
            "psql",
            "-X",
            "-d",
            node.conninfo(dbname="demo"),
            "-c",
            "alter system set work_mem = '1MB'",
        ],
        capture_output=True,
        text=True,
    )
    assert proc.returncode != 0
    assert 'HINT:  Set "quillet.sync_schema" to "off" in this session' in proc.stderr, proc.stderr
