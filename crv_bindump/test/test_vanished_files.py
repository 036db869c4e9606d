"""A file removed while copy_files walks the data directory (DROP TABLE,
TRUNCATE, VACUUM FULL during the backup) is skipped, as pg_basebackup skips
it, and the restored backup holds what the server held at the stop: the
replay of the WAL removes or rebuilds what the copy missed."""

import os
import struct
import tempfile

from bindump_client import BackupConnection, payload_stream, restore
from crvtest.server import Server, wait_until

SMALL = 90
BIG_ROWS = 60000  # about 60 MB: far more than the socket buffers hold


def copies(results):
    return [d for r in results if r[0] == "copy" for d in r[1]]


def filenode(c, table):
    return str(c.execute("select pg_relation_filenode(%s)", (table,)).fetchone()[0])


def test_files_removed_during_the_copy_are_skipped(db, pg_factory):
    db.sql("drop database if exists vanish")
    db.sql("create database vanish")
    with db.connect(dbname="vanish") as c:
        # Made before big: a directory lists its newest entries first on
        # some file systems, in hash order on others.
        for i in range(SMALL):
            c.execute(f"create table s{i} (id int)")
            c.execute(f"insert into s{i} values ({i})")
        c.execute("create table big (id int, pad text)")
        c.execute(
            f"insert into big select g, repeat('x', 1000) from generate_series(1, {BIG_ROWS}) g"
        )
        dbdir = os.path.join(
            db.datadir,
            "base",
            str(c.execute("select oid from pg_database where datname = 'vanish'").fetchone()[0]),
        )
        big = filenode(c, "big")
        small = {filenode(c, f"s{i}"): i for i in range(SMALL)}
    needle = f"./base/{os.path.basename(dbdir)}/{big}".encode()
    needle = struct.pack("<I", len(needle)) + needle

    conn = BackupConnection(db)
    chunks, tail, fate = [], [b""], {}

    def hold_inside_big_then_remove(data):
        chunks.append(data)
        seen = tail[0] + data
        tail[0] = seen[-len(needle) :]
        if fate or needle not in seen:
            return
        # The sender is inside big's record and blocked on the client: the
        # entries after big in the directory's order are listed, not read.
        wait_until(
            lambda: db.sql1("select wait_event from pg_stat_activity where pid = %s", (conn.pid,))
            == "ClientWrite",
            timeout=60,
            what="the sender to wait on its client",
        )
        order = os.listdir(dbdir)
        later = [small[f] for f in order[order.index(big) + 1 :] if f in small]
        assert later, "no small table's file comes after big's"
        with db.connect(dbname="vanish") as w:
            for n, i in enumerate(later):
                how = ["drop table s{}", "truncate s{}", "vacuum full s{}"][n % 3]
                fate[i] = how.split(" ")[0]
                w.execute(how.format(i))
            w.execute("checkpoint")  # unlinks what the drops and rewrites left
        assert not any(
            os.path.exists(os.path.join(dbdir, f)) for f, i in small.items() if i in fate
        )

    try:
        start = conn.run("start_backup (label 'vanishing files')")
        copy = conn.run("copy_files (worker_info '1:0')", on_copy=hold_inside_big_then_remove)
        assert copy[-2][0] == "rows", copy
        stop = conn.run("stop_backup")
    finally:
        conn.close()
    assert fate, "the copy never reached big"

    target = tempfile.mkdtemp(
        prefix="crvpg-restored-", dir=os.environ.get("CORVANE_TEST_TMP", "/tmp")
    )
    datadir = os.path.join(target, "data")
    os.makedirs(datadir, mode=0o700)
    spaces = {
        oid: os.path.join(target, f"space{oid}")
        for (oid,) in db.sql(
            "select oid from pg_tablespace where spcname not in ('pg_default', 'pg_global')"
        )
    }
    for stream in (
        payload_stream(copies(start), False),
        b"".join(chunks),
        payload_stream(copies(stop), False),
    ):
        restore(datadir, stream, spaces)
    restored = Server("restored", preload=db.preload, conf=db.conf, datadir=datadir, base=target)
    pg_factory.servers.append(restored)
    restored.write_conf()
    restored.start()
    with restored.connect(dbname="vanish") as c:
        assert c.execute("select count(*) from big").fetchone() == (BIG_ROWS,)
        for i in range(SMALL):
            exists = c.execute("select to_regclass(%s) is not null", (f"s{i}",)).fetchone()[0]
            assert exists == (fate.get(i) != "drop"), (i, fate.get(i))
            if exists:
                rows = c.execute(f"select id from s{i}").fetchall()
                assert rows == ([] if fate.get(i) == "truncate" else [(i,)]), (i, fate.get(i))
