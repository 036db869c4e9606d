"""Roles, grants and global users on three groups: statements from
different nodes and each node's catalog afterwards, a global user that logs
in and reads a sharded table through its mappings on every node, password
changes, refusals, atomicity across groups, hostile names, and the password
absent from every receiving server's log."""

import os

import psycopg
import pytest

from crvtest.quillet_cluster import local, make_cluster, on_each

PW1 = "Old-s3cret-Pw"
PW2 = "New-s3cret-Pw"
HOSTILE = 'Odd "role\'; drop table t; --'


def quote_ident(name):
    return '"' + name.replace('"', '""') + '"'


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    statistics = {
        "shared_preload_libraries": "postgres_fdw,quillet,pg_stat_statements",
        "pg_stat_statements.track": "all",
    }
    nodes = make_cluster(
        pg_module_factory, conf={i: {"log_statement": "all", **statistics} for i in (1, 2, 3)}
    )
    for node in nodes:
        local(node, "create extension pg_stat_statements")
        node.sql("insert into quillet.users values ('postgres')")
        node.sql("create role bob login createrole")
        with open(os.path.join(node.datadir, "pg_hba.conf"), "r+") as f:
            rules = f.read()
            f.seek(0)
            f.write(
                "host all postgres,bob 127.0.0.1/32 trust\n"
                "host all all 127.0.0.1/32 scram-sha-256\n" + rules
            )
        node.reload()
    nodes[0].sql(
        "create table t (id int primary key, v int)" " with (distributed_by = 'id', num_parts = 6)"
    )
    nodes[0].sql("insert into t select g, g from generate_series(1, 60) g")
    nodes[0].sql("create table gt (k int primary key, v int) with (global)")
    nodes[0].sql("create table plain_t (k int)")
    return nodes


def login(node, user, password):
    return psycopg.connect(
        host="127.0.0.1",
        port=node.port,
        dbname="postgres",
        user=user,
        password=password,
        autocommit=True,
    )


def reads_everywhere(nodes, user, password):
    for node in nodes:
        with login(node, user, password) as conn:
            assert conn.execute("select count(*) from t").fetchone() == (60,)


def test_global_user_password_and_mappings(nodes):
    sizes = [node.log_size() for node in nodes]
    nodes[1].sql(f"create role gu login in role global password '{PW1}'")
    assert (
        on_each(nodes, "select rolname from quillet.users where rolname = 'gu'") == [[("gu",)]] * 3
    )
    nodes[2].sql("grant select on t to gu")
    reads_everywhere(nodes, "gu", PW1)

    nodes[0].sql(f"alter role gu password '{PW2}'")
    for node in nodes:
        with pytest.raises(psycopg.OperationalError, match="password authentication failed"):
            login(node, "gu", PW1)
    reads_everywhere(nodes, "gu", PW2)

    # The coordinator's log has the client's own statement (as any server
    # would); nothing else anywhere holds either password.
    typed = {1: PW1, 0: PW2}
    for i, node in enumerate(nodes):
        with open(node.logfile, errors="replace") as f:
            f.seek(sizes[i])
            for line in f:
                for pw in (PW1, PW2):
                    if pw in line:
                        assert (
                            typed.get(i) == pw and "statement: " in line and "role gu" in line
                        ), line


# Forms of the password literal, and passwords that COPY data must escape.
PASSWORD_FORMS = {
    "encrypted keyword": ("ENCRYPTED PASSWORD 'Pw-enc-1'", "Pw-enc-1"),
    "escape string": ("password E'Pw-\\\\tab\\t''q'", "Pw-\\tab\t'q"),
    "dollar quoted": ("password $x$Pw-dollar-2$x$", "Pw-dollar-2"),
    "comment between": ("password /* c */ 'Pw-cmt-3' /* d */", "Pw-cmt-3"),
}


@pytest.mark.parametrize("clause, password", PASSWORD_FORMS.values(), ids=PASSWORD_FORMS.keys())
def test_password_forms_reach_every_group_unlogged(nodes, clause, password):
    name = "pf_" + str(abs(hash(clause)) % 100000)
    sizes = [node.log_size() for node in nodes]
    nodes[0].sql(f"create role {name} login in role global {clause}")
    nodes[0].sql(f"grant select on t to {name}")
    reads_everywhere(nodes, name, password)
    for i, node in enumerate(nodes[1:], 1):
        with open(node.logfile, errors="replace") as f:
            f.seek(sizes[i])
            text = f.read()
        assert password not in text and "Pw-" not in text
    nodes[1].sql(f"revoke select on t from {name}")
    nodes[2].sql(f"drop role {name}")
    assert (
        on_each(nodes, "select count(*) from pg_roles where rolname = %s", (name,)) == [[(0,)]] * 3
    )


