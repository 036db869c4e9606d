"""Plan administration: options, names, role plans, the selection function,
and every error the functions report."""

import json
import threading

import psycopg
import pytest

from crvtest import wait_until

from crvtest.notices import Notices
from conftest import make_role


def error_of(conn, sql, params=None):
    with pytest.raises(psycopg.Error) as err:
        with conn.transaction():
            conn.execute(sql, params)
    return err.value.sqlstate, err.value.diag.message_primary


def stored_options(conn, plan):
    return conn.execute("select options from crv_rp_plans where name = %s", (plan,)).fetchone()[0]


# (options given, stored object or error (SQLSTATE, message), NOTICEs)
OPTIONS = {
    "unknown key": (
        {"session_cpu_weight": 4, "colour": "red"},
        {"session_cpu_weight": 4},
        ['unsupported key "colour"'],
    ),
    "strings and numbers": (
        {"session_iowrite_weight": "8", "session_cpu_weight": "2"},
        {"session_cpu_weight": 2, "session_iowrite_weight": 8},
        [],
    ),
    "unsupported values": (
        {"session_cpu_weight": 4.0, "session_ioread_weight": "04", "session_iowrite_weight": 16},
        ("22023", "no valid options for " "resource plan"),
        [
            'unsupported value "4.0" for key "session_cpu_weight"',
            'unsupported value "04" for key "session_ioread_weight"',
            'unsupported value "16" for key "session_iowrite_weight"',
        ],
    ),
    "value 3 left unset": (
        {"session_cpu_weight": 3, "session_ioread_weight": 1},
        {"session_ioread_weight": 1},
        ['unsupported value "3" for key "session_cpu_weight"'],
    ),
    "only unknown keys": (
        {"a": 1},
        ("22023", "no valid options for resource plan"),
        ['unsupported key "a"'],
    ),
    "empty object": ({}, ("22023", "empty resource plan options"), []),
    "boolean": ({"session_cpu_weight": True}, ("22023", "wrong options type"), []),
    "nested object not entered": (
        {"x": {"session_cpu_weight": 2}, "session_ioread_weight": 8},
        {"session_ioread_weight": 8},
        ['unsupported key "x"'],
    ),
    "array of objects": (
        [{"session_cpu_weight": 2}, {"session_iowrite_weight": 1}],
        {"session_cpu_weight": 2, "session_iowrite_weight": 1},
        [],
    ),
}


@pytest.mark.parametrize("case", OPTIONS)
def test_plan_options(server, name, case):
    options, expected, notices = OPTIONS[case]
    with server.connect() as c:
        got = Notices(c)
        if isinstance(expected, tuple):
            assert (
                error_of(c, "select crv_rp_create_plan(%s, %s)", (name, json.dumps(options)))
                == expected
            )
        else:
            c.execute("select crv_rp_create_plan(%s, %s)", (name, json.dumps(options)))
            assert stored_options(c, name) == expected
        assert got.texts == notices


def test_plan_life_cycle(server, name):
    with server.connect() as c:
        first = c.execute("select crv_rp_create_plan_weights(%s, 2, 4, 8)", (name,)).fetchone()[0]
        assert stored_options(c, name) == {
            "session_cpu_weight": 2,
            "session_ioread_weight": 4,
            "session_iowrite_weight": 8,
        }
        assert c.execute("select crv_rp_get_plan_id_by_name(%s)", (name,)).fetchone()[0] == first
        # A second plan of the same name is refused and takes no plan id.
        assert error_of(
            c, "select crv_rp_create_plan(%s, '{\"session_cpu_weight\": 1}')", (name,)
        ) == ("42602", f'resource plan with name "{name}" already exists')
        second = c.execute(
            "select crv_rp_create_plan(%s, '{\"session_cpu_weight\": 1}')", (name + "b",)
        ).fetchone()[0]
        assert second == first + 1
        c.execute("select crv_rp_update_plan(%s, '{\"session_ioread_weight\": 1}')", (name,))
        assert stored_options(c, name) == {"session_ioread_weight": 1}
        c.execute("select crv_rp_rename_plan(%s, %s)", (name, name + "r"))
        assert (
            c.execute("select crv_rp_get_plan_id_by_name(%s)", (name + "r",)).fetchone()[0] == first
        )
        c.execute("select crv_rp_delete_plan(%s)", (name + "r",))
        assert error_of(c, "select crv_rp_get_plan_id_by_name(%s)", (name + "r",)) == (
            "22023",
            f'there is no such resource plan "{name}r"',
        )


