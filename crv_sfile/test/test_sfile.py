"""Stored files: blocks of pages in tables, read at offsets, trimmed,
hashed; names, options, concurrent writers and crashes."""
import hashlib
import os
import subprocess
import threading

import psycopg
import pytest

from crvtest.server import PGBIN, wait_until


def create(c, name=None, persistence="logged"):
    return c.execute("select sf_create(%s, %s, null)::int8", (name or "", persistence)).fetchone()[0] \
        if name else c.execute("select sf_create_empty()::int8").fetchone()[0]


def write(c, oid, data, index=None):
    if index is None:
        return c.execute("select sf_write(%s::int8::sfile, %s)", (oid, data)).fetchone()[0]
    return c.execute("select sf_write(%s::int8::sfile, %s, %s)", (oid, data, index)).fetchone()[0]


def read(c, oid, offset=None, length=None):
    if offset is None:
        return c.execute("select sf_read(%s::int8::sfile)", (oid,)).fetchone()[0]
    return c.execute("select sf_read(%s::int8::sfile, %s, %s)", (oid, offset, length)).fetchone()[0]


def md5(c, oid):
    return c.execute("select sf_md5(%s::int8::sfile)", (oid,)).fetchone()[0]


def blocks(c, oid):
    return c.execute("select size, first_page, last_page from crv_sfile_data.sf_block"
                     " where sf_id = %s order by block_id", (oid,)).fetchall()


def test_blocks_pages_offsets_and_md5(db):
    data = [os.urandom(n) for n in (1, 8095, 8096, 20000, 3 * 8096)]
    whole = b"".join(data)
    with db.connect() as c:
        oid = create(c, "pages")
        for i, d in enumerate(data, 1):
            assert write(c, oid, d, i) == len(d)
        assert [b[2] for b in blocks(c, oid)] == [1, 1, 2, 3, 4]   # a multiple of 8096 ends with an empty page
        assert bytes(read(c, oid)) == whole
        assert md5(c, oid) == hashlib.md5(whole).hexdigest()
        # the server's own md5 of the bytes in block and page order
        pages = [r[0] for r in c.execute("select identity from crv_sfile_data.sf_partition").fetchall()]
        union = " union all ".join(f"select block_id, page_no, data from {p} where sf_id = {oid}" for p in pages)
        assert c.execute(f"select md5(string_agg(data, ''::bytea order by block_id, page_no)) from ({union}) s"
                         ).fetchone()[0] == md5(c, oid)
        for offset, length in [(0, 1), (1, 8095), (10000, 5000), (8096 * 2 + 5, 30000), (len(whole) - 1, 10),
                               (5, 0x7FFFFFFF)]:
            got = read(c, oid, offset, length)
            assert bytes(got or b"") == whole[offset:offset + length], (offset, length)
        assert read(c, oid, len(whole), 10) is None
        with pytest.raises(psycopg.errors.InternalError, match="exceeds object size"):
            read(c, oid, len(whole) + 1, 10)
        with pytest.raises(psycopg.errors.InvalidParameterValue, match="must not be negative"):
            read(c, oid, -1, 10)
        assert c.execute("select sf_size(%s::int8::sfile)", (oid,)).fetchone()[0] == len(whole)
        assert "total blocks <5>" in c.execute("select sf_describe(%s::int8::sfile)::text", (oid,)).fetchone()[0]


@pytest.mark.parametrize("keep", [0, 1, 8095, 8096, 8097, 12000, 28096, 10 ** 9])
def test_trim(db, keep):
    data = [os.urandom(8096), os.urandom(20000)]
    whole = b"".join(data)
    with db.connect() as c:
        oid = create(c, f"trim{keep}")
        for d in data:
            write(c, oid, d)
        count_before = c.execute("select sum(page_count) from crv_sfile_data.sf_partition").fetchone()[0]
        pages_before = sum(b[2] for b in blocks(c, oid))
        assert c.execute("select sf_trim(%s::int8::sfile, %s)", (oid, keep)).fetchone()[0] == min(keep, len(whole))
        assert bytes(read(c, oid) or b"") == whole[:keep]
        assert md5(c, oid) == hashlib.md5(whole[:keep]).hexdigest()
        pages_after = sum(b[2] for b in blocks(c, oid))
        assert c.execute("select sum(page_count) from crv_sfile_data.sf_partition").fetchone()[0] \
            == count_before - (pages_before - pages_after)
        if keep == 0:
            with pytest.raises(psycopg.errors.InternalError, match="sfile object data not found"):
                c.execute("select sf_trim(%s::int8::sfile, 5)", (oid,))


