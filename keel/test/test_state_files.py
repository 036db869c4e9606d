"""keel.conf and keel.state: the formats keel writes, the forms it accepts, the
damage it refuses or repairs, and init.signal."""

import os
import re
import subprocess

import pytest

from crvtest import wait_until
from crvtest.server import PGBIN

from crvtest.keel_files import block, block_text, crc32c


def test_first_start_writes_both_files_in_their_formats(keel_node):
    node = keel_node(1, start=False)
    open(os.path.join(node.server.datadir, "init.signal"), "w").close()
    node.server.start()
    srv = node.server
    srv.wait_for_log(r"keel state: leader_id 1")
    assert "init signal file was found, claiming as leader" in srv.log_text()
    assert not os.path.exists(os.path.join(srv.datadir, "init.signal"))

    conf = node.read("keel.conf")
    assert len(conf) == 4096
    body = (
        f"primary_conninfo=\nsynchronous_standby_names=\nnode_count=1\n"
        f"1:127.0.0.1:{node.keel_port}:{srv.port}:regular\n"
    )
    assert conf == block(body)

    state = node.read("keel.state")
    assert state == block(
        "node_id=1\nterm=0\nleader_id=1\nrewind_state=0\nnode_error=0\n"
        "next_tli=0\nnext_tle_begin=0\nnext_tle_end=0\ncur_tli=0\n"
        "cur_tle_begin=0\ncur_tle_end=0\nvote_term=-1\n"
    )
    assert not [f for f in os.listdir(node.dir) if f.endswith(".tmp")]

    # A restart keeps the claimed leadership; init.signal is not needed again.
    srv.restart()
    srv.wait_for_log(r"keel state: leader_id 1", start=0)
    assert node.read("keel.state") == state


def test_keelctl_forms_load(keel_node):
    node = keel_node(1, conf={"keel.NodeControllerDebug_log_level": "log"}, start=False)
    node.write(
        "keel.conf",
        block(
            "node_count=2\n1:127.0.0.1:7001:5432:regular\n"
            "2:db2.example.org:7002:5433:referee_with_wal\n"
        ),
    )
    node.write("keel.state", block("node_id=1\nterm=0\nleader_id=1\nrewind_state=0\n"))
    node.server.start()
    srv = node.server
    srv.wait_for_log(r"keel state: leader_id 1")
    log = srv.log_text()
    assert "'primary_conninfo=' not found for primary_conninfo" in log
    assert "'synchronous_standby_names=' not found for synchronous_standby_names" in log
    assert (
        "keel node from config: id 2 host db2.example.org keel port 7002 pg port 5433 "
        "mode referee_with_wal" in log
    )
    assert len(re.findall(r"can't read item \w+ from ./pg_keel/keel.state file", log)) == 7
    assert "keel state: term 0" in log
    # Loading does not rewrite a valid file.
    assert block_text(node.read("keel.conf")).startswith("node_count=2\n")


def test_unknown_mode_and_crc_text_in_a_value_load(keel_node):
    # A host that contains "crc=" must not be taken for the check line.
    node = keel_node(1, start=False)
    node.write(
        "keel.conf",
        block(
            "primary_conninfo=host=h application_name=crc=7\n"
            "synchronous_standby_names=\nnode_count=1\n"
            "1:crc=1:7001:5432:observer\n"
        ),
    )
    node.server.start()
    node.server.wait_for_log(
        r"keel node from config: id 1 host crc=1 keel port 7001 pg port 5432 " r"mode regular"
    )


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda b: b.replace(b"7001", b"7002"), r"real crc \(\d+\) does not equal to expected"),
        (lambda b: b.replace(b"crc=", b"crx="), r"could not find line with crc in config file"),
        (
            lambda b: block(block_text(b).split("crc=")[0].replace("node_count=1", "node_count=2")),
            r"unexpected end of config file, not found configuration for node 2 \(node count = 2\)",
        ),
        (
            lambda b: block(block_text(b).split("crc=")[0].replace("1:127.0.0.1:", "1:")),
            r"error reading \"./pg_keel/keel.conf\" file",
        ),
        # A file without the node itself would cost one peer its waiting slot.
        (
            lambda b: block(
                block_text(b).split("crc=")[0].replace("\n1:127.0.0.1:", "\n2:127.0.0.1:")
            ),
            r"\"./pg_keel/keel.conf\" does not list this node \(keel.id = 1\)",
        ),
    ],
)
def test_damaged_keel_conf_stops_the_server_cleanly(keel_node, damage, message):
    node = keel_node(1, start=False)
    good = block(
        "primary_conninfo=\nsynchronous_standby_names=\nnode_count=1\n"
        "1:127.0.0.1:7001:5432:regular\n"
    )
    node.write("keel.conf", damage(good))
    srv = node.server
    srv.start(wait=False)
    srv.wait_for_log(r"Keel files are corrupted. Stopping Postgres.")
    srv.wait_for_log(message)
    # A fast shutdown, not a crash-restart loop.
    wait_until(lambda: not srv.is_running(), what="server stop")
    log = srv.log_text()
    assert "received fast shutdown request" in log
    assert "terminating any other active server processes" not in log
    assert log.count("Keel worker started") == 1


