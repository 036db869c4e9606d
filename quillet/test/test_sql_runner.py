"""The SQL runner on three groups: where commands run, what travels with them,
rows and errors that come back, asynchronous sends, the metadata lock."""

import psycopg
import pytest

from crvtest.quillet_cluster import (
    ADD_RGID,
    ASYNC,
    INCLUDE_LOCAL,
    MANUAL_EXECUTION,
    NON_TRANSACTIONAL,
    NO_SYNC_SCHEMA,
    RETURN_ROWS,
    make_cluster,
)


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    nodes = make_cluster(pg_module_factory)
    for node in nodes:
        node.sql("create table t (k int, v text)")
    return nodes


@pytest.fixture
def n1(nodes):
    for node in nodes:
        node.sql("truncate t")
    return nodes[0]


def remote_rows(node, rgid, query, cols, flags=RETURN_ROWS):
    return node.sql(
        f"select * from quillet_probe.ex_rows(%s, %s, %s) as r({cols})", (rgid, query, flags)
    )


def test_one_group_and_all_groups(nodes, n1):
    n1.sql("select quillet_probe.ex(2, 'insert into t values (2, ''two'')', 0)")
    assert nodes[1].sql("select * from t") == [(2, "two")]
    assert nodes[0].sql("select * from t") == [] and nodes[2].sql("select * from t") == []
    n1.sql(
        "select quillet_probe.bcst('insert into t values (9, current_setting(''quillet.rgid''))',"
        " %s)",
        (INCLUDE_LOCAL,),
    )
    rows = n1.sql(
        "select * from quillet_probe.bcst_rows('select k, v from t where k = 9', %s)"
        " as r(rgid int, k int, v text)",
        (RETURN_ROWS | ADD_RGID | INCLUDE_LOCAL,),
    )
    assert rows == [(1, 9, "1"), (2, 9, "2"), (3, 9, "3")]
    # Without the local group; without the rgid column.
    rows = n1.sql(
        "select * from quillet_probe.bcst_rows('select v from t where k = 9', %s)" " as r(v text)",
        (RETURN_ROWS,),
    )
    assert rows == [("2",), ("3",)]


def test_remote_session_is_no_coordinator(n1):
    rows = remote_rows(
        n1,
        2,
        "select current_setting('application_name'),"
        " quillet_probe.is_coordinator(), quillet_probe.coordinator_rgid()",
        "a text, c bool, r int",
    )
    assert rows == [("pgfdw:1", False, 1)]
    assert n1.sql1("select quillet_probe.is_coordinator()") is True
    assert n1.sql1("select quillet_probe.coordinator_rgid()") == 0
    # A remote session does not send commands on by itself.
    with pytest.raises(
        psycopg.errors.InternalError, match="command execution must be initiated by coordinator"
    ):
        n1.sql("select quillet_probe.ex(2, 'select quillet_probe.ex(3, ''select 1'', 0)', 0)")


def test_settings_that_travel(n1):
    with n1.connect() as c:
        c.execute("set work_mem = '7MB'")
        c.execute("set extra_float_digits = 1")  # blacklisted
        c.execute("set timezone = 'Asia/Tokyo'")  # forcelisted
        c.execute("set search_path = ''")
        q = (
            "select * from quillet_probe.ex_rows(2, 'select current_setting(''work_mem''),"
            " current_setting(''extra_float_digits''), current_setting(''TimeZone''),"
            " current_setting(''search_path''), current_setting(''quillet.sync_schema'')', %s)"
            " as r(w text, e text, tz text, sp text, ss text)"
        )
        assert c.execute(q, (RETURN_ROWS,)).fetchone() == ("7MB", "3", "Asia/Tokyo", '""', "on")
        assert c.execute(q, (RETURN_ROWS | NO_SYNC_SCHEMA,)).fetchone()[4] == "off"
        # A value reset here is reset there.
        c.execute("reset work_mem")
        assert c.execute(q, (RETURN_ROWS,)).fetchone()[0] == "4MB"
        c.execute("set quillet.sync_cluster_settings = off")
        c.execute("set work_mem = '9MB'")
        assert c.execute(q, (RETURN_ROWS,)).fetchone()[0] == "4MB"


def test_local_group_settings_are_restored(n1):
    with n1.connect() as c:
        c.execute("set quillet.broadcast_ddl = on")
        row = c.execute(
            "select * from quillet_probe.ex_rows(1, 'select current_setting(''quillet.manual_execution''),"
            " current_setting(''quillet.broadcast_ddl''), current_setting(''quillet.sync_schema'')',"
            " %s) as r(m text, b text, s text)",
            (RETURN_ROWS | MANUAL_EXECUTION | NO_SYNC_SCHEMA,),
        ).fetchone()
        assert row == ("on", "off", "off")
        assert c.execute(
            "select current_setting('quillet.manual_execution'),"
            " current_setting('quillet.broadcast_ddl'),"
            " current_setting('quillet.sync_schema')"
        ).fetchone() == ("off", "on", "on")


