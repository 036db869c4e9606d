"""Login-time plan selection: a new session of a role gets its plan's
weights, through the role cache; a superuser can push a plan into a running
session; the selection function cannot be substituted by the logging-in
user."""

import subprocess

import psycopg
import pytest

from crvtest.notices import Notices
from conftest import make_role, weights

DEFAULT = (4, 4, 4)


def plan(c, name, cpu, ioread, iowrite):
    c.execute("select crv_rp_create_plan_weights(%s, %s, %s, %s)", (name, cpu, ioread, iowrite))


def login_weights(server, role):
    with server.connect(user=role) as c:
        return weights(c)


def test_a_new_session_gets_its_roles_weights(server, name):
    make_role(server, name)
    with server.connect() as c:
        plan(c, name, 8, 2, 1)
        c.execute("select crv_rp_create_role_plan(%s, %s)", (name, name))
        c.execute("select crv_rp_invalidate_cache()")
    assert login_weights(server, name) == (8, 2, 1)


def test_the_highest_scoring_plan_of_the_users_roles_wins(server, name):
    make_role(server, name + "_twos", login=False)
    make_role(server, name + "_cpu", login=False)
    make_role(server, name, member_of=(name + "_twos", name + "_cpu"))
    with server.connect() as c:
        plan(c, name + "_twos", 2, 2, 2)  # score 6
        c.execute(
            "select crv_rp_create_plan(%s, '{\"session_cpu_weight\": 8}')", (name + "_cpu",)
        )  # score 8 + 4 + 4
        c.execute("select crv_rp_create_role_plan(%s, %s)", (name + "_twos", name + "_twos"))
        c.execute("select crv_rp_create_role_plan(%s, %s)", (name + "_cpu", name + "_cpu"))
        c.execute("select crv_rp_invalidate_cache()")
    assert login_weights(server, name) == (8, 4, 4)


def role_on_plan_of_twos_with_plan_of_eights_aside(server, name):
    """Role `name` on plan `name` (2, 2, 2); plan `name`b (8, 8, 8) unused."""
    make_role(server, name)
    with server.connect() as c:
        plan(c, name, 2, 2, 2)
        plan(c, name + "b", 8, 8, 8)
        c.execute("select crv_rp_create_role_plan(%s, %s)", (name, name))
        c.execute("select crv_rp_invalidate_cache()")


def test_cache_answers_until_invalidated(server, name):
    role_on_plan_of_twos_with_plan_of_eights_aside(server, name)
    assert login_weights(server, name) == (2, 2, 2)
    with server.connect() as c:
        c.execute("select crv_rp_update_role_plan(%s, %s)", (name, name + "b"))
    # Cached: the role keeps the plan it had until the cache is invalidated.
    assert login_weights(server, name) == (2, 2, 2)
    server.sql("select _crv_rp_mark_cache_invalid()")
    assert login_weights(server, name) == (8, 8, 8)
    server.sql("select crv_rp_invalidate_cache()")
    assert login_weights(server, name) == (8, 8, 8)


def test_a_login_during_an_uncommitted_change_does_not_cache_the_old_plan(server, name):
    """The change (a plain UPDATE of the table, which logins do not wait for)
    and the invalidation sit in one open transaction while the role logs in
    and reads the committed (old) plan: after the commit the role must get the
    new plan, not the one that login cached."""
    role_on_plan_of_twos_with_plan_of_eights_aside(server, name)
    with server.connect(autocommit=False) as admin:
        admin.execute(
            "update crv_rp_roles_plans set plan_id = crv_rp_get_plan_id_by_name(%s)"
            " where role_id = %s::regrole",
            (name + "b", name),
        )
        admin.execute("select crv_rp_invalidate_cache()")
        assert login_weights(server, name) == (2, 2, 2)
        admin.commit()
    assert login_weights(server, name) == (8, 8, 8)