def test_deleting_a_plan_removes_its_roles_rows_in_every_group(server, name):
    make_role(server, name)
    with server.connect() as c:
        c.execute("select crv_rp_create_plan_weights(%s, 2, 2, 2)", (name + "a",))
        c.execute("select crv_rp_create_plan_weights(%s, 8, 8, 8)", (name + "b",))
        c.execute("insert into crv_rp_groups values (2, %s)", (name,))
        c.execute("select crv_rp_create_role_plan(%s, %s)", (name, name + "a"))
        role = c.execute("select %s::regrole::oid", (name,)).fetchone()[0]
        plan_b = c.execute("select crv_rp_get_plan_id_by_name(%s)", (name + "b",)).fetchone()[0]
        c.execute("insert into crv_rp_roles_plans values (%s, %s, 2)", (role, plan_b))
        c.execute("select crv_rp_delete_plan(%s)", (name + "a",))
        assert (
            c.execute(
                "select count(*) from crv_rp_roles_plans where role_id = %s", (role,)
            ).fetchone()[0]
            == 0
        )


def test_role_plans(server, name):
    make_role(server, name)
    with server.connect() as c:
        c.execute("select crv_rp_create_plan_weights(%s, 2, 2, 2)", (name + "a",))
        c.execute("select crv_rp_create_plan_weights(%s, 8, 8, 8)", (name + "b",))
        c.execute("select crv_rp_create_role_plan(%s, %s)", (name, name + "a"))
        assert error_of(c, "select crv_rp_create_role_plan(%s, %s)", (name, name + "b")) == (
            "42602",
            f'resource plan for role "{name}" already exists',
        )
        c.execute("select crv_rp_update_role_plan(%s, %s)", (name, name + "b"))
        assert c.execute(
            "select p.name from crv_rp_roles_plans r join crv_rp_plans p using"
            " (plan_id) where r.role_id = %s::regrole",
            (name,),
        ).fetchall() == [(name + "b",)]
        notices = Notices(c)
        c.execute("select crv_rp_delete_role_plan(%s)", (name,))
        c.execute("select crv_rp_delete_role_plan(%s)", (name,))
        c.execute("select crv_rp_update_role_plan(%s, %s)", (name, name + "a"))
        assert notices.texts == [f'resource plan for role "{name}" does not exist'] * 2
        assert (
            error_of(c, "select crv_rp_create_role_plan('no_such_role', %s)", (name + "a",))[0]
            == "42704"
        )


def test_cleanup_of_dropped_roles(server, name):
    make_role(server, name)
    with server.connect() as c:
        c.execute("select crv_rp_create_plan_weights(%s, 2, 2, 2)", (name,))
        c.execute("select crv_rp_create_role_plan(%s, %s)", (name, name))
        role = c.execute("select %s::regrole::oid", (name,)).fetchone()[0]
        c.execute(f"drop role {name}")
        c.execute("select crv_rp_cleanup_roles_plans()")
        assert (
            c.execute(
                "select count(*) from crv_rp_roles_plans where role_id = %s", (role,)
            ).fetchone()[0]
            == 0
        )


