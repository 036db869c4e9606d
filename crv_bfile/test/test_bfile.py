"""Files in registered directories: handles, direct calls, comparisons,
MD5, rights combined over roles, and names that try to leave the directory."""

import hashlib
import os
import threading

import psycopg
import pytest


def q(c, sql, *args):
    return c.execute(sql, args).fetchone()[0]


def test_handles_read_write_append(db):
    (db.files / "h.bin").write_bytes(b"0123456789")
    with db.connect() as c:
        h = q(c, "select bfile_open(bfile_make('files', 'h.bin'), 3)")
        assert q(c, "select bfile_length(%s)", h) == 10
        assert bytes(q(c, "select bfile_read(%s)", h)) == b"0123456789"
        assert bytes(q(c, "select bfile_read(%s, 7, 100)", h)) == b"789"  # what remains
        c.execute("select bfile_write(%s, 'ab'::bytea)", (h,))  # appends
        c.execute("select bfile_write(%s, 'XY'::bytea, 0)", (h,))  # overwrites, no truncation
        assert (db.files / "h.bin").read_bytes() == b"XY23456789ab"
        with pytest.raises(
            psycopg.errors.InvalidParameterValue, match="requested length should be positive"
        ):
            c.execute("select bfile_read(%s, 12, -1)", (h,))
        with pytest.raises(
            psycopg.errors.InvalidParameterValue, match="requested offset should be not negative"
        ):
            c.execute("select bfile_read(%s, -1, 5)", (h,))
        c.execute("select bfile_close(%s)", (h,))
        with pytest.raises(psycopg.errors.InvalidParameterValue, match="invalid BFILE handler"):
            c.execute("select bfile_close(%s)", (h,))
        with pytest.raises(psycopg.errors.InvalidParameterValue, match="invalid BFILE handler"):
            c.execute("select bfile_read(12345)")
        # handles outlive transactions and are all closed at once
        hs = [q(c, "select bfile_open(bfile_make('files', 'h.bin'))") for _ in range(3)]
        assert len(set(hs)) == 3
        assert q(c, "select bfile_close_all()") == 3


def test_direct_calls_and_md5(db):
    data = os.urandom(200000)
    with db.connect() as c:
        c.execute("select bfile_write_direct(bfile_make('files', 'd.bin'), %s)", (data,))
        with pytest.raises(psycopg.errors.DuplicateFile):
            c.execute("select bfile_write_direct(bfile_make('files', 'd.bin'), 'x'::bytea)")
        assert q(c, "select bfile_length_direct(bfile_make('files', 'd.bin'))") == len(data)
        assert (
            bytes(q(c, "select bfile_read_direct(bfile_make('files', 'd.bin'), 100, 50)"))
            == data[100:150]
        )
        assert (
            q(c, "select bfile_md5(bfile_make('files', 'd.bin'))") == hashlib.md5(data).hexdigest()
        )
        assert q(c, "select bfile_fileexists(bfile_make('files', 'd.bin'))") is True
        c.execute("select bfile_delete(bfile_make('files', 'd.bin'))")
        assert q(c, "select bfile_fileexists(bfile_make('files', 'd.bin'))") is False
        (db.files / "empty").write_bytes(b"")
        with pytest.raises(
            psycopg.errors.InvalidParameterValue, match="requested length should be positive"
        ):
            c.execute("select bfile_read_direct(bfile_make('files', 'empty'))")


@pytest.mark.parametrize(
    "a, b, args, expected",
    [
        (b"abc", b"abc", "", 0),
        (b"abc", b"abd", "", -1),
        (b"abd", b"abc", "", 1),
        (b"abc", b"abcd", "", -1),  # equal bytes, the lengths decide
        (b"x" * 9000 + b"a", b"x" * 9000 + b"b", "", -1),
        (b"x" * 9000 + b"a", b"x" * 9000 + b"b", ", 9000", 0),
        (b"zabc", b"abc", ", 3, 1, 0", 0),
    ],
)
def test_compare(db, a, b, args, expected):
    (db.files / "c1").write_bytes(a)
    (db.files / "c2").write_bytes(b)
    with db.connect() as c:
        assert (
            q(
                c,
                f"select bfile_compare(bfile_make('files', 'c1'), bfile_make('files', 'c2'){args})",
            )
            == expected
        )