def test_remote_error_keeps_its_fields(n1):
    with pytest.raises(psycopg.errors.DivisionByZero):
        n1.sql("select quillet_probe.ex(2, 'select 1/0', 0)")
    with pytest.raises(psycopg.errors.RaiseException) as err:
        n1.sql(
            "select quillet_probe.ex(3, %s, 0)",
            (
                "do $$ begin raise exception 'boom' using detail = 'the detail',"
                " hint = 'the hint', errcode = 'P0001'; end $$",
            ),
        )
    diag = err.value.diag
    assert (diag.message_primary, diag.message_detail, diag.message_hint) == (
        "boom",
        "the detail",
        "the hint",
    )
    assert "remote SQL command:" in diag.context
    with pytest.raises(psycopg.errors.UndefinedTable):
        remote_rows(n1, 2, "select * from no_such_table", "x int")


def test_rows_must_agree_between_groups(nodes, n1):
    for i, node in enumerate(nodes, 1):
        node.sql("drop table if exists shape")
        node.sql(f"create table shape ({', '.join(f'c{j} int' for j in range(i))})")
    # The caller's column list fixes the shape: a group with more columns
    # fails, one whose values do not convert fails.
    with pytest.raises(
        psycopg.errors.DatatypeMismatch,
        match="remote query result rowtype does not match the specified FROM " "clause rowtype",
    ):
        n1.sql(
            "select * from quillet_probe.bcst_rows('select * from shape', %s) as r(c0 int)",
            (RETURN_ROWS | INCLUDE_LOCAL,),
        )
    with pytest.raises(
        psycopg.errors.InternalError,
        match="returned record type does not match expected record type",
    ):
        remote_rows(n1, 2, "select point(1, 2)", "a int")
    # Values of other types that convert are read through the caller's types.
    assert remote_rows(n1, 2, "select 42::int8, '7'", "a int, b int") == [(42, 7)]


@pytest.mark.parametrize(
    "statements, message",
    [
        (
            ["select quillet_probe.ex(2, 'select 1', %d)" % ASYNC],
            "async execution can only be used in transaction blocks",
        ),
        (
            ["begin", "select quillet_probe.ex(2, 'select 1', %d)" % (ASYNC | NON_TRANSACTIONAL)],
            "non-transactional async execution is not supported",
        ),
        (
            [
                "begin",
                "select * from quillet_probe.ex_rows(2, 'select 1', %d) as r(a int)"
                % (ASYNC | RETURN_ROWS),
            ],
            "async execution is not supported when result is needed",
        ),
        (
            ["begin", "select quillet_probe.ex_wait_async(2)"],
            "async request is not registered for the specified user mapping",
        ),
        (
            [
                "begin",
                "select quillet_probe.ex(2, 'select 1', %d)" % ASYNC,
                "select quillet_probe.ex(2, 'select 2', 0)",
            ],
            'cannot execute query: async request "select 1" is already registered for the specified '
            'user mapping',
        ),
    ],
)
def test_async_refusals(n1, statements, message):
    with n1.connect() as c:
        for s in statements[:-1]:
            c.execute(s)
        with pytest.raises(psycopg.errors.InternalError) as err:
            c.execute(statements[-1])
        assert err.value.diag.message_primary == message


def test_async_send_nested_in_a_function(nodes, n1):
    # Outside a transaction block, a statement inside a function may send
    # without waiting: the end of its transaction reads the result.
    n1.sql(
        "create or replace function send_later() returns void language plpgsql as $$"
        " begin perform quillet_probe.ex(2, 'insert into t values (42, ''n'')', %d); end $$" % ASYNC
    )
    with n1.connect() as c:
        # The probe counts executor levels from when it is loaded.
        c.execute("load 'quillet_probe'")
        c.execute("select send_later()")
    assert nodes[1].sql1("select count(*) from t where k = 42") == 1


def test_async_broadcast_and_its_errors(nodes, n1):
    with n1.connect() as c:
        c.execute("begin")
        c.execute(
            "select quillet_probe.bcst('insert into t values (5, ''a'')', %s)",
            (ASYNC | INCLUDE_LOCAL,),
        )
        c.execute("commit")
    assert [node.sql1("select count(*) from t where k = 5") for node in nodes] == [1, 1, 1]
    # A failing group fails the broadcast when its result is awaited.
    with n1.connect() as c:
        c.execute("begin")
        with pytest.raises(psycopg.errors.DivisionByZero):
            c.execute(
                "select quillet_probe.bcst('select 1/(current_setting(''quillet.rgid'')::int - 3)',"
                " %s)",
                (ASYNC,),
            )
        c.execute("rollback")
    # A request nobody awaited is read at commit, and its error fails it.
    with n1.connect() as c:
        c.execute("begin")
        c.execute(
            "select quillet_probe.ex(2, 'insert into t values (6, ''x''); select 1/0', %s)",
            (ASYNC,),
        )
        with pytest.raises(psycopg.errors.DivisionByZero):
            c.execute("commit")
    assert nodes[1].sql1("select count(*) from t where k = 6") == 0


