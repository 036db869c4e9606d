"""keel's start-up: settings, shared state, the unconfigured warning and the
start of a configured node in recovery."""

import os
import shutil

import psycopg
import pytest

from crvtest import ServerError, wait_until
from crvtest.keel_cluster import kill_postmaster


@pytest.fixture(scope="module")
def plain(pg_module_factory):
    """keel preloaded on a node without keel.id/host/port."""
    return pg_module_factory.create(preload=["keel"], conf={"keel.id": 5})


@pytest.mark.parametrize(
    "name, default, context",
    [
        ("keel.host", None, "postmaster"),
        ("keel.port", "0", "postmaster"),
        ("keel.nquorum", "1", "sighup"),
        ("keel.minnodes", "1", "sighup"),
        ("keel.heartbeat_send_period", "1000", "sighup"),
        ("keel.heartbeat_max_lost", "10", "sighup"),
        ("keel.no_wal_on_follower", "20000", "sighup"),
        ("keel.sync_standbys_min", "-1", "sighup"),
        ("keel.wendrel_status", "0", "postmaster"),
        ("keel.use_ssl", "off", "postmaster"),
        ("keel.autorewind", "off", "sighup"),
        ("keel.node_priority", "-1", "sighup"),
        ("keel.can_be_leader", "on", "sighup"),
        ("keel.can_vote", "on", "sighup"),
        ("keel.flw_ro", "on", "sighup"),
        ("keel.callbacks_timeout", "10000", "sighup"),
        ("keel.KeelLog_log_level", "log", "superuser"),
        ("keel.KcpTransportWarn_log_level", "debug4", "superuser"),
        ("keel.NodeControllerDebug_log_level", "debug4", "superuser"),
        ("keel.KcpTransportSSLDebug_log_level", "debug4", "superuser"),
    ],
)
def test_setting_defaults(plain, name, default, context):
    row = plain.sql(
        "select boot_val, context from pg_settings where lower(name) = lower(%s)", (name,)
    )
    assert row == [(default, context)]


def test_ssl_files_default_to_the_extension_folder(plain):
    cert = plain.sql1("show keel.ssl_certificate")
    key = plain.sql1("show keel.ssl_private_key")
    assert cert.endswith("/extension/keel_pub_cert.pem")
    assert key.endswith("/extension/keel_priv_key.pem")


@pytest.mark.parametrize(
    "name, value",
    [
        ("keel.heartbeat_send_period", "499"),
        ("keel.heartbeat_max_lost", "2"),
        ("keel.no_wal_on_follower", "4999"),
        ("keel.nquorum", "0"),
        ("keel.sync_standbys_min", "-2"),
        ("keel.callbacks_timeout", "999"),
    ],
)
def test_settings_below_their_minimum_are_refused(plain, name, value):
    with pytest.raises(psycopg.errors.InvalidParameterValue):
        plain.sql(f"alter system set {name} = {value}")


def test_category_levels_take_the_server_level_names(plain):
    with plain.connect() as c:
        c.execute("set keel.KcpTransportLog_log_level = 'log'")
        assert c.execute("show keel.KcpTransportLog_log_level").fetchone()[0] == "log"
        with pytest.raises(psycopg.errors.InvalidParameterValue):
            c.execute("set keel.KcpTransportLog_log_level = 'loud'")
    # Level settings belong to superusers.
    plain.sql("create role keel_plain_user login")
    with plain.connect(user="keel_plain_user") as c:
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            c.execute("set keel.KeelLog_log_level = 'debug1'")


def test_prefix_is_reserved(plain):
    with pytest.raises(psycopg.Error, match="reserved prefix"):
        plain.sql("set keel.no_such_setting = 1")


def test_unconfigured_node_runs_without_worker(plain):
    log = plain.log_text()
    assert "[Keel] Keel worker start failed: keel.host, keel.port and keel.id must be set" in log
    assert "Registering Keel worker" not in log
    assert (
        plain.sql1("select count(*) from pg_stat_activity where backend_type = 'Keel worker'") == 0
    )
    assert not os.path.exists(os.path.join(plain.datadir, "standby.signal"))
    assert plain.sql1("select pg_is_in_recovery()") is False


def test_shared_state_is_allocated(plain):
    rows = dict(
        plain.sql(
            "select name, size from pg_shmem_allocations "
            "where name in ('keel', 'KeelMeasureTime')"
        )
    )
    assert set(rows) == {"keel", "KeelMeasureTime"}
    # Four 2048-byte texts of the configuration area, 31-entry mirrors.
    assert rows["keel"] > 4 * 2048


