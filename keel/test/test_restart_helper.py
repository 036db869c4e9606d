"""The restart helper (keel_pg_restart) on plain servers: a standby whose WAL
receiver fetched the history of a timeline its own WAL went past the start
of.  When pg_rewind's dry run fails, the helper still starts the server (it
must not be left unable to start), and a later rewind from that timeline's
leader works."""

import os
import re
import shlex
import shutil
import signal
import subprocess
import time

import pytest

from crvtest import wait_until
from crvtest.keel_cluster import kill_postmaster, kill_process_group
from crvtest.ports import reserve_port
from crvtest.server import PGBIN, ServerError


def helper_path():
    pg_config = os.path.join(PGBIN, "pg_config")
    if not os.path.exists(pg_config):
        pg_config = shutil.which("pg_config")
    libdir = subprocess.run(
        [pg_config, "--pkglibdir"], check=True, capture_output=True, text=True
    ).stdout.strip()
    return os.path.join(libdir, "keel_pg_restart")


def run_helper(server, source, mode="rewind"):
    # The server it starts writes to the helper's standard error: a file,
    # never a pipe that would be waited on.
    args = [helper_path(), mode, server.datadir, PGBIN] + ([source] if mode == "rewind" else [])
    with open(server.logfile, "a") as log:
        return subprocess.run(
            args,
            stdout=log,
            stderr=log,
            timeout=600,
        ).returncode


def verdict(server):
    """The verdict's first line: "ok" or why the rewind failed."""
    return verdict_lines(server)[0]


def changed_nothing(server):
    """Whether the verdict says the failed run left the node as it was."""
    return verdict_lines(server)[1:] == ["unchanged"]


def verdict_lines(server):
    with open(os.path.join(server.datadir, "pg_keel", "keel.rewind_result")) as f:
        return f.read().strip().split("\n")


def test_a_failed_dry_run_leaves_a_server_that_starts_and_is_rewound_later(pg_factory):
    primary = pg_factory.create(conf={"wal_log_hints": "on", "wal_keep_size": "256MB"})
    primary.sql("create table t(x int); insert into t values (1)")
    behind = pg_factory.replica(primary)
    other = pg_factory.replica(primary)
    for srv in (behind, other):
        wait_until(lambda: srv.sql1("select count(*) from t") == 1, what="the standby replays")

    # Timeline 2 leaves timeline 1 here; the standby goes on past that point
    # on timeline 1, up to a restartpoint.
    other.sql("select pg_promote()")
    wait_until(lambda: other.sql1("select pg_is_in_recovery()") is False, what="promotion")
    other.sql("insert into t values (-1)")
    primary.sql("insert into t select generate_series(2, 1000); checkpoint")
    wait_until(
        lambda: behind.sql1("select count(*) from t") == 1000,
        what="the standby replays past the fork",
    )
    behind.sql("checkpoint")
    # keel manages the source: the standby starts without one.
    behind.sql("alter system reset primary_conninfo")
    behind.stop()
    os.makedirs(os.path.join(behind.datadir, "pg_keel"), exist_ok=True)

    # What a WAL receiver that reached the new timeline's leader fetches.
    history = os.path.join(behind.datadir, "pg_wal", "00000002.history")
    shutil.copy(os.path.join(other.datadir, "pg_wal", "00000002.history"), history)
    with pytest.raises(Exception):
        behind.start()  # recovery would take timeline 2, which cannot hold it
    assert "requested timeline 2" in behind.log_text()

    # The dry run fails (no such role at the source): nothing was rewound,
    # and the server starts on its own timeline all the same.
    mark = behind.log_size()
    assert (
        run_helper(behind, f"host=127.0.0.1 port={other.port} user=no_such_role " "dbname=postgres")
        == 0
    )
    assert verdict(behind).startswith("pg_rewind --dry-run ended with code")
    assert changed_nothing(behind)
    assert not os.path.exists(history)
    assert "keel_pg_restart: removed" in behind.log_text()[mark:]
    assert behind.sql1("select pg_is_in_recovery()") is True
    assert behind.sql1("select count(*) from t") == 1000

    # Later the rewind from the new timeline's leader succeeds.
    behind.stop()
    assert (
        run_helper(behind, f"host=127.0.0.1 port={other.port} user=postgres " "dbname=postgres")
        == 0
    )
    assert verdict(behind) == "ok"
    wait_until(
        lambda: behind.sql1("select count(*) from t where x = -1") == 1,
        what="the rewound server replays the new timeline",
    )
    assert behind.sql1("select count(*) from t") == 2