# bfile_make_dir_id refuses some names itself; a value built by hand
# reaches the check every file function makes.
@pytest.mark.parametrize("build", ["bfile_make_dir_id(1, %s)", "row(1, %s)::bfile"])
@pytest.mark.parametrize("name", ["../x", "..", ".", "/etc/passwd", "a/b", "a\\b", "link", "sub"])
def test_names_cannot_leave_the_directory(db, name, build):
    outside = db.files.parent / "outside.txt"
    outside.write_text("outside")
    if not (db.files / "link").exists():
        os.symlink(outside, db.files / "link")
        (db.files / "sub").mkdir()
    with db.connect() as c:
        with pytest.raises(psycopg.Error) as e:
            c.execute(f"select bfile_read_direct({build})", (name,))
        assert "outside" not in str(e.value)
        with pytest.raises(psycopg.Error):
            c.execute(f"select bfile_write_direct({build}, 'x'::bytea)", (name,))
    assert outside.read_text() == "outside"


def test_rights_from_two_roles(db):
    (db.files / "r.txt").write_bytes(b"r")
    with db.connect() as c:
        c.execute("drop role if exists bf_user, bf_reader, bf_writer")
        c.execute(
            "create role bf_reader; create role bf_writer; create role bf_user login in role bf_reader"
        )
        c.execute("delete from bfile_directory_roles")
        c.execute(
            "insert into bfile_directory_roles values (1, 'bf_reader', 1), (1, 'bf_writer', 2)"
        )
    with db.connect(user="bf_user") as u:
        h = q(u, "select bfile_open(bfile_make('files', 'r.txt'))")
        assert bytes(q(u, "select bfile_read(%s)", h)) == b"r"
        with pytest.raises(psycopg.errors.InsufficientPrivilege, match="access denied"):
            u.execute("select bfile_open(bfile_make('files', 'r.txt'), 3)")
        db.sql("grant bf_writer to bf_user")
        h = q(
            u, "select bfile_open(bfile_make('files', 'r.txt'), 3)"
        )  # read from one, write from the other
        u.execute("select bfile_write(%s, 'w'::bytea)", (h,))
        # directories and rights are registered by superusers only
        for sql in [
            "insert into bfile_directories values (9, 'root', '/')",
            "update bfile_directory_roles set rights = 3",
            "update bfile_directories set path = '/'",
        ]:
            with pytest.raises(psycopg.errors.InsufficientPrivilege):
                u.execute(sql)
    assert (db.files / "r.txt").read_bytes() == b"rw"


def test_null_and_bad_arguments(db):
    cases = [
        ("select bfile_make(null, 'a')", "null directory alias"),
        ("select bfile_make('nope', 'a')", 'can not find directory alias "nope"'),
        ("select bfile_open(bfile_make('files', 'a'), 4)", "invalid access mask"),
        ("select bfile_open(bfile_make('files', 'missing'))", "could not open file"),
        ("select bfile_read_direct(null)", "null BFILE"),
        (
            "select bfile_read_direct(bfile_make_dir_id(77, 'a'))",
            "can not find directory identifier 77",
        ),
        ("select bfile_compare(bfile_make('files', 'a'), null)", "null BFILE 2"),
        ("select bfile_write(null, 'a')", "null BFILE handler"),
    ]
    with db.connect() as c:
        for sql, message in cases:
            with pytest.raises(psycopg.Error, match=message):
                c.execute(sql)


