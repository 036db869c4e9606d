"""Backups through the command host: restored into a new data directory,
copied by several connections, interrupted by a client that goes away; and
the changed-block map compared with the pages' own LSNs."""

import concurrent.futures
import os
import socket
import tempfile

import pytest

from bindump_client import BackupConnection, CommandError, StreamReader, payload_stream, restore
from crvtest.server import Server, wait_until

CHECKSUM = (
    "select count(*), md5(string_agg(t::text, ',' order by id)) from bk_rows t"
    " union all"
    " select count(*), md5(string_agg(t::text, ',' order by id)) from bk_far t"
)


def fill(db):
    """bk_rows in the default tablespace, bk_far (with its index) in bk_space."""
    with db.connect() as c:
        if not c.execute("select 1 from pg_tablespace where spcname = 'bk_space'").fetchone():
            location = tempfile.mkdtemp(
                prefix="crvpg-tblspc-", dir=os.environ.get("CORVANE_TEST_TMP", "/tmp")
            )
            c.execute(f"create tablespace bk_space location '{location}'")
        c.execute("drop table if exists bk_rows, bk_far")
        c.execute("create table bk_rows (id int primary key, payload text)")
        c.execute(
            "insert into bk_rows select g, repeat(md5(g::text), 4) from generate_series(1, 20000) g"
        )
        c.execute(
            "create table bk_far (id int primary key using index tablespace bk_space, note text)"
            " tablespace bk_space"
        )
        c.execute("insert into bk_far select g, 'far ' || g from generate_series(1, 5000) g")
        return c.execute(CHECKSUM).fetchall()


def backup_slots(db):
    # qz3_dirtmap is the changed-block map's own slot.
    return db.sql("select slot_name from pg_replication_slots where slot_name <> 'qz3_dirtmap'")


def copies(results):
    return [r[1] for r in results if r[0] == "copy"]


def run_backup(db, packed, workers):
    """A whole backup; returns (the streams in apply order, files sent by each
    copy_files worker)."""
    mode = "packed" if packed else "raw"
    # A small packed buffer makes every data page a chunk larger than it.
    extra = ", transfer_buffer_size 1000" if packed else ""
    main = BackupConnection(db)
    helpers = [BackupConnection(db) for _ in range(workers - 1)]
    try:
        start = main.run(f"start_backup (label 'restore test', transfer_mode '{mode}'{extra})")
        assert start[0][0] == "rows" and start[0][1] == ["recptr", "tli"]
        # Writes while the copy runs must come back through the WAL.
        with db.connect() as c:
            c.execute("update bk_rows set payload = 'changed during backup' where id % 97 = 0")
            c.execute("update bk_far set note = 'changed during backup' where id % 89 = 0")
            expected = c.execute(CHECKSUM).fetchall()

        def copy(index):
            conn = main if index == 0 else helpers[index - 1]
            res = conn.run(
                f"copy_files (worker_info '{workers}:{index}', transfer_mode '{mode}'{extra})"
            )
            assert res[-2][0] == "rows" and res[-2][1] == ["bytes", "compressed"]
            return payload_stream(copies(res)[0], packed)

        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            worker_streams = list(pool.map(copy, range(workers)))
        stop = main.run(f"stop_backup (transfer_mode '{mode}'{extra})")
        rows = [r for r in stop if r[0] == "rows"]
        assert [r[1] for r in rows] == [["recptr", "tli"], ["bytes", "compressed"]]
        streams = [
            payload_stream(copies(start)[0], packed),
            *worker_streams,
            payload_stream(copies(stop)[0], packed),
        ]
        sent = [
            [v[0] for tag, v in StreamReader(s).records() if tag in "FR"] for s in worker_streams
        ]
        return streams, sent, expected
    finally:
        for conn in [main, *helpers]:
            conn.close()


@pytest.mark.parametrize(
    "packed,workers",
    [(False, 1), (True, 1), (False, 3)],
    ids=["raw-one-connection", "packed-one-connection", "raw-three-connections"],
)
def test_backup_restores_into_a_new_data_directory(db, pg_factory, packed, workers):
    fill(db)
    streams, sent, expected = run_backup(db, packed, workers)
    if workers > 1:
        # Every file is sent by exactly one connection.
        all_files = [f for files in sent for f in files]
        assert len(all_files) == len(set(all_files))
        assert all(files for files in sent), "a connection sent no file"

    target = tempfile.mkdtemp(
        prefix="crvpg-restored-", dir=os.environ.get("CORVANE_TEST_TMP", "/tmp")
    )
    datadir = os.path.join(target, "data")
    os.makedirs(datadir, mode=0o700)
    # The tablespace goes to a new place, the original being in use.
    space = db.sql1("select oid from pg_tablespace where spcname = 'bk_space'")
    moved = os.path.join(target, "bk_space")
    for stream in streams:
        restore(datadir, stream, tablespaces={space: moved})
    for needed in ("backup_label", "global/pg_control", "PG_VERSION", "pg_wal"):
        assert os.path.exists(os.path.join(datadir, needed)), needed
    assert not os.path.exists(os.path.join(datadir, "postmaster.pid"))
    assert os.readlink(os.path.join(datadir, "pg_tblspc", str(space))) == moved
    assert os.listdir(moved) == [
        db.sql1("select substring(pg_relation_filepath('bk_far') from '/(PG_[^/]*)/')")
    ]

    restored = Server("restored", preload=db.preload, conf=db.conf, datadir=datadir, base=target)
    pg_factory.servers.append(restored)
    restored.write_conf()
    restored.start()
    with restored.connect() as c:
        assert c.execute(CHECKSUM).fetchall() == expected
        assert c.execute(
            "select pg_tablespace_location(oid) from pg_tablespace where spcname = 'bk_space'"
        ).fetchone() == (moved,)
        # the index in the tablespace answers too
        c.execute("set enable_seqscan = off")
        assert c.execute("select note from bk_far where id = 89").fetchone() == (
            "changed during backup",
        )