@pytest.mark.parametrize(
    "contents",
    [
        pytest.param(
            lambda: block("node_id=1\nterm=9\nleader_id=2\nrewind_state=0\n").replace(
                b"term=9", b"term=8"
            ),
            id="wrong-crc",
        ),
        pytest.param(lambda: block("node_id=1\nterm=9\nleader_id=2\n"), id="no-rewind-state"),
        pytest.param(lambda: b"node_id=1\nterm=9\n", id="torn"),
        pytest.param(lambda: b"", id="empty"),
    ],
)
def test_damaged_keel_state_is_replaced_and_init_signal_claimed(keel_node, contents):
    node = keel_node(1, start=False)
    open(os.path.join(node.server.datadir, "init.signal"), "w").close()
    node.write("keel.state", contents())
    node.server.start()
    node.server.wait_for_log(r"init signal file was found, claiming as leader")
    # The claim is logged before the signal goes and the state is written.
    wait_until(
        lambda: block_text(node.read("keel.state")).startswith(
            "node_id=1\nterm=0\nleader_id=1\nrewind_state=0\n"
        ),
        what="the claimed state written",
    )
    assert not os.path.exists(os.path.join(node.server.datadir, "init.signal"))


def test_state_of_another_node_id_is_corrected(keel_node):
    node = keel_node(3, start=False)
    node.write("keel.state", block("node_id=7\nterm=4\nleader_id=2\nrewind_state=0\n"))
    node.server.start()
    node.server.wait_for_log(r"keel state: term 4")
    wait_until(
        lambda: block_text(node.read("keel.state")).startswith("node_id=3\nterm=4\nleader_id=2\n"),
        what="corrected state",
    )


def test_leftover_temporary_files_do_not_matter(keel_node):
    # A crash between writing the temporary file and renaming it leaves the
    # previous file whole; the next save replaces the leftover.
    node = keel_node(1, start=False)
    good = block("node_id=1\nterm=5\nleader_id=1\nrewind_state=0\n")
    node.write("keel.state", good)
    node.write("keel.state.tmp", b"node_id=1\nte")
    node.write("keel.conf.tmp", b"garbage")
    node.server.start()
    node.server.wait_for_log(r"keel state: term 5")
    assert node.read("keel.state") == good


def test_crc_helper_matches_the_server():
    assert crc32c(b"123456789") == 0xE3069283


def server_reads(srv, name):
    """The value the server's own configuration parser finds in its files."""
    out = subprocess.run(
        [f"{PGBIN}/postgres", "-D", srv.datadir, "-C", name],
        capture_output=True,
        text=True,
        check=True,
    )
    return out.stdout.rstrip("\n")


@pytest.mark.parametrize(
    "password",
    [r"a\\b\'c", r"x\\\\\';y\\n"],
    ids=["backslash-and-escaped-quote", "doubled-backslash-and-quotes"],
)
def test_managed_conninfo_reaches_the_server_exactly(keel_node, password):
    # libpq syntax: inside quotes a backslash escapes the next character.
    conninfo = f"host=127.0.0.1 port=1 password='{password}' application_name=keel"
    # keel clears its stored source at start and once the server is
    # consistent, except right after a successful rewind and before
    # consistency: such a node (no hot standby, so never consistent here)
    # keeps keel.conf's value.
    node = keel_node(1, start=False, conf={"hot_standby": "off"})
    node.write(
        "keel.conf",
        block(
            f"primary_conninfo={conninfo}\nsynchronous_standby_names=\n"
            f"node_count=1\n1:127.0.0.1:{node.keel_port}:5432:regular\n"
        ),
    )
    node.write("keel.state", block("node_id=1\nterm=0\nleader_id=-1\nrewind_state=3\n"))
    node.write("keel.rewind_result", b"ok\n")
    srv = node.server
    srv.start(wait=False)
    wait_until(
        lambda: os.path.exists(node.path("keel.replication.conf"))
        and server_reads(srv, "primary_conninfo") == conninfo,
        what="the server reads keel's primary_conninfo",
    )
    # The include file also holds across a restart.
    srv.stop()
    srv.start(wait=False)
    srv.wait_for_log(r"Keel worker started", timeout=60)
    wait_until(
        lambda: server_reads(srv, "primary_conninfo") == conninfo,
        what="the server reads keel's primary_conninfo after a restart",
    )
