"""Reaching the backup commands, their options and their errors."""

import os

import psycopg
import pytest
from psycopg import pq

from bindump_client import BackupConnection, CommandError, conninfo

ERRORS = [
    # (command, SQLSTATE, message)
    (
        "start_backup (incr_mode 'delta')",
        "XX000",
        "Invalid start LSN in incremental backup mode, aborting",
    ),
    ("start_backup (label 'a', label 'b')", "42601", 'duplicate option "label"'),
    (
        "start_backup (compress_alg 'zstd', compress_lvl 0)",
        "42601",
        'incorrect value of compression level, must be 1..9 "compress_lvl"',
    ),
    ("start_backup (compress_alg 'lzma')", "42601", 'unrecognized compression algorithm: "lzma"'),
    ("start_backup (incr_mode 'weekly')", "42601", 'unrecognized incremental mode: "weekly"'),
    ("start_backup (start_lsn 'zz')", "42601", "incorrect value of start_lsn: 'zz'"),
    (
        "start_backup (incr_mode 'dirtmap', start_lsn '0/1')",
        "XX000",
        "is greater than Start LSN of previous backup",
    ),
    ("start_backup (externals '/tmp')", "42501", 'option "externals" is not allowed'),
    (
        "copy_files (worker_info '3')",
        "42601",
        "Invalid worker info. Should be total-number-of-workers:this-worker-number",
    ),
    ("copy_files (worker_info 'a:1')", "42601", "total-number-of-workers is incorrect"),
    ("copy_files (worker_info '0:0')", "42601", "total-number-of-workers is incorrect"),
    ("copy_files (worker_info '3:b')", "42601", "my-worker-number is incorrect"),
    ("copy_files (worker_info '2:2')", "42601", "my-worker-number is incorrect"),
    ("copy_files (tablespaces '1,x')", "42601", "incorrect value of tablespaces list: '1,x'"),
    ("copy_files (transfer_mode 'zip')", "XX000", "Unsupported data transfer mode requested: zip"),
    (
        "copy_files (transfer_buffer_size 0)",
        "22023",
        "transfer_buffer_size must be a positive number of bytes",
    ),
    ("copy_files", "08P01", "Only primary worker can have number 0"),
    (
        "copy_files (worker_info '2:1', incr_mode 'summary', start_lsn '0/1')",
        "XX000",
        "walsummarizer incremental backups are not supported yet",
    ),
    (
        "copy_files (worker_info '2:1', incr_mode 'combo', start_lsn '0/1')",
        "XX000",
        "combined (walsummarizer + qz3_dirtmap) incremental backups are not supported yet",
    ),
    (
        "copy_files (worker_info '2:1', incr_mode 'auto', start_lsn '0/1')",
        "XX000",
        "AUTO incremental backups are not supported yet",
    ),
    ("stop_backup", "55000", "no backup is running on this connection"),
    (
        "dirtmap_get_changed_blocks",
        "XX000",
        "Missing filename argument for qz3_dirtmap_get_changed_blocks command",
    ),
    (
        "dirtmap_get_changed_blocks (start_lsn '1/0')",
        "XX000",
        "Missing filename argument for qz3_dirtmap_get_changed_blocks command",
    ),
    (
        "dirtmap_get_changed_blocks (path 'base/1/1259')",
        "XX000",
        "Missing start_lsn argument for qz3_dirtmap_get_changed_blocks command.",
    ),
    (
        "dirtmap_get_changed_blocks (path 'base/1/1259', path 'base/1/1259')",
        "42601",
        'duplicate option "path"',
    ),
    (
        "dirtmap_get_changed_blocks (path 'base/1/1259', start_lsn 'x')",
        "42601",
        "incorrect value of start_lsn: 'x'",
    ),
    (
        "dirtmap_get_changed_blocks (path 'base/1/1259', start_lsn '0/0')",
        "XX000",
        "Invalid start_lsn in qz3_dirtmap_get_changed_blocks",
    ),
    (
        "dirtmap_get_changed_blocks (path 'base/1/1259', start_lsn '0/1')",
        "XX000",
        "Requested start_lsn is older than qz3_dirtmap init_lsn",
    ),
    (
        "dirtmap_get_changed_blocks (path 'global/pg_control', start_lsn 'FF/0')",
        "XX000",
        "Can't extract postgres file oid from file name: pg_control",
    ),
    (
        "dirtmap_get_changed_blocks (path 'base/1/4000000000', start_lsn 'FF/0')",
        "58P01",
        "could not stat file",
    ),
    (
        "dirtmap_get_changed_blocks (path '../postgresql.conf', start_lsn 'FF/0')",
        "42501",
        'reference to parent directory ("..") not allowed',
    ),
    (
        "dirtmap_get_changed_blocks (path '/etc/passwd', start_lsn 'FF/0')",
        "42501",
        "absolute path not allowed",
    ),
    (
        "dirtmap_get_changed_blocks (path 'escape/passwd', start_lsn 'FF/0')",
        "42501",
        "must be in or below the data directory",
    ),
    # Parent references that climb out are refused alike whether what they
    # name exists (the server log beside the data directory) or not.
    (
        "dirtmap_get_changed_blocks (path 'base/1/../../../server.log', start_lsn 'FF/0')",
        "42501",
        'reference to parent directory ("..") not allowed',
    ),
    (
        "dirtmap_get_changed_blocks (path 'base/1/../../../no-such-file', start_lsn 'FF/0')",
        "42501",
        'reference to parent directory ("..") not allowed',
    ),
    (
        "dirtmap_get_changed_blocks (path 'escape/no-such-file', start_lsn 'FF/0')",
        "42501",
        "must be in or below the data directory",
    ),
    ("no_such_command (a 1)", "42601", 'unrecognized replication command "no_such_command"'),
    ("start_backup (label 'unterminated)", "42601", "syntax error in replication command"),
]