def test_version_1_0_reads_role_oids(pg_factory, tmp_path):
    server = pg_factory.create()
    (tmp_path / "f").write_bytes(b"old")
    with server.connect() as c:
        c.execute("create extension crv_bfile version '1.0'")
        c.execute("create role old_user login")
        c.execute("insert into bfile_directories values (1, 'files', %s)", (str(tmp_path),))
        c.execute("insert into bfile_directory_roles values (1, 'old_user'::regrole, 1)")
    with server.connect(user="old_user") as u:
        assert bytes(q(u, "select bfile_read_direct(bfile_make('files', 'f'))")) == b"old"
    server.sql("alter extension crv_bfile update to '1.1'")
    assert server.sql1("select role::text from bfile_directory_roles") == "old_user"
    with server.connect(user="old_user") as u:
        assert bytes(q(u, "select bfile_read_direct(bfile_make('files', 'f'))")) == b"old"
        assert q(u, "select bfile_md5(bfile_make('files', 'f'))") == hashlib.md5(b"old").hexdigest()


def run_bounded(db, sql, release, limit=60):
    """Runs `sql` in its own session; if it is still running after `limit`
    seconds, `release()` must end it, and the test fails."""
    outcome = {}

    def call():
        with db.connect() as c:
            try:
                outcome["result"] = c.execute(sql).fetchone()
            except psycopg.Error as e:
                outcome["error"] = e

    t = threading.Thread(target=call)
    t.start()
    t.join(limit)
    if t.is_alive():
        release()
        t.join()
        pytest.fail(f"still running after {limit} s: {sql}")
    return outcome


@pytest.mark.parametrize(
    "sql",
    [
        "select bfile_open({f})",
        "select bfile_open({f}, 2)",
        "select bfile_open({f}, 3)",
        "select bfile_read_direct({f})",
        "select bfile_md5({f})",
        "select bfile_compare({f}, bfile_make('files', 'plain'))",
        "select bfile_compare(bfile_make('files', 'plain'), {f})",
        "select bfile_length_direct({f})",
        "select bfile_write_direct({f}, 'x'::bytea)",
    ],
)
@pytest.mark.parametrize("build", ["bfile_make('files', 'fifo')", "row(1, 'fifo')::bfile"])
def test_fifo_is_refused_without_waiting_for_a_writer(db, sql, build):
    fifo = db.files / "fifo"
    if not fifo.exists():
        os.mkfifo(fifo)
    (db.files / "plain").write_bytes(b"plain")

    def release():
        # Opening both ends here lets an open blocked in the server return.
        os.close(os.open(fifo, os.O_RDWR | os.O_NONBLOCK))

    outcome = run_bounded(db, sql.format(f=build), release)
    assert isinstance(outcome.get("error"), psycopg.errors.WrongObjectType), outcome
    assert "is not a regular file" in str(outcome["error"])
    exists = run_bounded(db, f"select bfile_fileexists({build})", release)
    assert exists.get("result") == (False,), exists


# A comparison reads at most 1 GB and then ends on its own, in well under a
# second on a fast machine; twenty of them in one PL/pgSQL expression, where
# nothing between the calls checks for interrupts, outlast the timeout, so
# only a loop that checks lets the handler see it.
COMPARE = " + ".join(
    ["bfile_compare(bfile_make('files', 'huge'), bfile_make('files', 'huge2'), 1073741819)"] * 20
)


@pytest.mark.parametrize(
    "sql, error",
    [
        (
            "select bfile_md5(bfile_make('files', 'huge'))",
            "canceling statement due to statement timeout",
        ),
        (
            f"""do $$ declare r int; begin
            begin r := {COMPARE}; exception when query_canceled then raise exception 'ended inside'; end;
            raise exception 'ran to the end';
        end $$""",
            "ended inside",
        ),
    ],
)
def test_long_hash_and_compare_honour_statement_timeout(db, sql, error):
    # Sparse files: reading them takes far longer than any test may run.
    for name in ("huge", "huge2"):
        with open(db.files / name, "wb") as f:
            f.truncate(1 << 40)

    def release():
        # A loop that ignores the timeout ends at end of file.
        for name in ("huge", "huge2"):
            os.truncate(db.files / name, 0)

    outcome = run_bounded(db, f"set statement_timeout = '500ms'; {sql}", release, limit=120)
    assert error in str(outcome.get("error")), outcome