def test_non_transactional_command_beside_a_remote_transaction(nodes, n1):
    with n1.connect() as c:
        c.execute("begin")
        c.execute("select quillet_probe.ex(2, 'insert into t values (7, ''in'')', 0)")
        # VACUUM cannot run in a transaction: it runs outside this one.
        c.execute("select quillet_probe.ex(2, 'vacuum t', %s)", (NON_TRANSACTIONAL,))
        c.execute("rollback")
    assert nodes[1].sql1("select count(*) from t where k = 7") == 0


def test_copy_to_a_group(nodes, n1):
    with n1.connect() as c:
        c.execute("begin")
        c.execute(
            "select quillet_probe.ex_copy(2, 'copy public.t from stdin', %s)",
            ("".join(f"{i}\tc{i}\n" for i in range(1000)),),
        )
        c.execute("select quillet_probe.ex_wait_async(2)")
        c.execute("commit")
    assert nodes[1].sql1("select count(*) from t where v like 'c%'") == 1000


def test_connection_from_option_lists(nodes, n1):
    rows = n1.sql(
        "select * from quillet_probe.ex_server_opts(%s, %s,"
        " 'select current_setting(''quillet.rgid'')::int') as r(g int)",
        ([f"host=127.0.0.1", f"port={nodes[2].port}", "dbname=postgres"], ["user=postgres"]),
    )
    assert rows == [(3,)]
    with pytest.raises(
        psycopg.errors.SqlclientUnableToEstablishSqlconnection, match="could not connect to server"
    ):
        n1.sql(
            "select * from quillet_probe.ex_server_opts(%s, %s, 'select 1') as r(a int)",
            (["host=127.0.0.1", "port=1", "dbname=postgres"], ["user=postgres"]),
        )


def test_role_without_password_cannot_reach_a_group(n1):
    n1.psql(
        input="""
        create role plain login;
        grant usage on schema quillet_probe to plain;
        grant usage on foreign server quillet_rg_2 to plain;
        create user mapping for plain server quillet_rg_2 options (user 'postgres');
    """
    )
    try:
        with pytest.raises(psycopg.errors.ProhibitedSqlStatementAttempted) as err:
            n1.sql("select quillet_probe.ex(2, 'select 1', 0)", user="plain")
        assert err.value.diag.message_primary == "password or GSSAPI delegated credentials required"
    finally:
        n1.psql(
            input="drop user mapping for plain server quillet_rg_2; drop owned by plain;"
            " drop role plain;"
        )


def test_metadata_lock(n1):
    with n1.connect() as holder, n1.connect() as c:
        c.execute("begin")
        c.execute("select quillet_probe.take_locks()")
        c.execute("commit")
        holder.execute("begin")
        holder.execute("select pg_advisory_xact_lock('quillet.repgroups'::regclass::bigint)")
        with pytest.raises(
            psycopg.errors.InternalError,
            match="failed to get metadata lock: cluster-wide operation is in " "progress",
        ):
            c.execute("select quillet_probe.take_locks()")
        holder.execute("rollback")


def test_repgroup_connections(n1):
    with n1.connect() as c:
        c.execute("begin")
        assert c.execute("select quillet_probe.repgroup_connections()").fetchone()[0] == [
            False,
            True,
            True,
        ]
        # Taken into the transaction: the remote sessions are inside one.
        assert (
            c.execute(
                "select count(*) from quillet_probe.ex_rows(3, 'select 1', %s)" " as r(a int)",
                (RETURN_ROWS,),
            ).fetchone()[0]
            == 1
        )
        c.execute("commit")


def test_alter_system(n1):
    n1.sql("select quillet_probe.alter_system('work_mem', '5MB')")
    assert (
        n1.sql1(
            "select setting from pg_file_settings where name = 'work_mem'"
            " and sourcefile like '%auto.conf'"
        )
        == "5MB"
    )
    # ALTER SYSTEM passes only with schema sync off on a group member.
    n1.psql("-c", "set quillet.sync_schema = off", "-c", "alter system reset work_mem")
    with pytest.raises(
        psycopg.errors.InternalError, match="name and value should be set for ALTER SYSTEM"
    ):
        n1.sql("select quillet_probe.alter_system('work_mem', null)")
