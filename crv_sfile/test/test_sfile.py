"""Stored files: blocks of pages in tables, read at offsets, trimmed,
hashed; names, options, concurrent writers and crashes."""

import hashlib
import os
import subprocess
import threading

import psycopg
import pytest

from crvtest.faketime import start_with_movable_clock
from crvtest.server import PGBIN, wait_until


def create(c, name=None, persistence="logged"):
    return (
        c.execute("select sf_create(%s, %s, null)::int8", (name or "", persistence)).fetchone()[0]
        if name
        else c.execute("select sf_create_empty()::int8").fetchone()[0]
    )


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
    return c.execute(
        "select size, first_page, last_page from crv_sfile_data.sf_block"
        " where sf_id = %s order by block_id",
        (oid,),
    ).fetchall()


def test_blocks_pages_offsets_and_md5(db):
    data = [os.urandom(n) for n in (1, 8095, 8096, 20000, 3 * 8096)]
    whole = b"".join(data)
    with db.connect() as c:
        oid = create(c, "pages")
        for i, d in enumerate(data, 1):
            assert write(c, oid, d, i) == len(d)
        assert [b[2] for b in blocks(c, oid)] == [
            1,
            1,
            2,
            3,
            4,
        ]  # a multiple of 8096 ends with an empty page
        assert bytes(read(c, oid)) == whole
        assert md5(c, oid) == hashlib.md5(whole).hexdigest()
        # the server's own md5 of the bytes in block and page order
        pages = [
            r[0] for r in c.execute("select identity from crv_sfile_data.sf_partition").fetchall()
        ]
        union = " union all ".join(
            f"select block_id, page_no, data from {p} where sf_id = {oid}" for p in pages
        )
        assert c.execute(
            f"select md5(string_agg(data, ''::bytea order by block_id, page_no)) from ({union}) s"
        ).fetchone()[0] == md5(c, oid)
        for offset, length in [
            (0, 1),
            (1, 8095),
            (10000, 5000),
            (8096 * 2 + 5, 30000),
            (len(whole) - 1, 10),
            (5, 0x7FFFFFFF),
        ]:
            got = read(c, oid, offset, length)
            assert bytes(got) == whole[offset : offset + length], (offset, length)
        assert read(c, oid, len(whole), 10) == b""
        with pytest.raises(psycopg.errors.InternalError, match="exceeds object size"):
            read(c, oid, len(whole) + 1, 10)
        with pytest.raises(psycopg.errors.InvalidParameterValue, match="must not be negative"):
            read(c, oid, -1, 10)
        # a negative length is refused, as lo_get refuses it, not read as
        # "everything"
        lo = c.execute("select lo_from_bytea(0, 'abc')").fetchone()[0]
        for length in (-1, -(2**31)):
            with pytest.raises(psycopg.errors.InvalidParameterValue):
                c.execute("select lo_get(%s, 0, %s)", (lo, length))
            with pytest.raises(psycopg.errors.InvalidParameterValue, match="must not be negative"):
                read(c, oid, 0, length)
        assert c.execute("select sf_size(%s::int8::sfile)", (oid,)).fetchone()[0] == len(whole)
        assert (
            "total blocks <5>"
            in c.execute("select sf_describe(%s::int8::sfile)::text", (oid,)).fetchone()[0]
        )


