"""The library's SQL functions on three groups: running SQL on groups, the
manual-call guard, cluster state, versions, the CSN answers without CSN
snapshots, moving a group's server."""

import psycopg
import pytest

from crvtest.quillet_cluster import make_cluster, prove_remote_part
from crvtest import wait_until


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    nodes = make_cluster(pg_module_factory)
    for node in nodes:
        node.sql("create table t (k int, v text)")
        node.sql("create role plain login")
        node.sql("grant usage on schema quillet to plain")
    return nodes


def test_execution_on_groups(nodes):
    n1 = nodes[0]
    # The local group with schema sync off: manual execution on, sync off.
    assert n1.sql(
        "select * from quillet.execute_query(1, 'select current_setting(''quillet."
        "sync_schema''), current_setting(''quillet.manual_execution'')', true)"
        " as r(a text, b text)"
    ) == [("off", "on")]
    n1.sql("select quillet.execute_sql(2, 'insert into t values (2, ''two'')')")
    assert nodes[1].sql("select * from t") == [(2, "two")]
    n1.sql(
        "select quillet.broadcast_all_sql('insert into t values (9, current_setting("
        "''quillet.rgid''))')"
    )
    # Non-transactional and asynchronous: a plain synchronous send.
    n1.sql("select quillet.broadcast_sql('insert into t values (8, ''x'')', false, true, true)")
    rows = n1.sql(
        "select * from quillet.broadcast_query('select k, v from t where k = 9',"
        " add_rgid => true) as r(rgid int, k int, v text)"
    )
    assert rows == [(2, 9, "2"), (3, 9, "3")]
    rows = n1.sql(
        "select * from quillet.broadcast_query('select count(*) from t where k = 8',"
        " include_local => true) as r(n bigint)"
    )
    assert sorted(rows) == [(0,), (1,), (1,)]
    assert nodes[0].sql("select * from t where k = 9") == [(9, "1")]
    # Asynchronous inside a transaction, awaited.
    with n1.connect(autocommit=False) as c:
        c.execute(
            "select quillet.execute_sql(3, 'insert into t values (7, ''a'')', false, true," " true)"
        )
        c.execute("select quillet.execute_sql_wait_finish(3)")
        c.commit()
    assert nodes[2].sql("select count(*) from t where k = 7") == [(1,)]
    # Remote errors come back as they are.
    with pytest.raises(psycopg.errors.UndefinedTable, match="nosuch"):
        n1.sql("select quillet.execute_sql(2, 'select * from nosuch')")
    n1.sql("select quillet.take_locks()")
    assert n1.sql1("select quillet.am_coordinator()") is True
    with n1.connect(application_name="pgfdw:2") as c:
        # A name is no proof; the answer to the challenge is.
        assert c.execute("select quillet.am_coordinator()").fetchone()[0] is True
        prove_remote_part(c, 2)
        assert c.execute("select quillet.am_coordinator()").fetchone()[0] is False


ERRORS = [
    # (statement, error class, message)
    (
        "select quillet.execute_sql(null, 'select 1')",
        psycopg.errors.NullValueNotAllowed,
        "invalid argument 0",
    ),
    (
        "select quillet.execute_sql(2, null)",
        psycopg.errors.NullValueNotAllowed,
        "invalid argument 1",
    ),
    (
        "select * from quillet.execute_query(2, 'select 1', null) as r(a int)",
        psycopg.errors.NullValueNotAllowed,
        "invalid argument 2",
    ),
    (
        "select quillet.broadcast_sql('select 1', true, true, null)",
        psycopg.errors.NullValueNotAllowed,
        "invalid argument 3",
    ),
    (
        "select * from quillet.broadcast_query('select 1', add_rgid => null) as r(a int)",
        psycopg.errors.NullValueNotAllowed,
        "invalid argument 5",
    ),
    (
        "select quillet.execute_sql(77, 'select 1')",
        psycopg.errors.InternalError,
        "server for replication group id 77 not found",
    ),
    (
        "select quillet.get_attrs_definition(null, 't')",
        psycopg.errors.NullValueNotAllowed,
        "invalid argument 0",
    ),
    (
        "select quillet.trim_csnxid_map()",
        psycopg.errors.FeatureNotSupported,
        "CSN snapshots are not enabled",
    ),
    (
        "select quillet.trim_csnxid_map_ext(1, 'a')",
        psycopg.errors.InternalError,
        r"trim_csnxid_map_ext\(\) function is deprecated",
    ),
    (
        "select quillet.xact_csn('5')",
        psycopg.errors.FeatureNotSupported,
        'cannot get transaction state in the log when "enable_csn_snapshot" is "off"',
    ),
    (
        "select * from quillet.oldest_csn_snapshot()",
        psycopg.errors.FeatureNotSupported,
        "CSN snapshots are not enabled",
    ),
    (
        "select quillet.get_twophase_gid()",
        psycopg.errors.NoActiveSqlTransaction,
        "quillet.get_twophase_gid can only be used in transaction blocks",
    ),
    (
        "select quillet.check_creating_extension()",
        psycopg.errors.InternalError,
        "outside of CREATE EXTENSION or ALTER EXTENSION UPDATE",
    ),
    (
        "select quillet.break_distributed_deadlock(null)",
        psycopg.errors.NullValueNotAllowed,
        "invalid argument 0",
    ),
    (
        "call quillet.update_foreign_server(9, 'h', 1, 2, 0)",
        psycopg.errors.InternalError,
        "replication group 9: repgroup not found",
    ),
    (
        "call quillet.update_foreign_server(1, 'h', 1, 2, 0)",
        psycopg.errors.InternalError,
        "replication group 1: server OID not set",
    ),
    (
        "call quillet.update_foreign_server(2, null, 1, 2, 0)",
        psycopg.errors.NullValueNotAllowed,
        "invalid argument 1",
    ),
    (
        "call quillet.update_foreign_server(2, 'h', 1, 0, 0)",
        psycopg.errors.InvalidParameterValue,
        "weft_port",
    ),
]