def test_role_statements_kept_in_step(nodes):
    nodes[0].sql("create role g2 in role global")
    nodes[1].sql("create role g3 in role global, bob")
    nodes[2].sql("grant g2 to g3")
    nodes[0].sql("alter role g3 set work_mem = '7MB'")
    nodes[1].sql("alter role g2 valid until '2099-01-01'")
    catalog = on_each(
        nodes,
        """
        select r.rolname, r.rolvaliduntil is not null, coalesce(s.setconfig, '{}'),
               array(select m.rolname from pg_auth_members a join pg_roles m on m.oid = a.roleid
                     where a.member = r.oid order by 1)
          from pg_roles r left join pg_db_role_setting s on s.setrole = r.oid
         where r.rolname in ('g2', 'g3') order by 1""",
    )
    assert catalog[0] == [("g2", True, [], []), ("g3", False, ["work_mem=7MB"], ["bob", "g2"])]
    assert catalog == [catalog[0]] * 3
    # Local roles stay local.
    nodes[0].sql("create role only_here")
    nodes[0].sql("grant only_here to bob")
    assert on_each(nodes, "select count(*) from pg_roles where rolname = 'only_here'") == [
        [(1,)],
        [(0,)],
        [(0,)],
    ]
    nodes[0].sql("create role g5 in role global")
    nodes[1].sql("drop role if exists g5, no_such_role")
    assert on_each(nodes, "select count(*) from pg_roles where rolname = 'g5'") == [[(0,)]] * 3
    nodes[2].sql("drop role g3")
    assert on_each(nodes, "select count(*) from pg_roles where rolname = 'g3'") == [[(0,)]] * 3
    assert on_each(nodes, "select count(*) from quillet.users where rolname = 'g3'") == [[(0,)]] * 3
    assert (
        on_each(nodes, "select count(*) from pg_user_mappings where usename = 'g3'") == [[(0,)]] * 3
    )


@pytest.mark.parametrize(
    "statement, message",
    [
        ("create role \"GLOBAL\"", "role name \"GLOBAL\" is reserved"),
        (
            "create role x1 in role global password 'md5" + "0" * 32 + "'",
            "cannot create global user with encrypted password",
        ),
        (
            "alter role g2 password 'md5" + "0" * 32 + "'",
            "cannot change global user password to encrypted one",
        ),
        ("drop role g2, bob", "cannot drop local and global roles at the same time"),
        ("grant bob to g2, bob", "cannot GRANT ROLE to local and global roles at the same time"),
        (
            "grant select on t, plain_t to bob",
            "cannot GRANT permissions on local and sharded tables at the same time",
        ),
        ("grant select on {part} to bob", "cannot GRANT permissions on partition of sharded"),
        ("grant select (v) on gt to bob", "invalid privileges"),
        (
            "set quillet.sync_schema = off; create role x2 in role global",
            "cannot create global users when",
        ),
    ],
)
def test_refused_and_nothing_changed(nodes, statement, message):
    part = nodes[0].sql1(
        "select partrelid::regclass::text from quillet.parts"
        " where rel = 't'::regclass and partrelid::regclass::text not like"
        " '%fdw%' limit 1"
    )
    before = on_each(nodes, "select count(*) from pg_roles")
    with pytest.raises(psycopg.Error, match=message):
        with nodes[0].connect() as conn:
            for s in statement.format(part=part).split(";"):
                conn.execute(s)
    assert on_each(nodes, "select count(*) from pg_roles") == before


def test_global_role_by_local_user_refused(nodes):
    with pytest.raises(psycopg.Error, match="cannot CREATE global role by non-global user"):
        nodes[0].sql("set role bob; create role x3 in role global")


def test_failure_on_one_group_changes_no_group(nodes):
    nodes[2].sql("create role clash")
    with pytest.raises(psycopg.Error, match="already exists"):
        nodes[0].sql("create role clash login in role global password 'x-Pw-1'")
    assert on_each(nodes, "select count(*) from pg_roles where rolname = 'clash'") == [
        [(0,)],
        [(0,)],
        [(1,)],
    ]
    assert (
        on_each(nodes, "select count(*) from quillet.users where rolname = 'clash'") == [[(0,)]] * 3
    )