@pytest.mark.parametrize(
    "sql, args, error",
    [
        ("crv_rp_create_plan(%s, %s)", (None, "{}"), ("22004", "null resource plan name")),
        ("crv_rp_create_plan(%s, %s)", ("p", None), ("22004", "null resource plan options")),
        (
            "crv_rp_create_plan(%s, %s)",
            ("", '{"session_cpu_weight": 1}'),
            ("22023", "empty resource plan name"),
        ),
        (
            "crv_rp_create_plan_weights(%s, %s, 1, 1)",
            ("p", None),
            ("22004", "null cpu_weight option"),
        ),
        (
            "crv_rp_create_plan_weights(%s, 1, 1, %s)",
            ("p", None),
            ("22004", "null iowrite_weight option"),
        ),
        (
            "crv_rp_create_plan_weights(%s, 1, %s, 1)",
            ("p", 3),
            ("22023", 'unsupported value "3" for key "session_ioread_weight"'),
        ),
        ("crv_rp_rename_plan(%s, %s)", (None, "x"), ("22004", "null old resource plan name")),
        ("crv_rp_rename_plan(%s, %s)", ("x", None), ("22004", "null new resource plan name")),
        (
            "crv_rp_rename_plan(%s, %s)",
            ("nope", "x"),
            ("22023", 'there is no such resource plan "nope"'),
        ),
        (
            "crv_rp_update_plan(%s, %s)",
            ("nope", "{}"),
            ("22023", 'there is no such resource plan "nope"'),
        ),
        ("crv_rp_delete_plan(%s)", (None,), ("22004", "null resource plan name")),
        ("crv_rp_get_plan_id_by_name(%s)", ("",), ("22023", "empty resource plan name")),
        ("crv_rp_create_role_plan(%s, %s)", (None, "p"), ("22004", "null role name")),
        ("crv_rp_backend_set_plan(%s, %s)", (None, "p"), ("22004", "null backend pid")),
        (
            "crv_rp_backend_set_plan(%s, %s)",
            (1, "nope"),
            ("42602", 'there is no such resource plan "nope"'),
        ),
    ],
)
def test_argument_errors(server, sql, args, error):
    with server.connect() as c:
        assert error_of(c, f"select {sql}", args) == error


def test_rename_to_an_empty_name(server, name):
    with server.connect() as c:
        c.execute("select crv_rp_create_plan_weights(%s, 1, 1, 1)", (name,))
        assert error_of(c, "select crv_rp_rename_plan(%s, '')", (name,)) == (
            "42602",
            "empty resource plan name",
        )


@pytest.mark.parametrize(
    "sql",
    [
        "crv_rp_create_plan('p', '{\"session_cpu_weight\": 1}')",
        "crv_rp_create_plan_weights('p', 1, 1, 1)",
        "crv_rp_delete_plan('p')",
        "crv_rp_update_plan('p', '{}')",
        "crv_rp_rename_plan('p', 'q')",
        "crv_rp_create_role_plan('r', 'p')",
        "crv_rp_delete_role_plan('r')",
        "crv_rp_cleanup_roles_plans()",
        "crv_rp_set_plan_selection_function(null)",
        "crv_rp_backend_set_plan(1, 'p')",
        "crv_rp_invalidate_cache()",
        "_crv_rp_mark_cache_invalid()",
    ],
)
def test_changes_are_for_superusers(server, sql):
    server.sql(
        "do $$ begin create role rp_plain; exception when duplicate_object then null;" " end $$"
    )
    with server.connect() as c:
        c.execute("set role rp_plain")
        assert error_of(c, f"select {sql}") == ("42501", "access denied: not a superuser")


def test_read_only_transactions_change_nothing(server):
    with server.connect() as c:
        c.execute("set default_transaction_read_only = on")
        assert error_of(c, "select crv_rp_create_plan_weights('p', 1, 1, 1)") == (
            "25006",
            "cannot execute crv_rp_create_plan_weights() in a read-only transaction",
        )


def test_active_group_is_required_by_the_role_functions(server, name):
    make_role(server, name)
    with server.connect() as c:
        c.execute("select crv_rp_create_plan_weights(%s, 1, 1, 1)", (name,))
        with c.transaction(force_rollback=True):
            c.execute("update crv_rp_options set opt_value = 'nope' where opt_id = 2")
            assert error_of(c, "select crv_rp_create_role_plan(%s, %s)", (name, name)) == (
                "22023",
                'there is no such group "nope"',
            )
            c.execute("delete from crv_rp_options where opt_id = 2")
            assert error_of(c, "select crv_rp_delete_role_plan(%s)", (name,)) == (
                "22023",
                "there is no active group: row with opt_id = 2 is not found in "
                "crv_rp_options_table",
            )