def test_a_role_without_a_plan_keeps_the_defaults(server, name):
    make_role(server, name)
    server.sql("select crv_rp_invalidate_cache()")
    assert login_weights(server, name) == DEFAULT
    assert login_weights(server, name) == DEFAULT


def test_no_active_group_warns_and_changes_nothing(server, name):
    make_role(server, name)
    with server.connect() as c:
        plan(c, name, 8, 8, 8)
        c.execute("select crv_rp_create_role_plan(%s, %s)", (name, name))
        c.execute("delete from crv_rp_options where opt_id = 2")
        c.execute("select crv_rp_invalidate_cache()")
    try:
        with server.connect(user=name) as c:
            assert weights(c) == DEFAULT
    finally:
        server.sql("insert into crv_rp_options values (2, 'default')")
    assert "there is no active group" in server.log_text()


def test_a_pushed_plan_reaches_a_running_session_at_its_next_statement(server, name):
    make_role(server, name)
    with server.connect() as c:
        plan(c, name, 2, 4, 8)
        c.execute("select crv_rp_create_plan(%s, '{\"session_cpu_weight\": 1}')", (name + "c",))
    with server.connect(user=name) as target:
        before = weights(target)
        server.sql("select crv_rp_backend_set_plan(%s, %s)", (target.info.backend_pid, name))
        assert weights(target) == (2, 4, 8)
        server.sql("select crv_rp_backend_set_plan(%s, %s)", (target.info.backend_pid, name + "c"))
        assert weights(target) == (1, 4, 8)
    assert before == DEFAULT


@pytest.mark.parametrize(
    "before, after",
    [
        ([], ["select 1 / g from generate_series(0, 0) g"]),
        (["begin"], ["select 1", "rollback"]),
        (["begin", "savepoint s"], ["select 1", "rollback to savepoint s", "commit"]),
    ],
)
def test_a_pushed_plan_survives_the_abort_of_the_statement_that_received_it(
    server, name, before, after
):
    """The weights are set in the statement that picks the plan up; when that
    statement or its (sub)transaction is rolled back, the plan still holds at
    the next statement."""
    make_role(server, name)
    with server.connect() as c:
        plan(c, name, 2, 4, 8)
    with server.connect(user=name) as target:
        for statement in before:
            target.execute(statement)
        server.sql("select crv_rp_backend_set_plan(%s, %s)", (target.info.backend_pid, name))
        for statement in after:
            try:
                target.execute(statement)
            except psycopg.errors.DivisionByZero:
                pass
        assert weights(target) == (2, 4, 8)


# What a session (or a pooler between its clients) may run to put settings
# back: none of it takes a plan's weights away.
PUT_BACK = {
    "reset all": ["reset all"],
    "discard all": ["discard all"],
    "reload": ["select pg_reload_conf()", "select pg_sleep(0.2)"],
}


@pytest.mark.parametrize("pushed", [False, True], ids=["login", "pushed"])
@pytest.mark.parametrize("statements", PUT_BACK.values(), ids=PUT_BACK.keys())
def test_plan_weights_hold_for_the_whole_session(server, name, statements, pushed):
    make_role(server, name)
    with server.connect() as c:
        plan(c, name, 1, 1, 1)
        if not pushed:
            c.execute("select crv_rp_create_role_plan(%s, %s)", (name, name))
        c.execute("select crv_rp_invalidate_cache()")
    with server.connect(user=name) as target:
        if pushed:
            assert weights(target) == DEFAULT
            server.sql("select crv_rp_backend_set_plan(%s, %s)", (target.info.backend_pid, name))
        assert weights(target) == (1, 1, 1)
        server.sql("alter system set crv_rp.session_cpu_weight = 2")
        try:
            for statement in statements:
                try:
                    target.execute(statement)
                except psycopg.errors.InsufficientPrivilege:
                    pass  # a plain role may not set the weights at all
            assert weights(target) == (1, 1, 1)
        finally:
            server.sql("alter system reset crv_rp.session_cpu_weight")
            server.sql("select pg_reload_conf()")