def test_truncate_and_delete(db):
    with db.connect() as c:
        oid = create(c, "gone")
        write(c, oid, b"x" * 100)
        write(c, oid, b"y" * 50)
        c.execute("select sf_truncate(%s::int8::sfile)", (oid,))
        assert c.execute("select sf_is_empty(%s::int8::sfile)", (oid,)).fetchone()[0]
        write(c, oid, b"z" * 70)
        assert c.execute("select sf_delete(%s::int8::sfile)", (oid,)).fetchone()[0] == 70
        assert not c.execute("select sf_is_valid(%s::int8::sfile)", (oid,)).fetchone()[0]
        with pytest.raises(psycopg.errors.InternalError, match=f"invalid sfile object id {oid}"):
            c.execute("select sf_is_logged(%s::int8::sfile)", (oid,))


def test_block_ids(db):
    with db.connect() as c:
        oid = create(c, "ids")
        write(c, oid, b"a", 7)
        with pytest.raises(psycopg.errors.InternalError, match=f"block with identifier 7 for sfile object {oid}"):
            write(c, oid, b"b", 7)
        with pytest.raises(psycopg.errors.InternalError, match="index should be greater than 0"):
            write(c, oid, b"b", 0)
        # automatic ids come from the clock and never collide, even when
        # many writes fall into one microsecond
        c.execute("select sf_write(%s::int8::sfile, 'x'::bytea) from generate_series(1, 200)", (oid,))
        ids = [r[0] for r in c.execute("select block_id from crv_sfile_data.sf_block where sf_id = %s"
                                       " order by block_id", (oid,))]
        assert len(ids) == 201 and ids[0] == 7 and ids[1] > 10 ** 14
        assert bytes(read(c, oid)) == b"a" + b"x" * 200
        assert write(c, oid, None) == 0 and write(c, oid, b"") == 0


def test_names_and_errors(db):
    with db.connect() as c:
        oid = create(c, "named")
        with pytest.raises(psycopg.errors.InternalError, match='sfile object "named" already exists'):
            create(c, "named")
        assert c.execute("select sf_find('named')::int8").fetchone()[0] == oid
        gen = create(c)
        assert c.execute("select sf_describe(%s::int8::sfile)::text", (gen,)).fetchone()[0] \
            .splitlines()[1] == f"name <sf_gen_{gen}>"
        cases = [
            ("select sf_read(null)", "locator cannot be NULL"),
            ("select sf_read(0::int8::sfile)", "invalid sfile object id 0"),
            ("select sf_find('')", "sfile object  does not exist"),
            ("select sf_create('t', 'temp', null)", "either unlogged or logged"),
            ("select sf_create(repeat('n', 65), null, null)", "exceeds maximum length of 64"),
            ("select sf_set_option('other', 'x')", "invalid option name other"),
            ("select sf_set_option('tablespace', 'nowhere')", "tablespace nowhere does not exist"),
            ("select sf_create('t', null, null, 'pg_global')", "only shared relations"),
            ("select sf_trim(999999::int8::sfile, -1)", "must not be negative"),
        ]
        for sql, message in cases:
            with pytest.raises(psycopg.Error, match=message):
                c.execute(sql)
        assert c.execute("select sf_is_valid(null), sf_is_valid(0::int8::sfile),"
                         " sf_is_valid(999999::int8::sfile)").fetchone() == (False, False, False)
        unl = c.execute("select sf_create('u', 'UNLOGGED', null)::int8").fetchone()[0]
        assert c.execute("select sf_is_logged(%s::int8::sfile)", (unl,)).fetchone()[0] is False
        c.execute("select sf_set_option('TableSpace', 'default')")
        assert c.execute("select sf_get_option('tablespace')::text").fetchone()[0] == "default"
        c.execute("select sf_delete_option('tablespace')")
        c.execute("select sf_set_type(%s::int8::sfile, 'image/png')", (oid,))
        assert c.execute("select sf_get_type(%s::int8::sfile)::text", (oid,)).fetchone()[0] == "image/png"
        with pytest.raises(psycopg.errors.ReadOnlySqlTransaction):
            with c.transaction():
                c.execute("set transaction read only")
                write(c, oid, b"x")