def test_hostile_names_travel_exactly(nodes):
    role = quote_ident(HOSTILE)
    for node in nodes:
        node.sql('create schema "s ""x"')
    nodes[1].sql(
        'create table "s ""x"."T; drop" (id int primary key)'
        " with (distributed_by = 'id', num_parts = 3)"
    )
    nodes[1].sql(f"create role {role} in role global")
    nodes[2].sql(f'grant select, insert on "s ""x"."T; drop" to {role}')
    rows = on_each(
        nodes,
        """
        select bool_and(has_table_privilege(%s, p.partrelid, 'SELECT')
                        and has_table_privilege(%s, p.partrelid, 'INSERT')), count(*)
          from quillet.parts p join pg_class c on c.oid = p.partrelid
         where p.rel = '"s ""x"."T; drop"'::regclass and c.relkind = 'r'""",
        (HOSTILE, HOSTILE),
    )
    assert all(r[0][0] is True and r[0][1] > 0 for r in rows), rows
    nodes[0].sql(f'revoke insert on "s ""x"."T; drop" from {role} cascade')
    rows = on_each(
        nodes,
        """
        select bool_or(has_table_privilege(%s, p.partrelid, 'INSERT'))
          from quillet.parts p join pg_class c on c.oid = p.partrelid
         where p.rel = '"s ""x"."T; drop"'::regclass and c.relkind = 'r'""",
        (HOSTILE,),
    )
    assert rows == [[(False,)]] * 3


def test_grant_on_all_tables_in_schema_reaches_global_tables(nodes):
    nodes[0].sql("create role g4 in role global")
    nodes[1].sql("grant select on all tables in schema public to g4")
    assert on_each(nodes, "select has_table_privilege('g4', 'gt', 'SELECT')") == [[(True,)]] * 3


@pytest.mark.parametrize(
    "statement, message",
    [
        (
            "create role bobs; insert into quillet.global_user_passwords values ('bobs', 'x')",
            "non-global user",
        ),
        (
            "insert into quillet.global_user_passwords values ('postgres', 'x')",
            "could not set the password",
        ),
        ("select quillet.update_mappings_for_global_user_local('gu', 'x')", "permission denied"),
        (
            "create role bobs2; select quillet.update_mappings_for_global_user_local('bobs2', 'x')",
            "permission denied",
        ),
        ("select quillet.deregister_global_user_local('gu')", "permission denied"),
        # No role is not a role the caller may manage.
        ("select quillet.deregister_global_user_local(NULL)", "permission denied"),
        ("select quillet.update_mappings_for_global_user_local(NULL, 'x')", "permission denied"),
        ("select quillet.register_global_user('bob', 'x')", "restricted manual call"),
        ("select quillet.register_global_user_local('bob', 'x')", "non-global user"),
        ("select quillet.register_global_tablespace('t', '/tmp/t')", "restricted manual call"),
        ("select quillet.rename_global_tablespace('t', 'u')", "restricted manual call"),
    ],
)
def test_global_user_functions_refuse_a_local_user(nodes, statement, message):
    # Even where the schema is open to a local user, the functions check who
    # calls them.
    nodes[0].sql("grant usage on schema quillet to bob")
    before = on_each(nodes, "select count(*) from quillet.users")
    mappings = nodes[0].sql("select count(*) from pg_user_mappings")
    with pytest.raises(psycopg.Error, match=message):
        with psycopg.connect(nodes[0].conninfo(user="bob"), autocommit=False) as conn:
            for s in statement.split(";"):
                conn.execute(s)
    assert on_each(nodes, "select count(*) from quillet.users") == before
    assert nodes[0].sql("select count(*) from pg_user_mappings") == mappings