def test_superusers_set_lasts_until_reset(server, name):
    server.sql(f"create role {name} login superuser")
    with server.connect() as c:
        plan(c, name, 1, 2, 1)
        c.execute("select crv_rp_create_role_plan(%s, %s)", (name, name))
        c.execute("select crv_rp_invalidate_cache()")
    with server.connect(user=name) as s:
        s.execute("set crv_rp.session_cpu_weight = 8")
        s.execute("begin")
        s.execute("set local crv_rp.session_ioread_weight = 8")
        assert weights(s) == (8, 8, 1)
        s.execute("rollback")
        assert weights(s) == (8, 2, 1)
        s.execute("reset all")
        assert weights(s) == (1, 2, 1)


def test_pushing_to_no_backend_warns(server, name):
    with server.connect() as c:
        plan(c, name, 2, 4, 8)
        notices = Notices(c)
        c.execute("select crv_rp_backend_set_plan(0, %s)", (name,))
        assert notices.texts == ["PID 0 is not a PostgreSQL backend process"]


def test_selection_function_cannot_be_substituted(server, name):
    """The selection function is bound when it is set: a user whose
    search_path puts a function of the same name first still gets the plan
    the administrator's function chooses."""
    make_role(server, name)
    with server.connect() as c:
        plan(c, name + "_admin", 2, 2, 2)
        plan(c, name + "_evil", 8, 8, 8)
        admin_id, evil_id = (
            c.execute("select crv_rp_get_plan_id_by_name(%s)", (p,)).fetchone()[0]
            for p in (name + "_admin", name + "_evil")
        )
        c.execute(f"create schema {name}_evil")
        c.execute(f"grant usage on schema {name}_evil to public")
        c.execute(
            f"create function public.{name}_pick() returns bigint language sql"
            f" as 'select {admin_id}::bigint'"
        )
        c.execute(
            f"create function {name}_evil.{name}_pick() returns bigint language sql"
            f" as 'select {evil_id}::bigint'"
        )
        c.execute(f"alter role {name} set search_path = {name}_evil, public")
        c.execute("select crv_rp_set_plan_selection_function(%s)", (f"{name}_pick",))
        c.execute("select crv_rp_invalidate_cache()")
    try:
        assert login_weights(server, name) == (2, 2, 2)
    finally:
        server.sql("select crv_rp_set_plan_selection_function(null)")
        server.sql("select crv_rp_invalidate_cache()")


def test_selection_function_dropped_gives_no_plan(server, name):
    make_role(server, name)
    with server.connect() as c:
        plan(c, name, 8, 8, 8)
        pid = c.execute("select crv_rp_get_plan_id_by_name(%s)", (name,)).fetchone()[0]
        c.execute(
            f"create function {name}_pick() returns bigint language sql"
            f" as 'select {pid}::bigint'"
        )
        c.execute("select crv_rp_set_plan_selection_function(%s)", (f"{name}_pick",))
        c.execute("select crv_rp_invalidate_cache()")
    try:
        assert login_weights(server, name) == (8, 8, 8)
        server.sql(f"drop function {name}_pick()")
        server.sql("select crv_rp_invalidate_cache()")
        assert login_weights(server, name) == DEFAULT
    finally:
        server.sql("select crv_rp_set_plan_selection_function(null)")
        server.sql("select crv_rp_invalidate_cache()")


@pytest.mark.parametrize("first", ["postgres", "other"])
def test_cached_plan_stays_in_its_database(server, name, first):
    """A role's plan in one database is never applied in another through
    the role cache, whichever database the role logs into first."""
    other = name + "_db"
    server.sql(f"create database {other}")
    server.sql("create extension crv_rp", dbname=other)
    make_role(server, name)
    for dbname, w in (("postgres", 8), (other, 2)):
        with server.connect(dbname=dbname) as c:
            plan(c, name, w, w, w)
            c.execute("select crv_rp_create_role_plan(%s, %s)", (name, name))
            c.execute("select crv_rp_invalidate_cache()")
    expected = {"postgres": (8, 8, 8), other: (2, 2, 2)}
    order = ["postgres", other] if first == "postgres" else [other, "postgres"]
    for _ in range(2):  # the second round answers from the cache
        for dbname in order:
            with server.connect(dbname=dbname, user=name) as c:
                assert weights(c) == expected[dbname], dbname