def test_unlogged_objects_use_unlogged_page_tables(db):
    with db.connect() as c:
        oid = c.execute("select sf_create('unl', 'unlogged', null)::int8").fetchone()[0]
        write(c, oid, b"u" * 9000)
        part = c.execute("select part_id from crv_sfile_data.sf_block where sf_id = %s", (oid,)).fetchone()[0]
        assert c.execute("select c.relpersistence from crv_sfile_data.sf_partition p"
                         " join pg_class c on c.oid = p.identity::regclass where part_id = %s",
                         (part,)).fetchone()[0] == "u"
        assert bytes(read(c, oid)) == b"u" * 9000


def test_same_name_created_at_once_is_refused(db):
    # both transactions pass the look-up; the unique index refuses the second
    with db.connect(autocommit=False) as a, db.connect(autocommit=False) as b:
        create(a, "race")
        done = []
        t = threading.Thread(target=lambda: done.append(_try_create(b, "race")))
        t.start()
        wait_until(lambda: a.execute("select count(*) from pg_stat_activity where wait_event_type = 'Lock'"
                                     ).fetchone()[0] > 0, what="second creator waiting")
        a.commit()
        t.join(60)
        assert done and isinstance(done[0], psycopg.errors.UniqueViolation)


def _try_create(c, name):
    try:
        create(c, name)
        c.commit()
        return None
    except psycopg.Error as e:
        c.rollback()
        return e


def test_two_writers_use_two_partitions(db):
    with db.connect(autocommit=False) as a, db.connect(autocommit=False) as b:
        oa, ob = create(a, "wa"), create(b, "wb")
        a.commit(), b.commit()
        write(a, oa, b"a" * 10)
        write(b, ob, b"b" * 10)   # does not wait for a: takes another partition
        pa = a.execute("select part_id from crv_sfile_data.sf_block where sf_id = %s", (oa,)).fetchone()[0]
        pb = b.execute("select part_id from crv_sfile_data.sf_block where sf_id = %s", (ob,)).fetchone()[0]
        assert pa != pb
        a.commit(), b.commit()


def test_concurrent_writers_of_one_object(db, tmp_path):
    with db.connect() as c:
        oid = create(c, "shared")
    script = tmp_path / "w.sql"
    script.write_text(f"select sf_write({oid}::int8::sfile, decode(repeat('ab', 5000), 'hex'));\n")
    subprocess.run([f"{PGBIN}/pgbench", "-n", "-c", "8", "-j", "4", "-t", "40", "-f", str(script),
                    "-h", db.host, "-p", str(db.port), "-U", "postgres", "postgres"],
                   check=True, capture_output=True, timeout=600)
    with db.connect() as c:
        assert c.execute("select sf_size(%s::int8::sfile)", (oid,)).fetchone()[0] == 320 * 5000
        assert md5(c, oid) == hashlib.md5(bytes.fromhex("ab" * 5000) * 320).hexdigest()
        counts = c.execute("select (select sum(page_count) from crv_sfile_data.sf_partition),"
                           " (select sum(last_page) from crv_sfile_data.sf_block)").fetchone()
        assert counts[0] == counts[1]


