"""Syncpoint records written into a group's WAL and found again by a server
in recovery: a streaming standby whose replay is paused, and a restore from
the archive that is restarted and then stopped at the cut."""

import os

import psycopg
import pytest

from crvtest import wait_until
from crvtest.server import Server

from crvtest.quillet_cluster import QUILLET_CONF, quillet_server

STAMP = "2026-01-02 03:04:05.123456+00"


def make_group_node(factory, conf=None):
    """A member of group 1 that knows of groups 2 and 3 (never reached)."""
    node = quillet_server(factory, conf={"quillet.rgid": 1, **(conf or {})})
    script = [
        "create extension quillet cascade;",
        "insert into quillet.repgroups values (1, null);",
    ]
    for j in (2, 3):
        script += [
            f"create server quillet_rg_{j} foreign data wrapper postgres_fdw"
            f" options (host '127.0.0.1', port '1', dbname 'postgres');",
            f"insert into quillet.repgroups select {j}, oid from pg_foreign_server"
            f" where srvname = 'quillet_rg_{j}';",
        ]
    node.psql("-1", input="\n".join(script))
    return node


def write(node, csn, entries, stamp=STAMP):
    """Writes one record; entries are (rgid, lsn text). Returns its LSN."""
    return node.sql1(
        "select quillet.pg_write_syncpoint(%s, %s::timestamptz,"
        " array(select (r, l::pg_lsn)::quillet.rgidlsn"
        "       from unnest(%s::int[], %s::text[]) u(r, l)))",
        (csn, stamp, [e[0] for e in entries], [e[1] for e in entries]),
    )


def syncpoint(node):
    with node.connect() as c:
        # A reader that waits for WAL that never comes fails the test, not CI.
        c.execute("set timezone = 'UTC'; set statement_timeout = '60s'")
        return c.execute("select * from quillet.get_syncpoint()").fetchall()


def rows(csn, entries):
    return [(str(csn), STAMP, str(r), l) for r, l in entries]


@pytest.fixture(scope="module")
def pair(pg_module_factory):
    primary = make_group_node(pg_module_factory)
    standby = pg_module_factory.replica(primary)
    return primary, standby


def replayed(primary, standby):
    lsn = primary.sql1("select pg_current_wal_lsn()")
    wait_until(
        lambda: standby.sql1("select pg_last_wal_replay_lsn() >= %s::pg_lsn", (lsn,)),
        timeout=120,
        what="replay on the standby",
    )


def pause(standby):
    standby.sql("select pg_wal_replay_pause()")
    wait_until(
        lambda: standby.sql1("select pg_get_wal_replay_pause_state()") == "paused",
        timeout=60,
        what="paused replay",
    )


def received(primary, standby):
    lsn = primary.sql1("select pg_current_wal_flush_lsn()")
    wait_until(
        lambda: standby.sql1("select pg_last_wal_receive_lsn() >= %s::pg_lsn", (lsn,)),
        timeout=120,
        what="WAL received by the standby",
    )


@pytest.fixture
def paused(pair):
    """The standby caught up, then paused: what the primary writes next lies
    ahead of its replay position."""
    primary, standby = pair
    standby.sql("select pg_wal_replay_resume()")
    replayed(primary, standby)
    pause(standby)
    yield primary, standby
    standby.sql("select pg_wal_replay_resume()")


AHEAD = "ahead"  # replaced by an LSN past the standby's replay position
GROUPS = [(1, AHEAD), (2, "0/5000028"), (3, "1/A0")]


@pytest.mark.parametrize(
    "records, chosen",
    [
        ([(10, GROUPS)], 10),
        # The latest suitable record wins.
        ([(10, GROUPS), (11, GROUPS)], 11),
        # Records for another number of groups are skipped, before and after.
        (
            [
                (9, GROUPS[:2]),
                (10, GROUPS),
                (11, GROUPS + [(4, AHEAD)]),
                (12, GROUPS[:1]),
                (13, []),
            ],
            10,
        ),
        # This group's position is not ahead of replay any more.
        ([(10, GROUPS), (11, [(1, "0/1"), *GROUPS[1:]])], 10),
        # No entry for this group.
        ([(10, GROUPS), (11, [(4, AHEAD), *GROUPS[1:]])], 10),
    ],
    ids=["one", "latest", "other-count", "behind-replay", "other-groups"],
)
def test_latest_suitable_syncpoint_ahead_of_replay(paused, records, chosen):
    primary, standby = paused
    ahead = primary.sql1("select (pg_current_wal_lsn() + 1)::text")
    expected = None
    for csn, entries in records:
        entries = [(r, ahead if l == AHEAD else l) for r, l in entries]
        write(primary, csn, entries)
        if csn == chosen:
            expected = rows(csn, entries)
    received(primary, standby)
    assert syncpoint(standby) == expected