def diverge_for_a_long_rewind(pg_factory):
    """A stopped standby `behind` whose timeline-1 WAL went past the point
    where `source` was promoted; pg_rewind copies two growing tables from
    the source, t's pages first (its name sorts first), then big's, which
    gives a kill its moment.  Returns (behind, source, big's file in
    behind)."""
    primary = pg_factory.create(conf={"wal_log_hints": "on", "wal_keep_size": "512MB"})
    # No vacuum: its hint bits would log every page of t again.
    primary.sql(
        "create table t(x int, pad text) with (autovacuum_enabled = off); "
        "create table big(x int, pad text) with (autovacuum_enabled = off)"
    )
    primary.sql("insert into t select g, repeat('p', 200) from generate_series(1, 20000) g")
    behind = pg_factory.replica(primary)
    source = pg_factory.replica(primary)
    primary.sql("checkpoint")
    for srv in (behind, source):
        wait_until(lambda: srv.sql1("select count(*) from t") == 20000, what="the standby replays")

    source.sql("select pg_promote()")
    wait_until(lambda: source.sql1("select pg_is_in_recovery()") is False, what="promotion")
    # The first transaction id after the fork: aborted on the source,
    # committed on the node's own branch.
    source.sql("begin; insert into t values (0, 'aborted'); rollback")
    source.sql("insert into t select -g, 'source' from generate_series(1, 2000) g")
    source.sql("insert into big select g, repeat('y', 500) from generate_series(1, 400000) g")
    big_path = os.path.join(behind.datadir, source.sql1("select pg_relation_filepath('big')"))
    # The node's own branch: rows appended to t's last pages, after the
    # checkpoint its recovery starts from.
    primary.sql("insert into t select -g, 'diverged' from generate_series(1, 200) g")
    wait_until(
        lambda: behind.sql1("select count(*) from t") == 20200, what="the standby replays the fork"
    )
    behind.sql("alter system reset primary_conninfo")
    behind.stop()
    primary.stop()
    os.makedirs(os.path.join(behind.datadir, "pg_keel"), exist_ok=True)
    return behind, source, big_path


def start_helper_and_wait_for_copy(behind, source, big_path):
    good = f"host=127.0.0.1 port={source.port} user=postgres dbname=postgres"
    with open(behind.logfile, "a") as log:
        # A session of its own: a kill of its group reaches pg_rewind too.
        helper = subprocess.Popen(
            [helper_path(), "rewind", behind.datadir, PGBIN, good],
            stdout=log,
            stderr=log,
            start_new_session=True,
        )
    # The copy is held where it is the moment big's pages start to arrive
    # (the helper and pg_rewind stopped in one call): on a loaded machine a
    # kill of the source that comes later may find the copy finished.
    deadline = time.monotonic() + 300
    try:
        while not (os.path.exists(big_path) and os.path.getsize(big_path) > 0):
            assert helper.poll() is None, "the helper ended before pg_rewind copied big"
            assert time.monotonic() < deadline, "timed out waiting for pg_rewind to copy big"
            time.sleep(0.002)
        os.killpg(helper.pid, signal.SIGSTOP)
    except BaseException:
        helper.kill()
        helper.wait()
        raise
    return helper, good


def expect_rewound_onto(behind, source, good):
    assert run_helper(behind, good) == 0
    assert verdict(behind) == "ok"
    wait_until(
        lambda: behind.sql1("select count(*) from big") == 400000,
        what="the rewound node replays the source's timeline",
    )
    assert behind.sql1("select count(*) from t where pad = 'diverged'") == 0
    assert behind.sql1("select count(*) from t") == 22000


def test_a_rewind_broken_off_by_its_source_leaves_no_block_of_the_node_unfetched(pg_factory):
    # The source is killed while pg_rewind copies; the helper removes the
    # relation files the run wrote and starts the node, whose recovery
    # replays its own WAL into some of them again.  The next run must still
    # bring every row of the source and none of the node's branch.
    behind, source, big_path = diverge_for_a_long_rewind(pg_factory)
    helper, good = start_helper_and_wait_for_copy(behind, source, big_path)
    kill_process_group(source)
    os.killpg(helper.pid, signal.SIGCONT)
    assert helper.wait(timeout=600) == 0
    assert verdict(behind).startswith("pg_rewind ended with code")
    assert not changed_nothing(behind)
    wait_until(
        lambda: behind.sql1("select pg_is_in_recovery()") is True, what="the node starts again"
    )
    source.start()
    behind.stop()
    expect_rewound_onto(behind, source, good)


