"""Foreign-server options: the validator, the per-process cache, address changes."""

import threading

import psycopg
import pytest

from crvtest import wait_until


@pytest.fixture
def servers(cnode):
    # Mappings of servers with extended features, and the group servers
    # themselves, are the cluster's: schema sync off lets the test handle them.
    cnode.psql(
        "-1",
        input=f"""
        set quillet.sync_schema = off;
        create server quillet_rg_2 foreign data wrapper postgres_fdw
            options (host 'n1', port '6432');
        create server quillet_rg_3 foreign data wrapper postgres_fdw
            options (host '127.0.0.1', port '{cnode.port}', dbname 'postgres',
                     weft_port '8123', extended_features 'true');
        create user mapping for postgres server quillet_rg_3 options (user 'postgres');
        create foreign data wrapper other_fdw;
        create server other foreign data wrapper other_fdw options (host 'h', port '1');
        insert into quillet.repgroups
            select 1, null union all
            select 2, oid from pg_foreign_server where srvname = 'quillet_rg_2' union all
            select 3, oid from pg_foreign_server where srvname = 'quillet_rg_3';
    """,
    )
    yield cnode
    cnode.psql(
        input="""
        set quillet.sync_schema = off;
        drop server quillet_rg_2, quillet_rg_3, other cascade;
        drop foreign data wrapper other_fdw;
        delete from quillet.repgroups;
    """
    )


def srv(node, name):
    return node.sql1("select oid from pg_foreign_server where srvname = %s", (name,))


def test_options_with_presets(servers):
    rg2, rg3, other = (srv(servers, n) for n in ("quillet_rg_2", "quillet_rg_3", "other"))
    q = "select quillet_probe.foreign_server_opts(%s, %s)"
    assert servers.sql1(q, (rg2, False)) == "n1|6432|8000"
    assert servers.sql1(q, (rg3, False)) == f"127.0.0.1|{servers.port}|8123"
    # Another wrapper's server: no answer, outputs untouched.
    assert servers.sql1(q, (other, False)) is None
    assert servers.sql1(q, (999999, True)) is None
    with pytest.raises(psycopg.errors.InternalError, match="cache lookup failed"):
        servers.sql(q, (999999, False))
    cls = "select quillet_probe.server_class(%s)"
    assert servers.sql1(cls, (rg2,)) == [False, True]
    assert servers.sql1(cls, (rg3,)) == [True, True]
    assert servers.sql1(cls, (other,)) == [False, False]


@pytest.mark.parametrize(
    "port, result", [("54a", "n1|54|8000"), ("abc", 'invalid "port" value abc')]
)
def test_port_parsing(servers, port, result):
    servers.sql(f"alter server quillet_rg_2 options (set port '{port}')")
    q = "select quillet_probe.foreign_server_opts(%s, false)"
    if "|" in result:
        assert servers.sql1(q, (srv(servers, "quillet_rg_2"),)) == result
    else:
        # A failed read keeps nothing: asking again fails again.
        with servers.connect() as c:
            for _ in range(2):
                with pytest.raises(psycopg.errors.InternalError, match=result):
                    c.execute(q, (srv(servers, "quillet_rg_2"),))


def test_cache_follows_alter_server(servers):
    rg2 = srv(servers, "quillet_rg_2")
    with servers.connect() as c:
        q = "select quillet_probe.foreign_server_opts(%s, false)"
        assert c.execute(q, (rg2,)).fetchone()[0] == "n1|6432|8000"
        servers.sql("alter server quillet_rg_2 options (set host 'n2', add weft_port '9000')")
        assert c.execute(q, (rg2,)).fetchone()[0] == "n2|6432|9000"


@pytest.mark.parametrize(
    "options, error",
    [
        ("weft_port '0'", psycopg.errors.InvalidParameterValue),
        ("weft_port 'x'", psycopg.errors.InvalidParameterValue),
        # One decimal reading, the cache's: other spellings of a number are refused.
        ("weft_port '0x1F90'", psycopg.errors.InvalidParameterValue),
        ("weft_port '8e3'", psycopg.errors.InvalidParameterValue),
        ("weft_port '8000.4'", psycopg.errors.InvalidParameterValue),
        ("weft_port '+8000'", psycopg.errors.InvalidParameterValue),
        ("weft_port ' 8000'", psycopg.errors.InvalidParameterValue),
        ("weft_port '65536'", psycopg.errors.InvalidParameterValue),
        ("weft_port '99999999999'", psycopg.errors.InvalidParameterValue),
        ("extended_features 'maybe'", psycopg.errors.SyntaxError),
        ("no_such_option 'x'", psycopg.errors.FdwInvalidOptionName),
    ],
)
def test_validator_refuses(servers, options, error):
    with pytest.raises(error):
        servers.sql(f"create server bad foreign data wrapper postgres_fdw options ({options})")