@pytest.mark.parametrize(
    "records",
    [[], [(10, GROUPS[:2])], [(10, [(1, "0/1"), *GROUPS[1:]])]],
    ids=["none", "other-count", "behind-replay"],
)
def test_no_suitable_syncpoint_ahead(paused, records):
    primary, standby = paused
    ahead = primary.sql1("select (pg_current_wal_lsn() + 1)::text")
    for csn, entries in records:
        write(primary, csn, [(r, ahead if l == AHEAD else l) for r, l in entries])
    received(primary, standby)
    with pytest.raises(
        psycopg.errors.InternalError_,
        match=r"could not (read WAL record|find a valid record) (at|after) ",
    ):
        syncpoint(standby)


def test_replayed_records_are_behind(paused):
    primary, standby = paused
    entries = [(1, primary.sql1("select (pg_current_wal_lsn() + 1)::text")), *GROUPS[1:]]
    write(primary, 20, entries)
    received(primary, standby)
    assert syncpoint(standby) == rows(20, entries)
    standby.sql("select pg_wal_replay_resume()")
    replayed(primary, standby)
    pause(standby)
    with pytest.raises(psycopg.errors.InternalError_, match="could not"):
        syncpoint(standby)


@pytest.mark.parametrize(
    "args, error",
    [
        ("1, now(), array[]::quillet.rgidlsn[]", None),
        ("null, now(), array[]::quillet.rgidlsn[]", "invalid argument 0"),
        ("1, null, array[]::quillet.rgidlsn[]", "invalid argument 1"),
        ("1, now(), null", "invalid argument 2"),
        ("-1, now(), array[]::quillet.rgidlsn[]", "syncpoint csn must not be negative"),
        ("1, 'infinity', array[]::quillet.rgidlsn[]", "syncpoint timestamp must be finite"),
        ("1, '-infinity', array[]::quillet.rgidlsn[]", "syncpoint timestamp must be finite"),
        ("1, now(), array[null]::quillet.rgidlsn[]", "syncpoint entries must not be NULL"),
        ("1, now(), array[(1, null)]::quillet.rgidlsn[]", "must have both rgid and lsn"),
        ("1, now(), array[(null, '0/1')]::quillet.rgidlsn[]", "must have both rgid and lsn"),
        ("1, now(), array[[(1, '0/1')], [(2, '0/2')]]::quillet.rgidlsn[]", "one-dimensional"),
    ],
)
def test_write_refuses_bad_input(pair, args, error):
    primary, _ = pair
    primary.sql("create extension if not exists pg_walinspect")
    before = primary.sql1("select pg_current_wal_insert_lsn()")
    call = f"select quillet.pg_write_syncpoint({args})"
    if error is None:
        primary.sql(call)
    else:
        with pytest.raises(psycopg.Error, match=error):
            primary.sql(call)
    # A flushed record of its own closes the range to inspect.
    primary.sql("select pg_logical_emit_message(false, 'syncpoint-test', '', true)")
    written = primary.sql1(
        "select count(*) from pg_get_wal_records_info(%s,"
        " pg_current_wal_flush_lsn())"
        " where resource_manager = 'quillet_syncpoint'",
        (before,),
    )
    assert written == (1 if error is None else 0)


def test_write_is_for_superusers_on_a_primary(pair):
    primary, standby = pair
    primary.sql("create role syncpoint_writer login")
    primary.sql("grant usage on schema quillet to syncpoint_writer")
    replayed(primary, standby)
    call = "select quillet.pg_write_syncpoint(1, now(), array[(1, '0/1')]::quillet.rgidlsn[])"
    with primary.connect(user="syncpoint_writer") as c:
        with pytest.raises(
            psycopg.errors.InsufficientPrivilege, match="permission denied for function"
        ):
            c.execute(call)
    primary.sql("grant execute on function quillet.pg_write_syncpoint to syncpoint_writer")
    with primary.connect(user="syncpoint_writer") as c:
        with pytest.raises(psycopg.errors.InsufficientPrivilege, match="must be superuser"):
            c.execute(call)
    with pytest.raises(
        psycopg.errors.ReadOnlySqlTransaction,
        match=r"cannot execute pg_write_syncpoint\(\) during recovery",
    ):
        standby.sql(call)
    # Reading runs the restore command and writes into pg_wal.
    with standby.connect(user="syncpoint_writer") as c:
        with pytest.raises(
            psycopg.errors.InsufficientPrivilege,
            match="permission denied for function get_syncpoint",
        ):
            c.execute("select * from quillet.get_syncpoint()")