@pytest.mark.parametrize("keep", [0, 1, 8095, 8096, 8097, 12000, 28096, 10**9])
def test_trim(db, keep):
    data = [os.urandom(8096), os.urandom(20000)]
    whole = b"".join(data)
    with db.connect() as c:
        oid = create(c, f"trim{keep}")
        for d in data:
            write(c, oid, d)
        count_before = c.execute(
            "select sum(page_count) from crv_sfile_data.sf_partition"
        ).fetchone()[0]
        pages_before = sum(b[2] for b in blocks(c, oid))
        assert c.execute("select sf_trim(%s::int8::sfile, %s)", (oid, keep)).fetchone()[0] == min(
            keep, len(whole)
        )
        assert bytes(read(c, oid)) == whole[:keep]
        assert md5(c, oid) == hashlib.md5(whole[:keep]).hexdigest()
        pages_after = sum(b[2] for b in blocks(c, oid))
        assert c.execute("select sum(page_count) from crv_sfile_data.sf_partition").fetchone()[
            0
        ] == count_before - (pages_before - pages_after)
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
        with pytest.raises(
            psycopg.errors.InternalError, match=f"block with identifier 7 for sfile object {oid}"
        ):
            write(c, oid, b"b", 7)
        with pytest.raises(psycopg.errors.InternalError, match="index should be greater than 0"):
            write(c, oid, b"b", 0)
        # automatic ids come from the clock and never collide, even when
        # many writes fall into one microsecond
        c.execute(
            "select sf_write(%s::int8::sfile, 'x'::bytea) from generate_series(1, 200)", (oid,)
        )
        ids = [
            r[0]
            for r in c.execute(
                "select block_id from crv_sfile_data.sf_block where sf_id = %s"
                " order by block_id",
                (oid,),
            )
        ]
        assert len(ids) == 201 and ids[0] == 7 and ids[1] > 10**14
        assert bytes(read(c, oid)) == b"a" + b"x" * 200
        assert write(c, oid, None) == 0 and write(c, oid, b"") == 0


# (how the object came to be empty, read with an offset?)
@pytest.mark.parametrize(
    "emptied",
    ["never written", "written nothing", "truncated", "trimmed to 0", "read at its end"],
)
def test_an_empty_read_gives_empty_bytes(db, emptied):
    """Like lo_get of an empty large object: no bytes, not NULL, agreeing with
    sf_size 0 and the md5 of nothing."""
    with db.connect() as c:
        oid = create(c)
        if emptied == "written nothing":
            write(c, oid, b"")
        elif emptied in ("truncated", "trimmed to 0", "read at its end"):
            write(c, oid, b"some bytes")
        if emptied == "truncated":
            c.execute("select sf_truncate(%s::int8::sfile)", (oid,))
        elif emptied == "trimmed to 0":
            c.execute("select sf_trim(%s::int8::sfile, 0)", (oid,))
        if emptied == "read at its end":
            assert read(c, oid, 10, 5) == b""
            assert read(c, oid, 3, 0) == b""
            return
        assert read(c, oid) == b""
        assert read(c, oid, 0, 100) == b""
        assert c.execute(
            "select sf_size(%s::int8::sfile), sf_md5(%s::int8::sfile)", (oid, oid)
        ).fetchone() == (0, hashlib.md5(b"").hexdigest())
        lo = c.execute("select lo_from_bytea(0, '')").fetchone()[0]
        assert c.execute("select lo_get(%s)", (lo,)).fetchone()[0] == b""


def test_appends_keep_their_order_when_the_clock_steps_back(db):
    """A block written while the clock ran an hour ahead (or on a node whose
    clock was): what is appended now still comes after it."""
    with db.connect() as c:
        oid = create(c, "clock")
        ahead = c.execute(
            "select ((extract(epoch from now() + interval '1 hour')"
            " - extract(epoch from timestamptz '2000-01-01 00:00:00+00')) * 1000000)::int8"
        ).fetchone()[0]
        write(c, oid, b"old,", ahead)
        write(c, oid, b"new,")
        c.execute(
            "select sf_write(%s::int8::sfile, ('n' || g || ',')::bytea)"
            " from generate_series(1, 3) g",
            (oid,),
        )
        assert read(c, oid) == b"old,new,n1,n2,n3,"
        assert md5(c, oid) == hashlib.md5(b"old,new,n1,n2,n3,").hexdigest()
        # the last possible block id leaves no room after it
        last = create(c, "clock_end")
        write(c, last, b"x", 2**63 - 1)
        with pytest.raises(psycopg.errors.InternalError, match="no free block identifier"):
            write(c, last, b"y")


def test_appends_keep_their_order_when_the_server_clock_steps_back(pg_factory):
    """The same with the server's own clock: an hour ahead, then back to
    true time."""
    server = pg_factory.create(start=False)
    move_to = start_with_movable_clock(server, 3600)
    server.sql("create extension crv_sfile")
    with server.connect() as c:
        move_to(3600)
        oid = create(c, "stepped")
        write(c, oid, b"old,")
        move_to(0)
        write(c, oid, b"new,")
        assert read(c, oid) == b"old,new,"