def test_role_without_rights(db):
    with db.connect() as c:
        oid = create(c, "private")
        write(c, oid, b"secret")
        c.execute("drop role if exists nosf; create role nosf login")
        c.execute("revoke select on crv_sfile_data.sf_descriptor from public")
    try:
        with db.connect(user="nosf") as u:
            with pytest.raises(psycopg.errors.InsufficientPrivilege):
                read(u, oid)
    finally:
        db.sql("grant select on crv_sfile_data.sf_descriptor to public")


def test_crash_mid_write_keeps_committed_blocks(pg_factory):
    server = pg_factory.create()
    server.sql("create extension crv_sfile")
    committed = os.urandom(30000)
    with server.connect() as c:
        oid = create(c, "crash")
        write(c, oid, committed)
        unlogged = create(c, "crash_unlogged", "unlogged")
        write(c, unlogged, b"gone after a crash")
    writer = server.connect(autocommit=False)
    write(writer, oid, os.urandom(50000))
    pid = writer.execute("select pg_backend_pid()").fetchone()[0]
    server.kill_backend(pid)
    server.wait_ready()
    with server.connect() as c:
        assert bytes(read(c, oid)) == committed
        assert md5(c, oid) == hashlib.md5(committed).hexdigest()
        write(c, oid, b"after")
        assert bytes(read(c, oid)) == committed + b"after"
        # an unlogged object's pages are reset by the crash: an error, not a short read
        with pytest.raises(psycopg.errors.DataCorrupted, match="are missing"):
            read(c, unlogged)
        with pytest.raises(psycopg.errors.DataCorrupted, match="are missing"):
            md5(c, unlogged)
        c.execute("select sf_truncate(%s::int8::sfile)", (unlogged,))
        write(c, unlogged, b"new")
        assert bytes(read(c, unlogged)) == b"new"


def test_partition_identity_goes_into_statements_only_as_a_page_table(db):
    with db.connect() as c:
        oid = create(c, "ident")
        write(c, oid, b"abc")
        part = c.execute("select part_id from crv_sfile_data.sf_block where sf_id = %s", (oid,)).fetchone()[0]
        old = c.execute("select identity from crv_sfile_data.sf_partition where part_id = %s", (part,)).fetchone()[0]
        c.execute("create table public.sf_page_evil as select * from " + old)
        try:
            for bad in ["public.sf_page_evil", old + " where false; select 1", "crv_sfile_data.sf_descriptor"]:
                c.execute("update crv_sfile_data.sf_partition set identity = %s where part_id = %s", (bad, part))
                with pytest.raises(psycopg.Error) as e:
                    read(c, oid)
                assert isinstance(e.value, (psycopg.errors.DataCorrupted, psycopg.errors.InvalidName,
                                            psycopg.errors.UndefinedTable)), e.value
        finally:
            c.execute("update crv_sfile_data.sf_partition set identity = %s where part_id = %s", (old, part))
        assert bytes(read(c, oid)) == b"abc"


def test_role_without_rights_is_refused_before_it_waits_for_a_lock(db):
    with db.connect() as c:
        oid = create(c, "locked")
        write(c, oid, b"data")
        c.execute("drop role if exists nolock; create role nolock login")
        c.execute("revoke all on crv_sfile_data.sf_descriptor, crv_sfile_data.sf_block from public")
        c.execute("grant select, insert, update, delete on crv_sfile_data.sf_descriptor,"
                  " crv_sfile_data.sf_block to postgres")
    try:
        with db.connect(autocommit=False) as holder, db.connect(user="nolock") as u:
            write(holder, oid, b"more")          # holds the object's share lock
            u.execute("set lock_timeout = '20s'")
            for sql in ["select sf_truncate(%s::int8::sfile)", "select sf_trim(%s::int8::sfile, 0)",
                        "select sf_delete(%s::int8::sfile)", "select sf_set_type(%s::int8::sfile, 't')"]:
                with pytest.raises(psycopg.errors.InsufficientPrivilege):
                    u.execute(sql, (oid,))
            holder.rollback()
    finally:
        db.sql("grant select, insert, update, delete on crv_sfile_data.sf_descriptor,"
               " crv_sfile_data.sf_block to public")