def test_password_absent_when_a_group_fails_to_take_it(nodes):
    # The password row fails on one group (its password check refuses a
    # password holding the role's name): neither the error nor any log may
    # quote it, and no group keeps the new password.
    nodes[0].sql("create role gf login in role global")
    local(
        nodes[2],
        "alter system set session_preload_libraries = 'passwordcheck'",
        "select pg_reload_conf()",
    )
    sizes = [node.log_size() for node in nodes]
    try:
        with pytest.raises(psycopg.Error, match="password must not contain user name") as err:
            nodes[0].sql("alter role gf password 'Fail-s3cret-gf'")
    finally:
        local(nodes[2], "alter system reset session_preload_libraries", "select pg_reload_conf()")
    assert "Fail-s3cret" not in f"{err.value} {err.value.diag.context}"
    for i, node in enumerate(nodes):
        with open(node.logfile, errors="replace") as f:
            f.seek(sizes[i])
            for line in f:
                assert "Fail-s3cret" not in line or (
                    i == 0 and "alter role gf password" in line
                ), line
    assert (
        on_each(nodes, "select rolpassword is null from pg_authid where rolname = 'gf'")
        == [[(True,)]] * 3
    )


def test_password_absent_from_query_traces(nodes):
    sizes = [node.log_size() for node in nodes]
    with nodes[0].connect() as conn:
        conn.execute("set quillet.weft_tracelog = on")
        conn.execute("set quillet.weft_tracelog_categories = 'query'")
        conn.execute("create role gtr login in role global password 'Trace-s3cret'")
        conn.execute("alter role gtr password 'Trace-s3cret2'")
    for i, node in enumerate(nodes):
        with open(node.logfile, errors="replace") as f:
            f.seek(sizes[i])
            for line in f:
                assert "Trace-s3cret" not in line or (
                    i == 0 and "statement: " in line and "role gtr" in line
                ), line


def test_grant_option_granted_and_revoked_on_partitions(nodes):
    nodes[0].sql("create role g6 in role global")
    nodes[1].sql("grant select (v), update on t to g6 with grant option")
    nodes[2].sql("revoke grant option for update on t from g6")
    rows = on_each(
        nodes,
        """
        select bool_and(has_table_privilege('g6', p.partrelid, 'UPDATE')),
               bool_or(has_table_privilege('g6', p.partrelid, 'UPDATE WITH GRANT OPTION')),
               bool_and(has_column_privilege('g6', p.partrelid, 'v',
                                             'SELECT WITH GRANT OPTION'))
          from quillet.parts p join pg_class c on c.oid = p.partrelid
         where p.rel = 't'::regclass and c.relkind = 'r'""",
    )
    assert rows == [[(True, False, True)]] * 3


def test_password_absent_from_nested_statement_plans(nodes):
    settings = {
        "session_preload_libraries": "auto_explain",
        "auto_explain.log_min_duration": "0",
        "auto_explain.log_nested_statements": "on",
    }

    def configure(node, statements):
        with node.connect() as conn:
            conn.execute("set quillet.sync_schema = off")
            for s in statements:
                conn.execute(s)
            conn.execute("select pg_reload_conf()")

    for node in nodes:
        configure(node, [f"alter system set {n} = '{v}'" for n, v in settings.items()])
    sizes = [node.log_size() for node in nodes]
    try:
        nodes[0].sql("create role gae login in role global password 'Plan-s3cret'")
        nodes[1].sql("alter role gae password 'Plan-s3cret2'")
    finally:
        for node in nodes:
            configure(node, [f"alter system reset {n}" for n in settings])
    typed = {0: "create role gae", 1: "alter role gae"}
    for i, node in enumerate(nodes):
        with open(node.logfile, errors="replace") as f:
            f.seek(sizes[i])
            for line in f:
                assert "Plan-s3cret" not in line or (
                    "statement: " in line and typed.get(i, "-") in line
                ), line