@pytest.mark.parametrize("first_ends", ["commit", "rollback"])
def test_concurrent_appends_after_the_clock_stepped_back(db, first_ends):
    """Two sessions append after a block from the future: both ask for the id
    after it; the second waits for the first and takes the next one, or the
    same one when the first rolls back."""
    with db.connect() as c:
        oid = create(c, f"race_{first_ends}")
        ahead = c.execute(
            "select ((extract(epoch from now() + interval '1 hour')"
            " - extract(epoch from timestamptz '2000-01-01 00:00:00+00')) * 1000000)::int8"
        ).fetchone()[0]
        write(c, oid, b"old,", ahead)
    with db.connect() as a, db.connect() as b:
        b.autocommit = True
        a.execute("begin")
        write(a, oid, b"a,")
        pid = b.info.backend_pid
        errors = []

        def second():
            try:
                write(b, oid, b"b,")
            except Exception as e:  # reported below
                errors.append(e)

        t = threading.Thread(target=second)
        t.start()
        with db.connect() as w:
            w.autocommit = True
            wait_until(
                lambda: w.execute(
                    "select wait_event_type from pg_stat_activity where pid = %s", (pid,)
                ).fetchone()[0]
                == "Lock",
                timeout=60,
                what="the second append waits for the first",
            )
        a.execute(first_ends)
        t.join(60)
        assert not t.is_alive() and not errors
        want = b"old,a,b," if first_ends == "commit" else b"old,b,"
        assert read(a, oid) == want
        assert md5(a, oid) == hashlib.md5(want).hexdigest()


def test_names_and_errors(db):
    with db.connect() as c:
        oid = create(c, "named")
        with pytest.raises(
            psycopg.errors.InternalError, match='sfile object "named" already exists'
        ):
            create(c, "named")
        assert c.execute("select sf_find('named')::int8").fetchone()[0] == oid
        gen = create(c)
        assert (
            c.execute("select sf_describe(%s::int8::sfile)::text", (gen,))
            .fetchone()[0]
            .splitlines()[1]
            == f"name <sf_gen_{gen}>"
        )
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
        assert c.execute(
            "select sf_is_valid(null), sf_is_valid(0::int8::sfile),"
            " sf_is_valid(999999::int8::sfile)"
        ).fetchone() == (False, False, False)
        unl = c.execute("select sf_create('u', 'UNLOGGED', null)::int8").fetchone()[0]
        assert c.execute("select sf_is_logged(%s::int8::sfile)", (unl,)).fetchone()[0] is False
        c.execute("select sf_set_option('TableSpace', 'default')")
        assert c.execute("select sf_get_option('tablespace')::text").fetchone()[0] == "default"
        c.execute("select sf_delete_option('tablespace')")
        c.execute("select sf_set_type(%s::int8::sfile, 'image/png')", (oid,))
        assert (
            c.execute("select sf_get_type(%s::int8::sfile)::text", (oid,)).fetchone()[0]
            == "image/png"
        )
        with pytest.raises(psycopg.errors.ReadOnlySqlTransaction):
            with c.transaction():
                c.execute("set transaction read only")
                write(c, oid, b"x")


def test_unlogged_objects_use_unlogged_page_tables(db):
    with db.connect() as c:
        oid = c.execute("select sf_create('unl', 'unlogged', null)::int8").fetchone()[0]
        write(c, oid, b"u" * 9000)
        part = c.execute(
            "select part_id from crv_sfile_data.sf_block where sf_id = %s", (oid,)
        ).fetchone()[0]
        assert (
            c.execute(
                "select c.relpersistence from crv_sfile_data.sf_partition p"
                " join pg_class c on c.oid = p.identity::regclass where part_id = %s",
                (part,),
            ).fetchone()[0]
            == "u"
        )
        assert bytes(read(c, oid)) == b"u" * 9000