@pytest.mark.parametrize("value, read", [("1", 1), ("08123", 8123), ("65535", 65535)])
def test_weft_port_reads_as_validated(servers, value, read):
    servers.sql(f"alter server quillet_rg_2 options (add weft_port '{value}')")
    assert (
        servers.sql1(
            "select quillet_probe.foreign_server_opts(%s, false)", (srv(servers, "quillet_rg_2"),)
        )
        == f"n1|6432|{read}"
    )


# A user mapping is what a role with USAGE on a group's server may write
# itself: none of it may say where the group's parts go.
@pytest.mark.parametrize(
    "option",
    [
        "weft_port '8000'",
        "host '127.0.0.9'",
        "hostaddr '127.0.0.9'",
        "port '1'",
        "target_session_attrs 'any'",
        "load_balance_hosts 'random'",
    ],
)
def test_a_user_mapping_cannot_say_where_the_group_is(servers, option):
    with pytest.raises(psycopg.errors.FdwInvalidOptionName):
        servers.sql(f"create user mapping for public server quillet_rg_2 options ({option})")


def test_stock_wrapper_connects_with_the_options(servers):
    servers.psql(
        input="""
        create table remote_src (x int);
        insert into remote_src values (1), (2);
        create foreign table remote_view (x int) server quillet_rg_3
            options (table_name 'remote_src');
    """
    )
    try:
        assert servers.sql1("select sum(x) from remote_view") == 3
        assert (
            servers.sql1("select quillet_probe.foreign_table_remote_name('remote_view')")
            == "public.remote_src"
        )
        assert (
            servers.sql1(
                "select quillet_probe.remote_user_name(%s)", (srv(servers, "quillet_rg_3"),)
            )
            == "postgres"
        )
    finally:
        servers.sql("drop foreign table remote_view; drop table remote_src")


def test_commit_fails_after_address_change(servers):
    rg3 = srv(servers, "quillet_rg_3")
    with servers.connect() as c:
        c.execute("begin")
        c.execute("select quillet_probe.validate_foreign_server(%s)", (rg3,))
        # Options that leave host, port and weft port alone change nothing.
        servers.sql("alter server quillet_rg_3 options (add fetch_size '50')")
        c.execute("select quillet_probe.validate_foreign_server(%s)", (rg3,))
        servers.sql("alter server quillet_rg_3 options (set weft_port '8124')")
        with pytest.raises(psycopg.errors.InternalError) as err:
            c.execute("commit")
        assert err.value.diag.message_primary == (
            "current transaction is aborted due address of foreign server was changed for "
            "replication group 3"
        )
        # The next transaction starts with a clean record.
        c.execute("begin")
        c.execute("select quillet_probe.validate_foreign_server(%s)", (rg3,))
        c.execute("commit")


def test_next_use_fails_after_address_change(servers):
    rg3 = srv(servers, "quillet_rg_3")
    with servers.connect() as c:
        c.execute("begin")
        c.execute("savepoint s")
        c.execute("select quillet_probe.validate_foreign_server(%s)", (rg3,))
        # A subtransaction abort keeps the top transaction's record.
        c.execute("rollback to s")
        servers.sql("alter server quillet_rg_3 options (set port '1')")
        with pytest.raises(psycopg.errors.InternalError, match="replication group 3"):
            c.execute("select quillet_probe.validate_foreign_server(%s)", (rg3,))
        c.execute("rollback")


def test_address_change_is_logged_at_debug3(servers):
    rg3 = srv(servers, "quillet_rg_3")
    seen = []
    with servers.connect() as c:
        c.add_notice_handler(lambda d: seen.append(d.message_primary))
        c.execute("begin")
        c.execute("select quillet_probe.validate_foreign_server(%s)", (rg3,))
        c.execute("set local client_min_messages = debug3")
        servers.sql("alter server quillet_rg_3 options (set host 'localhost')")
        with pytest.raises(psycopg.errors.InternalError, match="replication group 3"):
            c.execute("select quillet_probe.validate_foreign_server(%s)", (rg3,))
        c.execute("rollback")
    assert (
        f"invalidate foreign server {rg3} (rg=3), changes: port ({servers.port} == "
        f"{servers.port}), weft_port (8123 == 8123), host (127.0.0.1 != localhost)"
    ) in seen


