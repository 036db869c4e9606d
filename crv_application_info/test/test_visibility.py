"""Who sees whose session information: a session's module, action, client
information and long operations are visible to its own role, to roles with
that role's privileges, to pg_read_all_stats and to superusers, as in
pg_stat_activity; wiping the long-operation table is for superusers."""

import psycopg
import pytest

from conftest import make_server


@pytest.fixture(scope="module")
def roles_server(pg_module_factory):
    server = make_server(pg_module_factory)
    server.psql(
        input="""
        create role alice login;
        create role bob login;
        create role auditor login in role pg_read_all_stats;
        create role alice_deputy login in role alice;
        create role alice_guest login;
        grant alice to alice_guest with inherit false;
    """
    )
    return server


@pytest.fixture
def alices_session(roles_server):
    roles_server.sql("select invalidate_longops_array()")
    with roles_server.connect(user="alice") as conn:
        conn.execute("select set_module('payroll', 'run')")
        conn.execute("select set_client_info('desk 4')")
        conn.execute(
            "select * from set_session_longops(null, null, 'payroll run', 1, 0, 1,"
            " 10, 'salaries', 'rows')"
        )
        yield conn


@pytest.mark.parametrize(
    "reader, sees",
    [
        ("alice", True),
        ("alice_deputy", True),  # inherits alice's privileges
        ("auditor", True),  # pg_read_all_stats
        ("postgres", True),  # superuser
        ("bob", False),
        ("alice_guest", False),  # member of alice without her privileges
    ],
)
def test_readers_see_only_roles_they_may_see(roles_server, alices_session, reader, sees):
    pid = alices_session.info.backend_pid
    with roles_server.connect(user=reader) as conn:
        sessions = conn.execute(
            "select pid, module, action, client_info" " from read_v_session()"
        ).fetchall()
        longops = conn.execute("select opname, username from read_v_session_longops()").fetchall()
        assert ((pid, "payroll", "run", "desk 4") in sessions) is sees
        assert (longops == [("payroll run", "alice")]) is sees
        if not sees:
            assert longops == []
        # Every reader sees its own session.
        conn.execute("select set_module('mine', null)")
        assert (
            conn.execute(
                "select count(*) from read_v_session()" " where pid = pg_backend_pid()"
            ).fetchone()[0]
            == 1
        )


def test_a_readers_own_long_operations_stay_visible_to_it(roles_server, alices_session):
    with roles_server.connect(user="bob") as conn:
        conn.execute(
            "select * from set_session_longops(null, null, 'bob op', 1, 0, 1, 10," " null, null)"
        )
        assert conn.execute("select opname from read_v_session_longops()").fetchall() == [
            ("bob op",)
        ]


@pytest.mark.parametrize("user", ["bob", "auditor", "alice"])
def test_only_superusers_wipe_the_long_operation_table(roles_server, alices_session, user):
    with roles_server.connect(user=user) as conn:
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            conn.execute("select invalidate_longops_array()")
    assert len(roles_server.sql("select * from read_v_session_longops()")) == 1
    roles_server.sql("select invalidate_longops_array()")
    assert roles_server.sql("select * from read_v_session_longops()") == []


# Updating a record by its (rindex, slno) pair takes its role's privileges;
# anyone else who presents the pair gets a record of its own.
@pytest.mark.parametrize(
    "writer, updates",
    [
        ("alice", True),
        ("alice_deputy", True),
        ("postgres", True),
        ("bob", False),
        ("auditor", False),  # reading everything is not writing
        ("alice_guest", False),
    ],
)
def test_only_the_records_role_updates_it(roles_server, alices_session, writer, updates):
    rindex, slno = alices_session.execute(
        "select * from set_session_longops(null, null, 'nightly', 1, 0, 1, 10, null, null)"
    ).fetchone()
    with roles_server.connect(user=writer) as conn:
        used, used_slno = conn.execute(
            "select * from set_session_longops(%s, %s, 'hijack', 2, 0, 9, 10, null, null)",
            (rindex, slno),
        ).fetchone()
    assert used_slno == slno
    assert (used == rindex) is updates
    ops = sorted(roles_server.sql("select opname, username from read_v_session_longops()"))
    if updates:
        assert ops == sorted([("payroll run", "alice"), ("hijack", writer)])
    else:
        assert ops == sorted([("payroll run", "alice"), ("nightly", "alice"), ("hijack", writer)])