@pytest.mark.parametrize("statement,error,message", ERRORS)
def test_errors(nodes, statement, error, message):
    with pytest.raises(error, match=message):
        nodes[0].sql(statement)


def test_versions_time_and_gid(nodes):
    n1 = nodes[0]
    assert n1.sql1("select quillet.get_library_version(true)") == "0.2.82"
    assert n1.sql1("select quillet.crv_version_num()") == 17000501
    a = n1.sql1("select quillet.get_instr_time()")
    b = n1.sql1("select quillet.get_instr_time()")
    assert 0 < a <= b
    assert "k integer" in n1.sql1("select quillet.get_attrs_definition('public', 't')")
    with n1.connect(autocommit=False) as c:
        gid = c.execute("select quillet.get_twophase_gid()").fetchone()[0]
        xid = c.execute("select pg_current_xact_id()::text").fetchone()[0]
        assert gid.startswith("pgfdw:") and f":{xid}:" in gid
        c.rollback()


def test_maintenance_and_pre_promote(nodes):
    n3 = nodes[2]
    assert n3.sql1("select quillet.maintenance_enabled()") is False
    n3.sql("select quillet.enable_maintenance()")
    assert n3.sql1("select quillet.maintenance_enabled()") is True
    n3.sql("select quillet.disable_maintenance()")
    assert n3.sql1("select quillet.maintenance_enabled()") is False
    # In pre-promote mode the filter refuses SHOW and ALTER SYSTEM here; the
    # exempt database keel_db reads and resets the setting.
    if not n3.sql1("select 1 from pg_database where datname = 'keel_db'"):
        n3.sql("create database keel_db")

    def mode():
        return n3.sql1("show quillet.pre_promote_mode", dbname="keel_db")

    try:
        n3.sql("select quillet.set_pre_promote_mode()")
        wait_until(lambda: mode() == "on", timeout=60, what="the reload")
        with pytest.raises(
            psycopg.errors.InternalError, match="database already in pre-promote mode"
        ):
            n3.sql("select quillet.set_pre_promote_mode()")
    finally:
        n3.sql("alter system reset quillet.pre_promote_mode", dbname="keel_db")
        n3.sql("select pg_reload_conf()", dbname="keel_db")
        wait_until(lambda: mode() == "off", timeout=60, what="the reload")


def test_update_foreign_server(nodes):
    n1, n2 = nodes[0], nodes[1]

    def options():
        return n1.sql1("select srvoptions from pg_foreign_server where srvname = 'quillet_rg_2'")

    before = options()
    with pytest.raises(
        psycopg.errors.ActiveSqlTransaction, match="cannot run inside a transaction block"
    ):
        with n1.connect(autocommit=False) as c:
            c.execute("call quillet.update_foreign_server(2, '127.0.0.1', %s, 7000, 5)", (n2.port,))
    assert options() == before
    # A hostile host stays a value; the weft port is added, then set.
    n1.sql("call quillet.update_foreign_server(2, %s, %s, 7000, 5)", ("it's;\\x", n2.port))
    assert f"port={n2.port}" in options() and "weft_port=7000" in options()
    assert "host=it's;\\x" in options()
    n1.sql("call quillet.update_foreign_server(2, '127.0.0.1', %s, 7001, 5)", (n2.port,))
    assert sorted(options()) == sorted(
        ["host=127.0.0.1", f"port={n2.port}", "dbname=postgres", "weft_port=7001"]
    )
    # The group is reachable at its address again.
    assert n1.sql1("select count(*) from quillet.execute_query(2, 'select 1') as r(a int)") == 1


def test_non_superuser_refused(nodes):
    n1 = nodes[0]
    for call in [
        "select quillet.restrict_manual_call()",
        "select quillet.execute_sql(2, 'select 1')",
        "select * from quillet.execute_query(1, 'select 1') as r(a int)",
        "select quillet.broadcast_sql('select 1')",
        "select * from quillet.broadcast_query('select 1') as r(a int)",
        "select quillet.break_distributed_deadlock(1)",
        "select quillet.enable_maintenance()",
        "select quillet.set_pre_promote_mode()",
        "call quillet.update_foreign_server(2, 'h', 1, 2, 0)",
    ]:
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            n1.sql(call, user="plain")
    assert n1.sql1("select quillet.maintenance_enabled()", user="plain") is False