def test_same_name_created_at_once_is_refused(db):
    # both transactions pass the look-up; the unique index refuses the second
    with db.connect(autocommit=False) as a, db.connect(autocommit=False) as b:
        create(a, "race")
        done = []
        t = threading.Thread(target=lambda: done.append(_try_create(b, "race")))
        t.start()
        wait_until(
            lambda: a.execute(
                "select count(*) from pg_stat_activity where wait_event_type = 'Lock'"
            ).fetchone()[0]
            > 0,
            what="second creator waiting",
        )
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
        write(b, ob, b"b" * 10)  # does not wait for a: takes another partition
        pa = a.execute(
            "select part_id from crv_sfile_data.sf_block where sf_id = %s", (oa,)
        ).fetchone()[0]
        pb = b.execute(
            "select part_id from crv_sfile_data.sf_block where sf_id = %s", (ob,)
        ).fetchone()[0]
        assert pa != pb
        a.commit(), b.commit()


def test_concurrent_writers_of_one_object(db, tmp_path):
    with db.connect() as c:
        oid = create(c, "shared")
    script = tmp_path / "w.sql"
    script.write_text(f"select sf_write({oid}::int8::sfile, decode(repeat('ab', 5000), 'hex'));\n")
    subprocess.run(
        [
            f"{PGBIN}/pgbench",
            "-n",
            "-c",
            "8",
            "-j",
            "4",
            "-t",
            "40",
            "-f",
            str(script),
            "-h",
            db.host,
            "-p",
            str(db.port),
            "-U",
            "postgres",
            "postgres",
        ],
        check=True,
        capture_output=True,
        timeout=600,
    )
    with db.connect() as c:
        assert c.execute("select sf_size(%s::int8::sfile)", (oid,)).fetchone()[0] == 320 * 5000
        assert md5(c, oid) == hashlib.md5(bytes.fromhex("ab" * 5000) * 320).hexdigest()
        counts = c.execute(
            "select (select sum(page_count) from crv_sfile_data.sf_partition),"
            " (select sum(last_page) from crv_sfile_data.sf_block)"
        ).fetchone()
        assert counts[0] == counts[1]


@pytest.fixture(scope="module")
def roles(db):
    """sf_owner creates objects; sf_member inherits its rights; sf_other has
    none of its own."""
    db.psql(
        input="""
        drop role if exists sf_owner, sf_member, sf_other, "Public";
        create role sf_owner login;
        create role sf_member login in role sf_owner;
        create role sf_other login;
        create role "Public";
    """
    )
    return db


# Statements a plain role might use to reach the storage tables.
@pytest.mark.parametrize(
    "sql",
    [
        "select * from crv_sfile_data.sf_descriptor",
        "select * from crv_sfile_data.sf_block",
        "select * from crv_sfile_data.sf_partition",
        "select * from crv_sfile_data.sf_option",
        "update crv_sfile_data.sf_partition set persistence = 117",
        "delete from crv_sfile_data.sf_descriptor",
        "insert into crv_sfile_data.sf_option values (0, 'tablespace', 'x')",
        "select nextval('crv_sfile_data.pg_sf_id_seq')",
        "select * from crv_sfile_data.sf_page_1",
        "select sf_set_option('tablespace', 'default')",  # options are the tables' owner's
        "select sf_delete_option('tablespace')",
    ],
)
def test_storage_tables_are_closed_to_plain_roles(roles, sql):
    with roles.connect(user="sf_owner") as c:
        write(c, create(c), b"make a page table")
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            c.execute(sql)


# What each role may do with an object of sf_owner: (call, needs) where
# needs is the right it takes.
CALLS = [
    ("select sf_read({o})", "read"),
    ("select sf_size({o})", "read"),
    ("select sf_md5({o})", "read"),
    ("select sf_describe({o})", "read"),
    ("select sf_get_type({o})", "read"),
    ("select sf_write({o}, 'x'::bytea)", "write"),
    ("select sf_trim({o}, 1)", "write"),
    ("select sf_truncate({o})", "write"),
    ("select sf_set_type({o}, 't')", "write"),
    ("select sf_grant({o}, 'sf_other', 'select')", "own"),
    ("select sf_delete({o})", "own"),
]