def test_a_helper_killed_mid_copy_puts_the_node_back_at_its_next_run(pg_factory):
    # kill -9 of the helper and of pg_rewind while the source's pages are
    # copied: the next run (here one whose source refuses it) must first
    # make the node's files what they were, not start the node on the
    # source's transaction status and half its files.
    behind, source, big_path = diverge_for_a_long_rewind(pg_factory)
    helper, good = start_helper_and_wait_for_copy(behind, source, big_path)
    os.killpg(helper.pid, signal.SIGKILL)
    helper.wait()
    assert not os.path.exists(os.path.join(behind.datadir, "pg_keel"))

    refused = f"host=127.0.0.1 port={source.port} user=no_such_role dbname=postgres"
    assert run_helper(behind, refused) == 0
    assert verdict(behind).startswith("pg_rewind --dry-run ended with code")
    # This run wrote nothing, but the one killed did: its relation files
    # are gone until a rewind fetches them, so the node must not serve.
    assert not changed_nothing(behind)
    assert not os.path.exists(behind.datadir + ".keel-rewind")
    assert not os.path.exists(big_path)  # half-copied: fetched whole next time
    wait_until(
        lambda: behind.sql1("select pg_is_in_recovery()") is True, what="the node starts again"
    )
    # The node's own branch, as its own transaction status says.
    assert behind.sql1("select count(*) from t where pad = 'diverged'") == 200
    assert behind.sql1("select count(*) from t where pad = 'source'") == 0

    behind.stop()
    expect_rewound_onto(behind, source, good)


# Written or rewritten by every start, or by the helper itself.
STARTED_FILES = {"postmaster.pid", "postmaster.opts", "standby.signal"}


def top_level_files(datadir):
    found = {}
    for name in os.listdir(datadir):
        path = os.path.join(datadir, name)
        if os.path.isfile(path) and name not in STARTED_FILES:
            mode = os.stat(path).st_mode
            os.chmod(path, 0o600)
            with open(path, "rb") as f:
                found[name] = f.read()
            os.chmod(path, mode)
    return found


def read_only_parent(srv):
    # The data directory alone in a folder the helper cannot write to (the
    # socket and the log stay in the writable base folder).
    parent = os.path.join(srv.base, "ro")
    os.makedirs(parent)
    os.rename(srv.datadir, os.path.join(parent, "data"))
    srv.datadir = os.path.join(parent, "data")
    os.chmod(parent, 0o555)


def unreadable_file(srv):
    # A copy that fails part way, as on a full disk.
    path = os.path.join(srv.datadir, "zz_local.conf")
    with open(path, "w") as f:
        f.write("# the operator's own\n")
    os.chmod(path, 0)


def leftover_without_top(srv):
    # What a set-aside cut short leaves: the folder, no top/.
    os.makedirs(os.path.join(srv.datadir + ".keel-rewind", "top.partial"))


@pytest.mark.parametrize(
    "fault, mode",
    [
        (read_only_parent, "rewind"),
        (unreadable_file, "rewind"),
        (leftover_without_top, "rewind"),
        (leftover_without_top, "restart"),
        (leftover_without_top, "demote"),
    ],
)
def test_a_set_aside_that_fails_leaves_the_node_as_it_was(pg_factory, fault, mode):
    srv = pg_factory.create()
    srv.sql("create table t as select 1 as x")
    srv.stop()
    os.makedirs(os.path.join(srv.datadir, "pg_keel"))
    with open(os.path.join(srv.datadir, "pg_keel", "keel.state"), "w") as f:
        f.write("kept\n")
    fault(srv)
    before = top_level_files(srv.datadir)
    try:
        # The source refuses: a set-aside that worked would be put back.
        source = f"host=127.0.0.1 port={srv.port} user=no_such_role dbname=postgres"
        assert run_helper(srv, source, mode) == 0
    finally:
        os.chmod(os.path.dirname(srv.datadir), 0o700)
    assert top_level_files(srv.datadir) == before
    with open(os.path.join(srv.datadir, "pg_keel", "keel.state")) as f:
        assert f.read() == "kept\n"
    assert not os.path.exists(srv.datadir + ".keel-rewind")
    if fault is not leftover_without_top:
        assert verdict(srv).startswith("could not set keel's files aside")
        assert changed_nothing(srv)
    assert srv.sql1("select x from t") == 1
    assert srv.sql1("select pg_is_in_recovery()") is (mode != "restart")