def test_client_gone_mid_copy_leaves_the_next_backup_free(db):
    for slot_option in ("", ", perm-slot"):
        conn = BackupConnection(db)
        conn.run(f"start_backup (label 'abandoned'{slot_option})")
        received = []

        def cut_off(data):
            received.append(len(data))
            if len(received) == 3:
                # Drop the connection under the server's feet.
                socket.socket(fileno=os.dup(conn.conn.socket)).shutdown(socket.SHUT_RDWR)

        with pytest.raises(Exception):
            conn.run("copy_files (worker_info '1:0')", on_copy=cut_off)
        pid = conn.pid
        wait_until(
            lambda: db.sql1("select count(*) from pg_stat_activity where pid = %s", (pid,)) == 0,
            timeout=120,
            what="the abandoned backup connection to end",
        )
        assert backup_slots(db) == []

        again = BackupConnection(db)
        try:
            again.run(f"start_backup (label 'next'{slot_option})")
            again.run("stop_backup (stream)")
        finally:
            again.close()
        assert backup_slots(db) == []


def test_second_start_keeps_the_running_backup(db):
    conn = BackupConnection(db)
    try:
        conn.run("start_backup (label 'first')")
        with pytest.raises(
            CommandError, match="a backup is already in progress in this session"
        ) as err:
            conn.run("start_backup (label 'second', replication_slot 'other_slot')")
        assert err.value.sqlstate == "55000"
        assert backup_slots(db) == [("pg_crvbackup3_slot",)]
        # The copy still carries the first backup's label.
        stream = payload_stream(copies(conn.run("copy_files (worker_info '1:0')"))[0], packed=False)
        labels = [
            v[2]
            for tag, v in StreamReader(stream).records()
            if tag == "F" and v[0] == "backup_label"
        ]
        assert len(labels) == 1 and b"LABEL: first" in labels[0]
        conn.run("stop_backup (stream)")
        assert backup_slots(db) == []
    finally:
        conn.close()


def page_lsns(db, table):
    rows = db.sql(
        f"""select blkno, (page_header(get_raw_page('{table}', blkno::int))).lsn
                      from generate_series(0, pg_relation_size('{table}') / 8192 - 1) blkno"""
    )
    return dict(rows)


def changed_blocks(conn, path, lsn):
    results = conn.run(f"dirtmap_get_changed_blocks (path '{path}', start_lsn '{lsn}')")
    assert results[0][0] == "rows" and results[0][1] == ["page_number"]
    return {int(r[0]) for r in results[0][2]}


def test_changed_block_map_returns_the_blocks_changed_since_an_lsn(db):
    with db.connect() as c:
        c.execute("drop table if exists dm_rows")
        c.execute(
            "create table dm_rows (id int primary key, payload text) "
            "with (autovacuum_enabled = off, fillfactor = 50)"
        )
        created = c.execute("select pg_current_wal_lsn()").fetchone()[0]
        c.execute("insert into dm_rows select g, repeat('x', 200) from generate_series(1, 3000) g")
        c.execute("checkpoint")
        before = c.execute("select pg_current_wal_lsn()").fetchone()[0]
        c.execute(
            "update dm_rows set payload = repeat('y', 200) where id in (5, 700, 701, 1500, 2999)"
        )
        path = c.execute("select pg_relation_filepath('dm_rows')").fetchone()[0]
    lsns = page_lsns(db, "dm_rows")
    expected = {blk for blk, lsn in lsns.items() if lsn > before}
    assert expected and len(expected) < len(lsns) / 4

    conn = BackupConnection(db)
    try:
        assert changed_blocks(conn, path, before) == expected
        # Since an LSN before the table was filled: every block.
        assert changed_blocks(conn, path, created) == set(lsns)
    finally:
        conn.close()

    # The map survives a restart (saved at the shutdown of its worker) and a
    # crash (saved at checkpoints, the rest followed again from the WAL).
    db.restart()
    conn = BackupConnection(db)
    try:
        assert changed_blocks(conn, path, before) == expected
    finally:
        conn.close()
    with db.connect() as c:
        c.execute("checkpoint")
        c.execute("update dm_rows set payload = repeat('z', 200) where id = 2000")
    db.kill_backend()
    db.wait_ready(timeout=120)
    lsns = page_lsns(db, "dm_rows")
    expected_after_crash = {blk for blk, lsn in lsns.items() if lsn > before}
    conn = BackupConnection(db)
    try:
        assert changed_blocks(conn, path, before) == expected_after_crash
        assert expected_after_crash > expected
    finally:
        conn.close()