def test_configured_node_starts_in_recovery_with_its_worker(keel_node):
    node = keel_node(1)
    srv = node.server
    assert os.path.exists(os.path.join(srv.datadir, "standby.signal"))
    assert srv.sql1("select pg_is_in_recovery()") is True
    srv.wait_for_log(r"\[Keel\] Registering Keel worker")
    srv.wait_for_log(r"\[Keel\] Keel worker started")
    # The managed replication settings reach the server through its own file.
    wait_until(lambda: os.path.exists(node.path("keel.replication.conf")), what="replication conf")
    with open(os.path.join(srv.datadir, "postgresql.conf")) as f:
        assert "pg_keel/keel.replication.conf" in f.read()


def test_alter_system_of_a_managed_setting_is_refused(keel_node):
    srv = keel_node(1).server
    for stmt in (
        "alter system set primary_conninfo = 'host=elsewhere'",
        "alter system set primary_slot_name = 'other'",
        "alter system set synchronous_standby_names = '*'",
        "alter system reset synchronous_standby_names",
    ):
        with pytest.raises(
            psycopg.errors.CantChangeRuntimeParam,
            match="ALTER SYSTEM is not allowed: this option is managed by Keel",
        ):
            srv.sql(stmt)
    with open(os.path.join(srv.datadir, "postgresql.auto.conf")) as f:
        assert "primary_conninfo" not in f.read()
    # Other settings, and a reset of all, are left to the server; from
    # inside a function too, but not inside a transaction block.
    srv.sql("alter system set work_mem = '5MB'")
    srv.sql("do $$ begin alter system set work_mem = '7MB'; end $$")
    with open(os.path.join(srv.datadir, "postgresql.auto.conf")) as f:
        assert "work_mem = '7MB'" in f.read()
    with srv.connect() as conn:
        conn.execute("begin")
        with pytest.raises(psycopg.errors.ActiveSqlTransaction):
            conn.execute("do $$ begin alter system set work_mem = '9MB'; end $$")
    with pytest.raises(psycopg.errors.CantChangeRuntimeParam, match="managed by Keel"):
        srv.sql("do $$ begin alter system set primary_slot_name = 'x'; end $$")
    srv.sql("alter system reset all")


def test_a_node_whose_rewind_was_cut_short_does_not_start(keel_node):
    # The restart helper was killed while pg_rewind ran: keel's files still
    # wait beside the data directory, which may be partly rewound.
    node = keel_node(1, start=False)
    srv = node.server
    aside = srv.datadir + ".keel-rewind"
    os.makedirs(os.path.join(aside, "pg_keel"))
    with pytest.raises(ServerError):
        srv.start(timeout=30)
    assert "a rewind of this data directory was interrupted" in srv.log_text()
    assert f'wait in "{aside}"' in srv.log_text()
    os.rmdir(os.path.join(aside, "pg_keel"))
    os.rmdir(aside)
    srv.start()
    assert srv.sql1("select pg_is_in_recovery()") is True


# pg_rewind cannot copy a socket file: every node may be a rewind's source.
@pytest.mark.parametrize("where", ["datadir", "relative", "subfolder", "symlink"])
def test_sockets_in_the_data_directory_are_refused(keel_node, where):
    node = keel_node(1, start=False)
    srv = node.server
    sub = os.path.join(srv.datadir, "run")
    os.makedirs(sub)
    # A folder outside that leads into the data directory.
    link = os.path.join(srv.base, "run-link")
    os.symlink(sub, link)
    folder = {"datadir": srv.datadir, "relative": ".", "subfolder": sub, "symlink": link}[where]
    srv.set_conf(unix_socket_directories=f"{srv.base}, {folder}")
    with pytest.raises(ServerError):
        srv.start(timeout=30)
    assert "unix_socket_directories must not lie in the data directory" in srv.log_text()
    assert not any(name.startswith(".s.PGSQL") for name in os.listdir(srv.datadir))
    srv.set_conf(unix_socket_directories=srv.base)
    srv.start()


def test_a_copy_of_a_running_node_does_not_join_its_cluster(keel_node, pg_factory):
    # A base backup of a running node carries its keel.id, address and
    # members: started as it is, it would be a second node 1.
    node = keel_node(1)
    srv = node.server
    assert node.read("keel.running") == b"1\n"
    copy = pg_factory.replica(srv, start=False)
    with pytest.raises(ServerError):
        copy.start(timeout=30)
    assert "this data directory is a copy of node 1 taken while it ran" in copy.log_text()

    # The node itself: a clean stop takes its mark away, a crash keeps it,
    # and neither stops its next start.
    srv.stop()
    assert not os.path.exists(node.path("keel.running"))
    srv.start()
    kill_postmaster(srv)
    assert os.path.exists(node.path("keel.running"))
    srv.start()
    assert srv.sql1("select pg_is_in_recovery()") is True

    # Run apart from the cluster, as the hint says.
    shutil.rmtree(os.path.join(copy.datadir, "pg_keel"))
    copy.preload = []
    copy.write_conf()
    copy.start()
    assert copy.sql1("select pg_is_in_recovery()") is True