def test_selection_function_setting(server, name):
    with server.connect() as c:
        c.execute(f"create function {name}() returns bigint language sql as 'select 0::bigint'")
        c.execute(
            f"create function {name}_args(int) returns bigint language sql" " as 'select 0::bigint'"
        )
        try:
            assert (
                c.execute("select crv_rp_set_plan_selection_function(%s)", (name,)).fetchone()[0]
                == name
            )
            assert (
                c.execute("select crv_rp_get_plan_selection_function()").fetchone()[0]
                == f"public.{name}"
            )
            # A function with arguments, or none at all: nothing changes.
            for bad in (f"{name}_args", "no_such_function"):
                assert (
                    error_of(c, "select crv_rp_set_plan_selection_function(%s)", (bad,))[0]
                    == "42883"
                )
            assert (
                c.execute("select crv_rp_get_plan_selection_function()").fetchone()[0]
                == f"public.{name}"
            )
            with c.transaction(force_rollback=True):
                c.execute("delete from crv_rp_options where opt_id = 1")
                assert (
                    c.execute("select crv_rp_set_plan_selection_function(%s)", (name,)).fetchone()[
                        0
                    ]
                    is None
                )
                assert (
                    c.execute("select crv_rp_get_plan_selection_function()").fetchone()[0] is None
                )
        finally:
            c.execute("select crv_rp_set_plan_selection_function(null)")
        assert c.execute("select crv_rp_get_plan_selection_function()").fetchone()[0] is None


def test_two_sessions_creating_one_plan(server, name):
    """The plan tables stay locked to the end of the creating transaction: the
    second creator waits, then finds the name taken."""
    with server.connect(autocommit=False) as a, server.connect() as b:
        a.execute("select crv_rp_create_plan_weights(%s, 1, 1, 1)", (name,))
        outcome = {}

        def create():
            try:
                b.execute("select crv_rp_create_plan_weights(%s, 2, 2, 2)", (name,))
                outcome["ok"] = True
            except psycopg.Error as exc:
                outcome["error"] = (exc.sqlstate, exc.diag.message_primary)

        worker = threading.Thread(target=create)
        worker.start()
        with server.connect() as watcher:
            wait_until(
                lambda: worker.is_alive() is False
                or watcher.execute(
                    "select exists (select from pg_locks where pid = %s and not granted)",
                    (b.info.backend_pid,),
                ).fetchone()[0],
                what="the second creator to wait",
            )
        a.commit()
        worker.join(60)
        assert outcome == {"error": ("42602", f'resource plan with name "{name}" already exists')}
    assert server.sql("select count(*) from crv_rp_plans where name = %s", (name,))[0][0] == 1


@pytest.mark.parametrize(
    "reader",
    [
        "crv_rp_get_plan_id_by_name(%(plan)s)",
        "crv_rp_get_plan_selection_function()",
    ],
)
def test_readers_open_to_everyone_keep_no_table_lock(server, name, reader):
    """Any user may call the readers; one who then leaves the transaction
    open must not hold a lock that an administration call (and every login
    queued behind it) waits for."""
    make_role(server, name)
    with server.connect() as c:
        c.execute("select crv_rp_create_plan_weights(%s, 1, 1, 1)", (name,))
    with server.connect(user=name, autocommit=False) as idle:
        idle.execute(f"select {reader}", {"plan": name})
        with server.connect() as admin:
            admin.execute("set lock_timeout = '60s'")
            admin.execute("select crv_rp_update_plan(%s, '{\"session_cpu_weight\": 2}')", (name,))
            admin.execute("select crv_rp_set_plan_selection_function(null)")
        idle.rollback()