def test_passwords_absent_from_statement_statistics(nodes):
    """With every statement tracked, nested ones included, no group but the
    one the client typed it on keeps a password in pg_stat_statements; a
    local role broadcast under quillet.broadcast_ddl gets it hashed."""
    for node in nodes:
        node.sql("select pg_stat_statements_reset()")
    nodes[0].sql("create role gss login in role global password 'Stat-s3cret-1'")
    nodes[1].sql("alter role gss password 'Stat-s3cret-2'")
    with nodes[0].connect() as conn:
        conn.execute("set quillet.broadcast_ddl = on")
        conn.execute("create role lss login password 'Stat-s3cret-3'")
        conn.execute("alter role lss encrypted password 'Stat-s3cret-4'")
    typed = {0: ("create role gss", "create role lss", "alter role lss"), 1: ("alter role gss",)}
    for i, node in enumerate(nodes):
        kept = [
            q
            for (q,) in node.sql(
                "select query from pg_stat_statements" " where query like '%%Stat-s3cret%%'"
            )
        ]
        for query in kept:
            assert query.startswith(typed.get(i, ("-",))), (i, query)
    nodes[2].sql("grant select on t to gss")
    reads_everywhere(nodes, "gss", "Stat-s3cret-2")
    assert (
        on_each(
            nodes,
            "select rolpassword like 'SCRAM-SHA-256$%%' from pg_authid" " where rolname = 'lss'",
        )
        == [[(True,)]] * 3
    )
    for node in nodes:
        with login(node, "lss", "Stat-s3cret-4") as conn:
            assert conn.execute("select current_user").fetchone() == ("lss",)
    with nodes[0].connect() as conn:
        conn.execute("set quillet.broadcast_ddl = on")
        conn.execute("drop role lss")
    nodes[0].sql("revoke select on t from gss")
    nodes[0].sql("drop role gss")


def test_global_users_without_superuser_use_routed_ddl(nodes):
    """A global user changes its own password, and one with CREATEROLE makes
    and drops global roles, as on one server."""
    nodes[0].sql("create role gadmin login createrole in role global password 'Adm-pw-1'")
    with login(nodes[1], "gadmin", "Adm-pw-1") as conn:
        conn.execute("alter role gadmin password 'Adm-pw-2'")
    for node in nodes:
        with login(node, "gadmin", "Adm-pw-2") as conn:
            assert conn.execute("select current_user").fetchone() == ("gadmin",)
    with login(nodes[2], "gadmin", "Adm-pw-2") as conn:
        conn.execute("create role gmade login in role global password 'Made-pw-1'")
    assert (
        on_each(nodes, "select count(*) from quillet.users where rolname = 'gmade'") == [[(1,)]] * 3
    )
    for node in nodes:
        with login(node, "gmade", "Made-pw-1") as conn:
            assert conn.execute("select current_user").fetchone() == ("gmade",)
    # The password view takes the rows of a global user that is no
    # superuser, with that user's rights: another role's password is
    # refused, and nothing of its own (a WHERE clause) runs with more.
    with login(nodes[0], "gadmin", "Adm-pw-2") as conn:
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            with conn.cursor().copy("copy quillet.global_user_passwords from stdin") as copy:
                copy.write("postgres\tTaken-pw\n")
        with pytest.raises(psycopg.errors.InsufficientPrivilege, match="schema quillet"):
            with conn.cursor().copy(
                "copy quillet.global_user_passwords from stdin" " where pg_catalog.pg_reload_conf()"
            ) as copy:
                copy.write("gadmin\tAdm-pw-2\n")
    with login(nodes[0], "gadmin", "Adm-pw-2") as conn:
        conn.execute("drop role gmade")
    assert on_each(nodes, "select count(*) from pg_roles where rolname = 'gmade'") == [[(0,)]] * 3
    nodes[0].sql("drop role gadmin")


def test_password_change_from_a_cached_statement(nodes):
    # A function keeps its statements analysed once: the second call must
    # still keep the password out of the other groups and set it there.
    nodes[0].sql("create role gfn login in role global")
    nodes[0].sql("grant select on t to gfn")
    nodes[0].sql(
        "create function set_gfn_password() returns void language plpgsql"
        " as $$ begin alter role gfn password 'Fn-s3cret'; end $$"
    )
    sizes = [node.log_size() for node in nodes]
    with nodes[0].connect() as conn:
        conn.execute("select set_gfn_password()")
        conn.execute("alter role gfn password 'other-Pw'")
        conn.execute("select set_gfn_password()")
    reads_everywhere(nodes, "gfn", "Fn-s3cret")
    for i, node in enumerate(nodes[1:], 1):
        with open(node.logfile, errors="replace") as f:
            f.seek(sizes[i])
            assert "Fn-s3cret" not in f.read()


def test_global_user_created_again_from_a_cached_statement(nodes):
    nodes[0].sql(
        "create function make_gcf() returns void language plpgsql"
        " as $$ begin create role gcf in role global; end $$"
    )
    with nodes[0].connect() as conn:
        conn.execute("select make_gcf()")
        conn.execute("drop role gcf")
        conn.execute("select make_gcf()")
    assert (
        on_each(nodes, "select count(*) from quillet.users where rolname = 'gcf'") == [[(1,)]] * 3
    )