def test_regression_unreadable_options_count_as_changed(servers):
    # Another session makes the server's options unreadable.  The
    # invalidation reaches this session in the middle of an unrelated
    # statement, which must not fail; the transaction that used the old
    # address must not commit.
    rg3 = srv(servers, "quillet_rg_3")
    servers.sql("create table if not exists unrelated (x int)")
    with servers.connect() as c:
        c.execute("begin")
        c.execute("select quillet_probe.validate_foreign_server(%s)", (rg3,))
        servers.sql("alter server quillet_rg_3 options (set port 'abc')")
        assert c.execute("select count(*) from unrelated").fetchone()[0] == 0
        with pytest.raises(psycopg.errors.InternalError, match="replication group 3"):
            c.execute("commit")


def test_regression_full_invalidation_rechecks_every_server(servers):
    # A session that misses messages because the queue overflowed gets a
    # full invalidation, which names no server: every recorded server is
    # read again.
    rg3 = srv(servers, "quillet_rg_3")
    servers.sql("create server scratch foreign data wrapper postgres_fdw options (host 'h')")
    try:
        with servers.connect() as c, servers.connect() as holder:
            c.execute("begin")
            c.execute("select quillet_probe.validate_foreign_server(%s)", (rg3,))
            # Keep the session busy (a waiting statement reads no messages)
            # while the queue overflows behind it.
            holder.execute("begin")
            holder.execute("select pg_advisory_xact_lock(4711)")
            c_pid = c.info.backend_pid
            box = {}
            t = threading.Thread(
                target=lambda: box.update(
                    r=c.execute("select pg_advisory_xact_lock(4711)").fetchone()
                )
            )
            t.start()
            wait_until(
                lambda: servers.sql1(
                    "select wait_event_type from pg_stat_activity" " where pid = %s", (c_pid,)
                )
                == "Lock",
                timeout=60,
                what="the session to wait",
            )
            servers.sql("alter server quillet_rg_3 options (set port '2')")
            servers.sql(
                """do $$ begin for i in 1..5000 loop
                               execute format('alter server scratch options (set host %L)',
                                              'h' || i);
                           end loop; end $$"""
            )
            holder.execute("commit")
            t.join(60)
            assert "r" in box
            with pytest.raises(psycopg.errors.InternalError, match="replication group 3"):
                c.execute("commit")
    finally:
        servers.sql("drop server scratch")


def test_servers_without_extended_features_are_not_recorded(servers):
    rg2, rg3 = srv(servers, "quillet_rg_2"), srv(servers, "quillet_rg_3")
    seen = []
    with servers.connect() as c:
        c.add_notice_handler(lambda d: seen.append(d.message_primary))
        for changed, fails in (("quillet_rg_2", False), ("quillet_rg_3", True)):
            c.execute("begin")
            c.execute("set local client_min_messages = debug3")
            for srvid in (rg2, rg3):
                c.execute("select quillet_probe.validate_foreign_server(%s)", (srvid,))
            servers.sql(f"alter server {changed} options (set port '7000')")
            # The same transaction shape: only the recorded server's change
            # fails the commit and is reported.
            if fails:
                with pytest.raises(psycopg.errors.InternalError, match="replication group 3"):
                    c.execute("commit")
            else:
                c.execute("select quillet_probe.validate_foreign_server(%s)", (rg2,))
                c.execute("commit")
    named = [m for m in seen if m.startswith("invalidate foreign server")]
    assert len(named) == 1 and named[0].startswith(f"invalidate foreign server {rg3} "), seen


def test_string_replace_all(cnode):
    q = "select quillet_probe.string_replace_all(%s, %s, %s)"
    assert cnode.sql1(q, ("/d/{rgid}/x/{rgid}", "{rgid}", "7")) == "/d/7/x/7"
    assert cnode.sql1(q, ("aa", "a", "aa")) == "aaaa"
    assert cnode.sql1(q, ("abc", "z", "y")) == "abc"


def test_role_select_permission(cnode):
    cnode.psql(
        input="""
        create table perm_t (a int, b int);
        create role reader;
        create role stranger;
        grant select on perm_t to reader;
    """
    )
    try:
        cnode.sql("select quillet_probe.check_role_select_permission('perm_t', 'reader')")
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            cnode.sql("select quillet_probe.check_role_select_permission('perm_t', 'stranger')")
        with pytest.raises(psycopg.errors.UndefinedObject):
            cnode.sql("select quillet_probe.check_role_select_permission('perm_t', 'nobody')")
    finally:
        cnode.sql("drop table perm_t; drop role reader; drop role stranger")