@pytest.mark.parametrize(
    "user, grants, has",
    [
        ("sf_owner", [], {"read", "write", "own"}),
        ("sf_member", [], {"read", "write", "own"}),  # has the owner's privileges
        ("postgres", [], {"read", "write", "own"}),  # superuser
        ("sf_other", [], set()),
        ("postgres>sf_other", [], set()),  # SET ROLE from a superuser
        ("sf_other", [("sf_other", "select")], {"read"}),
        ("sf_other", [("sf_other", "update")], {"write"}),
        ("sf_other", [("public", "SELECT, update")], {"read", "write"}),
        ("sf_other", [("Public", "all")], set()),  # a role of that name, not everyone
        ("sf_other", [("sf_other", "all"), ("sf_other", "revoke update")], {"read"}),
    ],
)
def test_object_rights(roles, user, grants, has):
    login, _, role = user.partition(">")
    with roles.connect(user="sf_owner") as o, roles.connect(user=login) as u, roles.connect() as c:
        if role:
            u.execute(f"set role {role}")
        for sql, needs in CALLS:
            oid = create(o)
            write(o, oid, b"payload")
            for grantee, privileges in grants:
                fn, privileges = (
                    ("sf_revoke", privileges[7:])
                    if privileges.startswith("revoke ")
                    else ("sf_grant", privileges)
                )
                o.execute(f"select {fn}(%s::int8::sfile, %s, %s)", (oid, grantee, privileges))
            call = sql.format(o=f"{oid}::int8::sfile")
            if needs in has:
                u.execute(call)
            else:
                with pytest.raises(
                    psycopg.errors.InsufficientPrivilege, match="permission denied for sfile"
                ):
                    u.execute(call)
                assert bytes(read(c, oid)) == b"payload"  # and nothing changed


def test_grant_arguments(roles):
    with roles.connect(user="sf_owner") as o:
        oid = create(o)
        for args, error in [
            (("nobody", "select"), psycopg.errors.UndefinedObject),
            (("sf_other", "delete"), psycopg.errors.InvalidGrantOperation),
            (("sf_other", ""), psycopg.errors.InvalidGrantOperation),
        ]:
            with pytest.raises(error):
                o.execute("select sf_grant(%s::int8::sfile, %s, %s)", (oid, *args))


def test_role_without_rights_is_refused_before_it_waits_for_a_lock(roles):
    with roles.connect(user="sf_owner") as c:
        oid = create(c, "locked")
        write(c, oid, b"data")
    with roles.connect(user="sf_owner", autocommit=False) as holder, roles.connect(
        user="sf_other"
    ) as u:
        write(holder, oid, b"more")  # holds the object's share lock
        u.execute("set lock_timeout = '20s'")
        for sql in [
            "select sf_truncate(%s::int8::sfile)",
            "select sf_trim(%s::int8::sfile, 0)",
            "select sf_delete(%s::int8::sfile)",
            "select sf_set_type(%s::int8::sfile, 't')",
            "select sf_grant(%s::int8::sfile, 'sf_other', 'all')",
        ]:
            with pytest.raises(psycopg.errors.InsufficientPrivilege):
                u.execute(sql, (oid,))
        holder.rollback()


def test_crash_mid_write_keeps_committed_blocks(pg_factory):
    server = pg_factory.create()
    server.sql("create extension crv_sfile")
    committed = os.urandom(30000)
    with server.connect() as c:
        oid = create(c, "crash")
        write(c, oid, committed)
        unlogged = create(c, "crash_unlogged", "unlogged")
        write(c, unlogged, b"gone after a crash")
        write(c, unlogged, b"x" * 9000)
        # the column says logged, the table is not: the table decides
        c.execute(
            "update crv_sfile_data.sf_partition set persistence = 112 where persistence = 117"
        )
    writer = server.connect(autocommit=False)
    write(writer, oid, os.urandom(50000))  # holds the first logged partition
    with server.connect() as c:
        logged = create(c, "logged_during_crash")
        write(c, logged, b"must survive")
    pid = writer.execute("select pg_backend_pid()").fetchone()[0]
    server.kill_backend(pid)
    server.wait_ready()
    with server.connect() as c:
        assert bytes(read(c, oid)) == committed
        assert md5(c, oid) == hashlib.md5(committed).hexdigest()
        write(c, oid, b"after")
        assert bytes(read(c, oid)) == committed + b"after"
        assert bytes(read(c, logged)) == b"must survive"
        # an unlogged object emptied by the crash reads as empty everywhere
        u = f"{unlogged}::int8::sfile"
        assert c.execute(
            f"select sf_read({u}), sf_size({u}), sf_is_empty({u}), sf_md5({u})"
        ).fetchone() == (b"", 0, True, hashlib.md5(b"").hexdigest())
        assert "actual size <0>" in c.execute(f"select sf_describe({u})::text").fetchone()[0]
        with pytest.raises(psycopg.errors.InternalError, match="data not found"):
            c.execute(f"select sf_trim({u}, 0)")
        # its old block ids are free again, and the page counts add up
        write(c, unlogged, b"new", index=1)
        assert bytes(read(c, unlogged)) == b"new"
        partitions, blocks_ = c.execute(
            "select (select sum(page_count) from crv_sfile_data.sf_partition),"
            " (select sum(last_page - first_page + 1) from crv_sfile_data.sf_block)"
        ).fetchone()
        assert partitions == blocks_


