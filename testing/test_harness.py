"""The harness itself: what multi-node tests of later subsystems rely on."""

import os
import re
import subprocess
import sys

import pytest

from crvtest import ServerError, ports, wait_until


def test_servers_side_by_side_and_replica(pg_factory):
    a = pg_factory.create("a")
    b = pg_factory.create("b", conf={"work_mem": "8MB"})
    # Each one is reached at its own port: what one holds the other does not.
    a.sql("create table only_in_a()")
    assert b.sql1("select to_regclass('only_in_a')") is None
    assert b.sql1("show work_mem") == "8MB"

    a.sql("create table t(x int)")
    a.sql("insert into t values (1), (2)")
    standby = pg_factory.replica(a, "a-standby")
    assert standby.sql1("select pg_is_in_recovery()") is True
    a.sql("insert into t values (3)")
    lsn = a.sql1("select pg_current_wal_lsn()")
    wait_until(
        lambda: standby.sql1("select pg_last_wal_replay_lsn() >= %s::pg_lsn", (lsn,)),
        what="the standby to replay the insert",
    )
    assert standby.sql1("select count(*) from t") == 3


def test_restart_crash_and_cleanup(pg_factory):
    s = pg_factory.create()
    s.restart()
    mark = s.log_size()
    s.kill_backend()
    s.wait_for_log("terminated by signal 9", start=mark)
    s.wait_ready()
    base = s.base
    pg_factory.cleanup()
    assert not os.path.exists(base)


def test_start_failure_reports_the_log(pg_factory):
    with pytest.raises(ServerError) as err:
        pg_factory.create(preload=["no_such_library"])
    assert "no_such_library" in str(err.value)


@pytest.mark.parametrize(
    "mode,usable",
    [(0o444, True), (0o000, False)],
    ids=["read-only file is used", "unreadable file is skipped"],
)
def test_port_lock_files_made_by_others(tmp_path, monkeypatch, mode, usable):
    # Lock files left by another user: readable ones must still reserve their
    # port, unreadable ones must only cost another try.
    lock_dir = tmp_path / "locks"
    lock_dir.mkdir()
    foreign = next(p for p in range(*ports.PORT_RANGE) if ports._bindable(p))
    (lock_dir / str(foreign)).touch()
    os.chmod(lock_dir / str(foreign), mode)
    monkeypatch.setattr(ports, "LOCK_DIR", str(lock_dir))
    monkeypatch.setattr(ports, "PORT_RANGE", (foreign, foreign))
    if usable:
        reservation = ports.reserve_port(attempts=5)
        assert reservation.port == foreign
        reservation.release()
    else:
        with pytest.raises(RuntimeError, match="no free loopback port"):
            ports.reserve_port(attempts=5)


def test_keep_holds_only_the_failing_tests_servers(tmp_path):
    # A pytest run of its own: one passing and one failing test, each with a server.
    (tmp_path / "test_two.py").write_text(
        "def test_passes(pg_factory):\n"
        "    pg_factory.create('passing')\n"
        "def test_fails(pg_factory):\n"
        "    pg_factory.create('failing')\n"
        "    assert False\n"
    )
    kept = tmp_path / "kept"
    kept.mkdir()
    env = {**os.environ, "CORVANE_TEST_KEEP": "1", "CORVANE_TEST_TMP": str(kept)}
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            "-p",
            "crvtest.plugin",
            str(tmp_path / "test_two.py"),
        ],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert "1 failed, 1 passed" in proc.stdout, proc.stdout + proc.stderr
    folders = [p.name for p in kept.iterdir()]
    assert len(folders) == 1 and folders[0].startswith("crvpg-failing-"), folders
    assert (kept / folders[0] / "server.log").is_file()
    assert not (kept / folders[0] / "data" / "postmaster.pid").exists()  # stopped
    assert "kept server folders" in proc.stdout


def test_a_killed_test_process_leaves_no_server_running(tmp_path):
    # A test process killed as ctest kills one past its timeout: with SIGKILL,
    # it and every process of its tree, while its servers run.
    (tmp_path / "test_hangs.py").write_text(
        "import time\n"
        "def test_hangs(pg_factory):\n"
        "    pg_factory.create('first')\n"
        "    pg_factory.create('second')\n"
        "    print('started', flush=True)\n"
        "    time.sleep(600)\n"
    )
    env = {**os.environ, "CORVANE_TEST_TMP": str(tmp_path)}
    proc = subprocess.Popen(
        [sys.executable, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider"]
        + ["-p", "crvtest.plugin", str(tmp_path / "test_hangs.py")],
        env=env,
        stdout=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        for line in proc.stdout:
            if "started" in line:
                break
        pids = [
            p / "data" / "postmaster.pid" for p in tmp_path.iterdir() if p.name.startswith("crvpg-")
        ]
        assert len(pids) == 2 and all(p.exists() for p in pids)
        postmasters = [int(p.read_text().split()[0]) for p in pids]
    finally:
        os.killpg(proc.pid, 9)
        proc.wait()
    wait_until(
        lambda: not any(_alive(pid) for pid in postmasters),
        timeout=90,
        what="the killed test's servers to stop",
    )


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def test_shards_run_every_test_once(tmp_path):
    (tmp_path / "test_seven.py").write_text(
        "import pytest\n@pytest.mark.parametrize('n', range(7))\ndef test_n(n):\n    print(f'ran {n}')\n"
    )

    def run(choice):
        return subprocess.run(
            [sys.executable, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider"]
            + ["-p", "crvtest.plugin", f"--crv-shard={choice}", str(tmp_path / "test_seven.py")],
            capture_output=True,
            text=True,
            timeout=120,
        )

    ran = []
    for shard in (1, 2, 3):
        proc = run(f"{shard}/3")
        assert proc.returncode == 0, proc.stdout + proc.stderr
        ran += [int(n) for n in re.findall(r"ran (\d)", proc.stdout)]
    assert sorted(ran) == list(range(7))
    for bad in ("0/3", "4/3", "1/8"):
        assert run(bad).returncode != 0, bad