@pytest.fixture(scope="module")
def host(db):
    db.wait_for_log(r"qz3_dirtmap: following WAL", timeout=120)
    conn = BackupConnection(db)
    yield conn
    conn.close()


@pytest.mark.parametrize("command,sqlstate,message", ERRORS, ids=[e[0] for e in ERRORS])
def test_command_errors(db, host, command, sqlstate, message):
    # A link inside the data directory that leads out of it (only for the
    # case that uses it: the walker would follow it).
    link = os.path.join(db.datadir, "escape")
    if "escape/" in command:
        os.symlink("/etc", link)
    try:
        with pytest.raises(CommandError) as err:
            host.run(command)
    finally:
        if os.path.islink(link):
            os.unlink(link)
    assert err.value.sqlstate == sqlstate, err.value.message
    assert message in err.value.message
    # The connection goes on taking commands after a failed one.
    assert host.run("just-noop (after 'error')")[0] == (
        "rows",
        ["arg", "val"],
        [("after", "error")],
    )


def test_noop_echoes_options_and_unknown_options_only_warn(host):
    host.notices.clear()
    results = host.run("just-noop (label 'x y', count 42, flag, mode packed)")
    assert results[0] == (
        "rows",
        ["arg", "val"],
        [("label", "x y"), ("count", "42"), ("flag", None), ("mode", "packed")],
    )
    assert results[-1] == ("done", "just-noop")
    results = host.run(
        "copy_files (worker_info '2:1', stream, colour 'blue', transfer_mode 'packed')",
        on_copy=lambda data: None,
    )
    assert any(
        'unrecognized pg_crvbackup option: "colour"' in n for n in host.notices
    ), host.notices
    assert results[1][0] == "rows" and results[1][1] == ["bytes", "compressed"]


def test_only_authenticated_replication_roles_reach_the_commands(db):
    # A role without the REPLICATION attribute cannot open the connection.
    with pytest.raises(ConnectionError, match="permission denied to start WAL sender"):
        BackupConnection(db, user="plain_user")
    # Authentication is by password: a wrong one is refused.
    with pytest.raises(ConnectionError, match="password authentication failed"):
        BackupConnection(db, password="wrong")
    # An ordinary connection cannot enter the command host.
    with db.connect() as c:
        with pytest.raises(
            psycopg.errors.FeatureNotSupported, match="database replication connection"
        ):
            c.execute("call crv_bindump_serve()")
    # Nor can a call inside a transaction block.
    raw = pq.PGconn.connect(conninfo(db).encode())
    try:
        raw.send_query(b"BEGIN; CALL crv_bindump_serve(); COMMIT")
        statuses = []
        while (res := raw.get_result()) is not None:
            statuses.append((res.status, res.error_message.decode()))
        assert any("outside a transaction block" in m for _, m in statuses), statuses
    finally:
        raw.finish()


def test_externals_need_the_superuser_setting(db):
    conn = BackupConnection(db)
    try:
        with pytest.raises(CommandError, match='option "externals" is not allowed') as err:
            conn.run("stop_backup (externals '/etc')")
        assert err.value.sqlstate == "42501"
    finally:
        conn.close()
    # A replication role cannot lift the setting itself.
    with pytest.raises(ConnectionError, match="permission denied to set parameter"):
        BackupConnection(db, options="-c crv_bindump.allow_externals=on")
    # Allowed, the commands' own rules apply.
    conn = BackupConnection(
        db, user="postgres", password=None, options="-c crv_bindump.allow_externals=on"
    )
    try:
        for command, message in [
            (
                "start_backup (label 'x', externals '/tmp')",
                'option "externals" not allowed in start-backup.',
            ),
            (
                "copy_files (worker_info '2:1', externals '/tmp')",
                'option "externals" not allowed in copy-files.',
            ),
        ]:
            with pytest.raises(CommandError) as err:
                conn.run(command)
            assert err.value.sqlstate == "42601" and err.value.message == message
    finally:
        conn.close()