def test_a_node_whose_helper_was_killed_mid_copy_comes_back_by_the_command_its_start_names(
    pg_factory,
):
    # Power loss or the OOM killer: the helper and pg_rewind die while the
    # source's pages are copied, the data directory holding the source's
    # configuration.  The node's next start is refused and names the one
    # command that puts it back.
    behind, source, big_path = diverge_for_a_long_rewind(pg_factory)
    helper, _ = start_helper_and_wait_for_copy(behind, source, big_path)
    os.killpg(helper.pid, signal.SIGKILL)
    helper.wait()
    keel_port = reserve_port()
    try:
        behind.preload = ["keel"]
        behind.set_conf(keel__id=2, keel__host="127.0.0.1", keel__port=keel_port.port)
        mark = behind.log_size()
        with pytest.raises(ServerError):
            behind.start(timeout=30)
    finally:
        keel_port.release()
    log = behind.log_text()[mark:]
    assert "a rewind of this data directory was interrupted" in log
    command = shlex.split(re.search(r"HINT:.* run: (.*) \(it puts", log).group(1))
    assert command[1:] == ["restart", behind.datadir, PGBIN]

    with open(behind.logfile, "a") as out:
        assert subprocess.run(command, stdout=out, stderr=out, timeout=600).returncode == 0
    assert not os.path.exists(behind.datadir + ".keel-rewind")
    assert os.path.isdir(os.path.join(behind.datadir, "pg_keel"))
    # The node's own configuration (no keel here) and its own branch.
    assert behind.sql1("show shared_preload_libraries") == ""
    assert behind.sql1("select pg_is_in_recovery()") is True
    assert behind.sql1("select count(*) from t where pad = 'diverged'") == 200
    assert behind.sql1("select count(*) from t where pad = 'source'") == 0


@pytest.mark.parametrize(
    "step, rewound",
    [
        ("set-aside", False),
        ("run-marked", False),  # pg_rewind never ran: the node is put back
        ("rewound", True),  # pg_rewind finished, the run mark still set: it stands
        ("mark-cleared", True),
    ],
)
def test_a_former_primary_killed_mid_rewind_comes_back_as_a_standby(pg_factory, step, rewound):
    # The node was a primary (no standby.signal) and the helper dies by
    # kill -9 at `step`; the command the refused start names must never
    # start it as a primary, which would serve its own branch or the source's
    # timeline read-write beside the leader.
    behind, source, _ = diverge_for_a_long_rewind(pg_factory)
    os.remove(os.path.join(behind.datadir, "standby.signal"))
    good = f"host=127.0.0.1 port={source.port} user=postgres dbname=postgres"
    # A rewound standby reaches a consistent state only with the source's
    # WAL after the rewind.
    behind.set_conf(primary_conninfo=good)
    # The source's catalog files differ from the node's (pg_class rewritten,
    # its map file with it): a rewind undone by halves leaves the node
    # unable to open its catalog.
    source.sql("vacuum full pg_class")
    env = dict(os.environ, KEEL_PG_RESTART_KILL_AT=step)
    with open(behind.logfile, "a") as log:
        killed = subprocess.run(
            [helper_path(), "rewind", behind.datadir, PGBIN, good],
            stdout=log,
            stderr=log,
            env=env,
            timeout=600,
        )
    assert killed.returncode == -signal.SIGKILL
    assert os.path.exists(behind.datadir + ".keel-rewind")

    assert run_helper(behind, None, mode="restart") == 0
    assert not os.path.exists(behind.datadir + ".keel-rewind")
    # keel's worker streams from the leader at a start only on this verdict;
    # without it a rewound node never reaches a consistent state when the
    # leader wrote on after pg_rewind's last copy of its WAL.
    if rewound:
        assert verdict(behind) == "ok"
    elif step == "run-marked":
        # pg_rewind may have begun to write: the node stays out of service
        # until a rewind succeeds, though this helper only restarts it.
        assert verdict(behind) == "a rewind that broke off was put back"
        assert not changed_nothing(behind)
    assert behind.sql1("select pg_is_in_recovery()") is True
    assert behind.sql1("select count(*) from t where pad = 'diverged'") == (0 if rewound else 200)
    assert behind.sql1("select count(*) from t where pad = 'source'") == (2000 if rewound else 0)


SKIPPED = "# This number was skipped: the next timeline is numbered after the node's term.\n"


def history_path(srv, tli):
    return os.path.join(srv.datadir, "pg_wal", f"{tli:08X}.history")


@pytest.mark.parametrize("how", ["pg_ctl", "keel_pg_restart"])
def test_a_node_killed_before_its_promotion_starts_again(keel_node, how):
    # The controller wrote the history files of the numbers its promotion
    # skips and the server died before its own: recovery would take the
    # newest of them as its target, which is no child of the node's history.
    srv = keel_node(1).server
    own = srv.sql1("select timeline_id from pg_control_checkpoint()")
    kill_postmaster(srv)
    for tli in (own + 1, own + 2):
        with open(history_path(srv, tli), "w") as f:
            f.write(SKIPPED)
    # Not the controller's text: never removed at a plain start.
    foreign = history_path(srv, own + 4)
    with open(foreign, "w") as f:
        f.write(SKIPPED + "# kept\n")
    if how == "pg_ctl":
        srv.start()
        assert os.path.exists(foreign)
    else:
        assert run_helper(srv, None, mode="restart") == 0
    assert not os.path.exists(history_path(srv, own + 1))
    assert not os.path.exists(history_path(srv, own + 2))
    assert srv.sql1("select pg_is_in_recovery()") is True
    assert srv.sql1("select timeline_id from pg_control_checkpoint()") == own