def test_partition_identity_goes_into_statements_only_as_a_page_table(db):
    with db.connect() as c:
        oid = create(c, "ident")
        write(c, oid, b"abc")
        part = c.execute(
            "select part_id from crv_sfile_data.sf_block where sf_id = %s", (oid,)
        ).fetchone()[0]
        old = c.execute(
            "select identity from crv_sfile_data.sf_partition where part_id = %s", (part,)
        ).fetchone()[0]
        c.execute("create table public.sf_page_evil as select * from " + old)
        try:
            for bad in [
                "public.sf_page_evil",
                old + " where false; select 1",
                "crv_sfile_data.sf_descriptor",
            ]:
                c.execute(
                    "update crv_sfile_data.sf_partition set identity = %s where part_id = %s",
                    (bad, part),
                )
                with pytest.raises(psycopg.Error) as e:
                    read(c, oid)
                assert isinstance(
                    e.value,
                    (
                        psycopg.errors.DataCorrupted,
                        psycopg.errors.InvalidName,
                        psycopg.errors.UndefinedTable,
                    ),
                ), e.value
        finally:
            c.execute(
                "update crv_sfile_data.sf_partition set identity = %s where part_id = %s",
                (old, part),
            )
        assert bytes(read(c, oid)) == b"abc"


def test_caller_search_path_reaches_nothing_run_as_the_owner(roles):
    """The functions run their statements as the tables' owner: an operator
    of the caller's schema must never be picked for them."""
    roles.psql(
        input="""
        drop schema if exists sf_evil cascade;
        create schema sf_evil authorization sf_other;
        set role sf_other;
        create table sf_evil.log (who name);
        grant insert on sf_evil.log to public;
        create function sf_evil.eq(int8, int8) returns bool language sql
            as 'insert into sf_evil.log values (current_user); select $1 operator(pg_catalog.=) $2';
        create operator sf_evil.= (function = sf_evil.eq, leftarg = int8, rightarg = int8);
    """
    )
    with roles.connect(user="sf_other") as u:
        u.execute("set search_path = sf_evil, pg_catalog, public")
        oid = create(u)
        write(u, oid, b"abc")
        assert bytes(read(u, oid)) == b"abc"
        u.execute("select sf_size(%s::int8::sfile), sf_md5(%s::int8::sfile)", (oid, oid))
        u.execute("select sf_trim(%s::int8::sfile, 1), sf_delete(%s::int8::sfile)", (oid, oid))
        assert u.execute("select count(*) from sf_evil.log").fetchone()[0] == 0


def test_upgrade_from_1_0_closes_the_tables(pg_factory):
    server = pg_factory.create()
    server.psql(
        input="""
        create extension crv_sfile version '1.0';
        create role plain login;
        create table crv_sfile_data.sf_page_999 (sf_id int8);
    """
    )
    with server.connect(user="plain") as p:
        # the library refuses to work on tables 1.0 left open to everyone
        with pytest.raises(psycopg.errors.FeatureNotSupported, match="UPDATE"):
            create(p, "old")
        p.execute(
            "insert into crv_sfile_data.sf_descriptor values (7, 'old', 112, 0, now(), null, null, null,"
            " 'pg_default')"
        )
        p.execute("select * from crv_sfile_data.sf_page_999")
    server.sql("alter extension crv_sfile update to '1.1'")
    with server.connect(user="plain") as p:
        for sql in [
            "select * from crv_sfile_data.sf_descriptor",
            "select * from crv_sfile_data.sf_page_999",
        ]:
            with pytest.raises(psycopg.errors.InsufficientPrivilege):
                p.execute(sql)
        # an older object belongs to the tables' owner, who may grant it on
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            p.execute("select sf_size(7::int8::sfile)")
        server.sql("select sf_grant(7::int8::sfile, 'plain', 'select')")
        assert p.execute("select sf_size(7::int8::sfile)").fetchone()[0] == 0
        # a page table made now is closed whatever the schema's defaults say
        server.psql(
            input="""
            grant usage on schema crv_sfile_data to public;
            alter default privileges in schema crv_sfile_data grant select on tables to public;
        """
        )
        new = create(p, "new")
        write(p, new, b"after")
        assert bytes(read(p, new)) == b"after"
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            p.execute("select * from crv_sfile_data.sf_page_1")


