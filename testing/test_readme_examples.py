"""The README's examples, run as written against a server set up as the demo
sets up its node 1 (same preloads, settings, extensions and samples).

An example is a fenced block right after a line `<!-- example: NAME -->`: an
`sql` block runs in a psql session of its own in database "demo", a `python`
block in python3 with the demo's port replaced by the test server's.  They
run in README order and must finish without an error."""
import os
import re
import subprocess

import pytest

import demo
from crvtest.ports import reserve_port

README = os.path.join(os.environ.get("CORVANE_SRC_DIR", os.path.join(os.path.dirname(__file__), "..")),
                      "README.md")
MARKER = re.compile(r"^<!-- example: ([\w-]+) -->$")
FENCE = re.compile(r"^```(sql|python)$")
DEMO_PORT = "port=55432"


def examples(path=README):
    """[(name, language, text)] of the marked blocks, in file order."""
    lines = open(path).read().splitlines()
    found = []
    for i, line in enumerate(lines):
        m = MARKER.match(line)
        if not m:
            continue
        fence = FENCE.match(lines[i + 1]) if i + 1 < len(lines) else None
        if not fence:
            raise AssertionError(f"README line {i + 1}: the example marker is not followed by "
                                 "a ```sql or ```python block")
        end = next((j for j in range(i + 2, len(lines)) if lines[j].startswith("```")), None)
        if end is None:
            raise AssertionError(f"README line {i + 2}: the fenced block is not closed")
        found.append((m.group(1), fence.group(1), "\n".join(lines[i + 2:end]) + "\n"))
    return found


EXAMPLES = examples()


def test_names_are_unique_and_blocks_are_found():
    names = [name for name, _, _ in EXAMPLES]
    assert names, "no marked examples in the README"
    assert len(names) == len(set(names)), names
    # A marker whose line was edited out of shape would silently drop its example.
    loose = [line for line in open(README)
             if line.startswith("<!-- example") and not MARKER.match(line.rstrip("\n"))]
    assert loose == []


@pytest.fixture(scope="module")
def node(pg_module_factory):
    # The pooler's client ports stay reserved while the server runs.
    client, p2f = reserve_port(), reserve_port()
    server = pg_module_factory.create(
        preload=demo.PRELOAD,
        conf={**demo.SETTINGS, **demo.pooler_settings_at(client.port, p2f.port)})
    demo.set_up_database(f"host={server.host} port={server.port} user=postgres",
                         os.path.join(server.base, "files"))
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
    proc = subprocess.run(args, input=text, capture_output=True, text=True, errors="replace",
                          timeout=300)
    assert proc.returncode == 0, f"example {name}:\n{proc.stdout}{proc.stderr}"
    assert "ERROR" not in proc.stderr, proc.stderr


def test_quillet_hint_names_the_session_setting(node):
    """ALTER SYSTEM on a group member is refused with a hint a user here can follow."""
    proc = subprocess.run(["psql", "-X", "-d", node.conninfo(dbname="demo"), "-c",
                           "alter system set work_mem = '1MB'"], capture_output=True, text=True)
    assert proc.returncode != 0
    assert 'HINT:  Set "quillet.sync_schema" to "off" in this session' in proc.stderr, proc.stderr