def test_update_foreign_server_warns_when_standbys_lag(nodes, tmp_path):
    """A WAL receiver that never applies: the wait runs out, the change stays
    and the call succeeds with a warning."""
    import subprocess
    from crvtest.server import PGBIN

    n1, n3 = nodes[0], nodes[2]
    receiver = subprocess.Popen(
        [
            f"{PGBIN}/pg_receivewal",
            "-D",
            str(tmp_path),
            "-h",
            n1.host,
            "-p",
            str(n1.port),
            "-U",
            "postgres",
            "--no-loop",
            "-n",
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        wait_until(
            lambda: n1.sql1("select count(*) from pg_stat_replication") == 1,
            timeout=60,
            what="the WAL receiver",
        )
        notices = []
        with n1.connect() as c:
            c.add_notice_handler(
                lambda d: notices.append((d.severity_nonlocalized, d.message_primary))
            )
            c.execute("call quillet.update_foreign_server(3, '127.0.0.1', %s, 7100, 1)", (n3.port,))
        assert notices == [("WARNING", "timeout has expired while waiting for standbys")]
        assert "weft_port=7100" in n1.sql1(
            "select srvoptions from pg_foreign_server where srvname = 'quillet_rg_3'"
        )
    finally:
        receiver.terminate()
        receiver.wait(60)


def test_dump_tablespaces(nodes, tmp_path):
    n1 = nodes[0]
    assert n1.sql1("select quillet.dump_tablespaces()") is None
    name, quoted = "it's \"ts\"", '"it\'s ""ts"""'
    template = f"{tmp_path}/d{{rgid}}"

    def by_hand(statement):
        # A tablespace of this group only, as the dump's own script makes it.
        with n1.connect() as conn:
            conn.execute("set quillet.sync_schema = off")
            conn.execute(statement)

    by_hand(f"create tablespace {quoted} location '{template}'")
    try:
        n1.sql(f"alter tablespace {quoted} set (seq_page_cost = 2)")
        n1.sql(f"comment on tablespace {quoted} is 'a ''c'''")
        n1.sql(f"revoke all on tablespace {quoted} from postgres")
        n1.sql(f"grant create on tablespace {quoted} to plain with grant option")
        n1.sql(
            "insert into quillet.tablespaces (spcname, location) values (%s, %s)", (name, template)
        )
        script = n1.sql1("select quillet.dump_tablespaces()")
        assert script == (
            "SET quillet.sync_schema TO OFF;\n"
            f"CREATE TABLESPACE {quoted} OWNER postgres LOCATION '{template}';\n"
            f"ALTER TABLESPACE {quoted} SET (seq_page_cost=2);\n"
            f"COMMENT ON TABLESPACE {quoted} IS 'a ''c''';"
            f"REVOKE CREATE ON TABLESPACE {quoted} FROM postgres GRANTED BY postgres;\n"
            f"GRANT CREATE ON TABLESPACE {quoted} TO plain WITH GRANT OPTION"
            " GRANTED BY postgres;\n"
            "SET quillet.sync_schema TO ON;\n"
        )
        # The script re-creates what it describes.
        acl = n1.sql1("select spcacl::text from pg_tablespace where spcname = %s", (name,))
        by_hand(f"drop tablespace {quoted}")
        n1.psql(input=script)
        assert n1.sql1("select spcacl::text from pg_tablespace where spcname = %s", (name,)) == acl
        # The script makes each group's own tablespace; the record is the
        # cluster's, made again here as the drop took it away.
        n1.sql(
            "insert into quillet.tablespaces (spcname, location) values (%s, %s)", (name, template)
        )
        assert n1.sql1("select quillet.dump_tablespaces()") == script
    finally:
        n1.sql("delete from quillet.tablespaces")
        n1.sql(f"drop tablespace if exists {quoted}")


def test_session_is_blocked(nodes):
    from crvtest.threads import in_thread

    n1 = nodes[0]
    with n1.connect() as a, n1.connect() as b:
        a.execute("select pg_advisory_lock(42)")
        pa, pb = a.info.backend_pid, b.info.backend_pid
        query = "select quillet.quillet_test_session_is_blocked(%s, %s)"
        assert n1.sql1(query, (pb, [pa])) is False
        t, box = in_thread(lambda: b.execute("select pg_advisory_lock(42)"))
        wait_until(
            lambda: n1.sql1(query, (pb, [pa])) is True, timeout=60, what="the session to wait"
        )
        assert n1.sql1(query, (pb, [pa + 100000])) is False
        a.execute("select pg_advisory_unlock(42)")
        t.join(60)
        assert "error" not in box, box
    with pytest.raises(psycopg.errors.InternalError, match="array must not contain nulls"):
        n1.sql(query, (1, [1, None]))
    with pytest.raises(psycopg.errors.NullValueNotAllowed, match="invalid argument 1"):
        n1.sql("select quillet.quillet_test_session_is_blocked(1, null)")