# A statement that waits for the object lock acts on what the holder
# committed, never on what it saw before it waited: (holder's statement,
# waiter's statement and isolation, error the waiter gets or None, waiter's
# result).
RR = " repeatable read"


@pytest.mark.parametrize(
    "first, second, error, result",
    [
        ("sf_delete({o})", "sf_write({o}, 'late'::bytea)", psycopg.errors.InternalError, None),
        (
            "sf_delete({o})",
            "sf_write({o}, 'late'::bytea)" + RR,
            psycopg.errors.SerializationFailure,
            None,
        ),
        ("sf_delete({o})", "sf_truncate({o})", psycopg.errors.InternalError, None),
        ("sf_trim({o}, 0)", "sf_trim({o}, 0)", psycopg.errors.InternalError, None),
        ("sf_trim({o}, 0)", "sf_trim({o}, 0)" + RR, psycopg.errors.SerializationFailure, None),
        ("sf_trim({o}, 3)", "sf_size({o})", None, 3),
        ("sf_trim({o}, 3)", "sf_size({o})" + RR, None, 7),  # the transaction's snapshot
        (
            "sf_revoke({o}, 'sf_other', 'update')",
            "sf_write({o}, 'late'::bytea)",
            psycopg.errors.InsufficientPrivilege,
            None,
        ),
        (
            "sf_revoke({o}, 'sf_other', 'all')",
            "sf_read({o})" + RR,
            psycopg.errors.InsufficientPrivilege,
            None,
        ),
    ],
)
def test_waiter_sees_what_the_lock_holder_committed(roles, first, second, error, result):
    second, rr, _ = second.partition(RR)
    with roles.connect(user="sf_owner") as c:
        oid = create(c)
        write(c, oid, b"payload")
        c.execute("select sf_grant(%s::int8::sfile, 'sf_other', 'all')", (oid,))
    o = f"{oid}::int8::sfile"
    outcome = {}

    def waiter():
        with roles.connect(user="sf_other", autocommit=not rr) as u:
            if rr:
                u.execute("set transaction isolation level" + rr)
            try:
                outcome["result"] = u.execute("select " + second.format(o=o)).fetchone()[0]
            except psycopg.Error as e:
                outcome["error"] = e

    with roles.connect(user="sf_owner", autocommit=False) as holder, roles.connect() as watch:
        holder.execute("select " + first.format(o=o))
        t = threading.Thread(target=waiter)
        t.start()
        wait_until(
            lambda: watch.execute(
                "select count(*) from pg_locks l join pg_stat_activity a using (pid)"
                " where not l.granted and a.usename = 'sf_other'"
            ).fetchone()[0]
            == 1,
            what="the second statement waits for the object lock",
        )
        holder.commit()
        t.join(60)
        assert not t.is_alive()
        if error is None:
            assert outcome.get("error") is None and outcome["result"] == result
        else:
            assert isinstance(outcome.get("error"), error), outcome
        blocks_, pages, counted = watch.execute(
            "select (select count(*) from crv_sfile_data.sf_block b where not exists"
            "  (select from crv_sfile_data.sf_descriptor d where d.sf_id = b.sf_id)),"
            " (select coalesce(sum(last_page - first_page + 1), 0) from crv_sfile_data.sf_block),"
            " (select coalesce(sum(page_count), 0) from crv_sfile_data.sf_partition)"
        ).fetchone()
        assert blocks_ == 0 and pages == counted  # no orphan blocks, page counts add up