def test_dropped_selection_function_is_said_dropped_at_login(server, name):
    make_role(server, name)
    with server.connect() as c:
        c.execute(f"create function {name}_pick() returns bigint language sql as 'select 0'")
        oid = c.execute(f"select '{name}_pick'::regproc::oid").fetchone()[0]
        c.execute("select crv_rp_set_plan_selection_function(%s)", (f"{name}_pick",))
        c.execute(f"drop function {name}_pick()")
        c.execute("select crv_rp_invalidate_cache()")
    try:
        # The login's notice arrives before a client could add a handler; psql
        # prints it.
        proc = subprocess.run(
            ["psql", "-X", "-d", server.conninfo(user=name), "-c", "select 1"],
            capture_output=True,
            text=True,
            check=True,
        )
        text = proc.stderr
        assert "plan selection function was dropped" in text, text
        assert str(oid) not in text
    finally:
        server.sql("select crv_rp_set_plan_selection_function(null)")
        server.sql("select crv_rp_invalidate_cache()")


def test_way_back_in_when_the_active_group_does_not_exist(server, name):
    """As the README says: logins fail while the active group names no
    group; a superuser gets in with event triggers off and mends it."""
    server.sql(f"create database {name}")
    server.sql("create extension crv_rp", dbname=name)
    make_role(server, name)
    with server.connect(dbname=name) as c:
        c.execute("update crv_rp_options set opt_value = 'gone' where opt_id = 2")
        c.execute("select crv_rp_invalidate_cache()")
    for user in (name, "postgres"):
        with pytest.raises(psycopg.Error, match="there is no such group"):
            server.connect(dbname=name, user=user).close()
    with server.connect(dbname=name, options="-cevent_triggers=off") as c:
        c.execute("update crv_rp_options set opt_value = 'default' where opt_id = 2")
        c.execute("select crv_rp_invalidate_cache()")
    assert login_weights_in(server, name, name) == DEFAULT


def login_weights_in(server, dbname, role):
    with server.connect(dbname=dbname, user=role) as c:
        return weights(c)


def test_interface_1_0(server, name):
    """The 1.0 tables have no groups; its login procedure chooses by role and
    by membership."""
    server.sql(f"create database {name}")
    server.sql("create extension crv_rp version '1.0'", dbname=name)
    make_role(server, name + "_grp", login=False)
    make_role(server, name, member_of=(name + "_grp",))
    with server.connect(dbname=name) as c:
        plan(c, name, 1, 2, 8)
        c.execute("select crv_rp_create_role_plan(%s, %s)", (name + "_grp", name))
        assert c.execute("select count(*) from crv_rp_roles_plans").fetchone()[0] == 1
        c.execute("select crv_rp_invalidate_cache()")
    with server.connect(dbname=name, user=name) as c:
        assert weights(c) == (1, 2, 8)
    # Updated to 1.1, the role plans are those of the group "default".
    with server.connect(dbname=name) as c:
        c.execute("alter extension crv_rp update to '1.1'")
        assert c.execute("select group_id from crv_rp_roles_plans").fetchall() == [(1,)]
        c.execute("select crv_rp_invalidate_cache()")
    with server.connect(dbname=name, user=name) as c:
        assert weights(c) == (1, 2, 8)


def test_library_must_be_preloaded(pg_factory):
    server = pg_factory.create()
    with server.connect() as c:
        with pytest.raises(psycopg.Error) as err:
            c.execute("load 'crv_rp'")
        assert err.value.diag.message_primary == "crv_rp module could be loaded only on startup."