def test_get_syncpoint_on_a_primary(pair):
    primary, _ = pair
    with pytest.raises(
        psycopg.errors.ObjectNotInPrerequisiteState,
        match="cannot wait for syncpoint when instance is not in recovery",
    ):
        syncpoint(primary)


def segment_of(node, lsn):
    return node.sql1("select pg_walfile_name(%s::pg_lsn)", (lsn,))


def wal_files(node):
    return {r[0] for r in node.sql("select name from pg_ls_waldir()")}


def wait_paused(node):
    wait_until(
        lambda: node.sql1("select pg_get_wal_replay_pause_state()") == "paused",
        timeout=120,
        what="recovery paused at its target",
    )


def test_restore_finds_the_cut_in_the_archive_and_stops_there(pg_module_factory, tmp_path):
    archive = tmp_path / "archive"
    archive.mkdir()
    primary = make_group_node(
        pg_module_factory, conf={"archive_mode": "on", "archive_command": f"cp %p {archive}/%f"}
    )
    restore = Server(
        "restore",
        primary.preload,
        {
            **primary.conf,
            "archive_mode": "off",
            "recovery_prefetch": "off",
            "restore_command": f"cp {archive}/%f %p",
            "recovery_target_action": "pause",
        },
    )
    pg_module_factory.servers.append(restore)
    restore._run(
        [
            f"{os.environ.get('CORVANE_PGBIN', '/usr/lib/postgresql/17/bin')}/pg_basebackup",
            "-D",
            restore.datadir,
            "-X",
            "stream",
            "-c",
            "fast",
            "-d",
            primary.conninfo(),
        ],
        "pg_basebackup",
    )

    primary.sql("create table marks (what text)")
    primary.sql("insert into marks values ('before')")
    target = primary.sql1("select pg_current_wal_lsn()::text")
    primary.sql("insert into marks values ('between')")
    primary.sql("select pg_switch_wal()")
    primary.sql("insert into marks values ('cut')")
    cut = primary.sql1("select pg_current_wal_lsn()::text")
    entries = [(1, cut), *GROUPS[1:]]
    segment = segment_of(primary, write(primary, 30, entries))
    primary.sql("insert into marks values ('after')")
    last = segment_of(primary, primary.sql1("select pg_current_wal_lsn()"))
    primary.sql("select pg_switch_wal()")
    wait_until(
        lambda: (primary.sql1("select last_archived_wal from pg_stat_archiver") or "") >= last,
        timeout=120,
        what="archived WAL",
    )

    restore.set_conf(recovery_target_lsn=target)
    open(os.path.join(restore.datadir, "recovery.signal"), "w").close()
    restore.start()
    wait_paused(restore)
    assert segment not in wal_files(restore)
    assert syncpoint(restore) == rows(30, entries)
    # The segment restored from the archive is kept under its own name.
    files = wal_files(restore)
    assert segment in files
    assert not [f for f in files if f.startswith("RECOVERYXLOG")]

    restore.restart()
    wait_paused(restore)
    assert syncpoint(restore) == rows(30, entries)

    restore.sql("select quillet.set_recovery_target_lsn(%s::pg_lsn)", (cut,))
    restore.restart()
    wait_paused(restore)
    assert restore.sql1("select pg_last_wal_replay_lsn() >= %s::pg_lsn", (cut,))
    assert restore.sql("select what from marks order by what") == [
        ("before",),
        ("between",),
        ("cut",),
    ]


def test_crash_recovery_beside_the_other_resource_manager(pg_module_factory):
    """ramtab registers a resource manager of its own: both load, and crash
    recovery replays a syncpoint record."""
    node = pg_module_factory.create(
        preload=("postgres_fdw", "quillet", "ramtab"),
        conf={
            **QUILLET_CONF,
            "quillet.rgid": 1,
            "ramtab.shared_pool_size": 128,
            "ramtab.undo_size": 128,
        },
    )
    node.sql("create extension quillet cascade")
    node.sql("create extension pg_walinspect")
    at = write(node, 40, [(1, "0/1")])
    node.kill_backend()
    node.wait_ready()
    assert node.sql(
        "select resource_manager, record_type from pg_get_wal_record_info(%s)", (at,)
    ) == [("quillet_syncpoint", "SYNCPOINT")]
