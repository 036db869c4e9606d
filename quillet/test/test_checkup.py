"""Object checks across three groups: each kind's properties are gathered
from every group and compared.  Every case makes one object the same way on
every group, changes it by hand on group 2 only (quillet.sync_schema off),
and expects the check run on group 1 to name the group and the property;
identical objects report nothing, hostile names are compared and never
executed, and a stopped group fails the check instead of passing it.  The
probe's checkup() runs one kind's check and returns the record's details;
checkup_rows() hands the manager rows made up by the test, for the handlers
the kinds here do not reach."""

import psycopg
import pytest

from crvtest.quillet_cluster import everywhere, local, make_cluster, prove_remote_part

HOSTILE = 'Odd "name\'; drop table victim; --'


def qi(name):
    return '"' + name.replace('"', '""') + '"'


def ql(text):
    return "'" + text.replace("'", "''") + "'"


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    nodes = make_cluster(pg_module_factory)
    for node in nodes:
        local(
            node,
            "create table victim (k int)",
            "create role chk_other",
            "insert into quillet.users values ('chk_other')",
            "create role chk_local",
        )
    return nodes


def checkup(node, kind, name, nsp=None, extra=None):
    """The check's details as (depth, kind word, message, rgids)."""
    rows = node.sql(
        "select depth, object_type, message, rgids" " from quillet_probe.checkup(%s, %s, %s, %s)",
        (kind, name, nsp, extra),
    )
    return [tuple(r) for r in rows]


def full_checkup(node, kind, name, nsp=None, extra=None):
    return node.sql(
        "select depth, object_type, object, prefix, flags, message, rgids"
        " from quillet_probe.checkup(%s, %s, %s, %s)",
        (kind, name, nsp, extra),
    )


def differs(label, common, other):
    """The details of a value that group 2 alone has otherwise."""
    return [
        (
            0,
            f"Object has different value of option '{label}'; most common value is '{common}'",
            [1, 3],
        ),
        (0, f"value '{other}'", [2]),
    ]


def acl(text):
    return [(0, text, [1, 2, 3])]


def nested(details):
    """The same details, found by the check of a referenced object."""
    return [(1, msg, rgids) for _, msg, rgids in details]


def missing():
    return [(0, "Object does not exist", [2])]


# (id, made on every group, then changed on group 2, check arguments, details)
CASES = [
    # roles
    (
        "user-missing",
        ["create role chk_u1", "insert into quillet.users values ('chk_u1')"],
        ["drop role chk_u1"],
        ("user", "chk_u1"),
        missing(),
    ),
    (
        "user-createdb",
        ["create role chk_u2", "insert into quillet.users values ('chk_u2')"],
        ["alter role chk_u2 createdb"],
        ("user", "chk_u2"),
        differs("rolcreatedb", "f", "t"),
    ),
    (
        "user-global-on-two",
        ["create role chk_u3", "insert into quillet.users values ('chk_u3')"],
        ["delete from quillet.users where rolname = 'chk_u3'"],
        ("user", "chk_u3"),
        differs("quillet_dict_usename", "chk_u3", "NULL"),
    ),
    (
        "user-nologin",
        ["create role chk_u5 login", "insert into quillet.users values ('chk_u5')"],
        ["alter role chk_u5 nologin"],
        ("user", "chk_u5"),
        differs("rolcanlogin", "t", "f"),
    ),
    (
        "user-createrole",
        ["create role chk_u6", "insert into quillet.users values ('chk_u6')"],
        ["alter role chk_u6 createrole"],
        ("user", "chk_u6"),
        differs("rolcreaterole", "f", "t"),
    ),
    (
        "user-connection-limit",
        ["create role chk_u7", "insert into quillet.users values ('chk_u7')"],
        ["alter role chk_u7 connection limit 3"],
        ("user", "chk_u7"),
        differs("rolconnlimit", "-1", "3"),
    ),
    # What ALTER ROLE changes beyond the flags, made by hand on one group.
    (
        "user-valid-until",
        ["create role chk_u8", "insert into quillet.users values ('chk_u8')"],
        ["alter role chk_u8 valid until '2030-01-02 03:04:05+00'"],
        ("user", "chk_u8"),
        differs("rolvaliduntil", "NULL", "2030-01-02 03:04:05+00"),
    ),
    (
        "user-setting",
        ["create role chk_u9", "insert into quillet.users values ('chk_u9')"],
        ["alter role chk_u9 set work_mem = '8MB'"],
        ("user", "chk_u9"),
        differs("role settings", "NULL", "{work_mem=8MB}"),
    ),
    (
        "user-setting-in-database",
        ["create role chk_u10", "insert into quillet.users values ('chk_u10')"],
        ["alter role chk_u10 in database postgres set statement_timeout = 5"],
        ("user", "chk_u10"),
        differs("role settings", "NULL", '{"in database: statement_timeout=5"}'),
    ),
    (
        "user-setting-value",
        [
            "create role chk_u11",
            "insert into quillet.users values ('chk_u11')",
            "alter role chk_u11 set search_path = a",
        ],
        ["alter role chk_u11 set search_path = b"],
        ("user", "chk_u11"),
        differs("role settings", "{search_path=a}", "{search_path=b}"),
    ),
    (
        "user-member-of-predefined",
        ["create role chk_u12", "insert into quillet.users values ('chk_u12')"],
        ["grant pg_read_all_data to chk_u12"],
        ("user", "chk_u12"),
        differs("member of", "NULL", "{pg_read_all_data}"),
    ),
    (
        "user-member-admin-option",
        [
            "create role chk_u13",
            "insert into quillet.users values ('chk_u13')",
            "grant pg_write_all_data to chk_u13",
        ],
        ["grant pg_write_all_data to chk_u13 with admin option"],
        ("user", "chk_u13"),
        differs("member of", "{pg_write_all_data}", '{"pg_write_all_data with admin option"}'),
    ),
    (
        "user-member-revoked",
        [
            "create role chk_u14",
            "insert into quillet.users values ('chk_u14')",
            "grant pg_signal_backend to chk_u14",
        ],
        ["revoke pg_signal_backend from chk_u14"],
        ("user", "chk_u14"),
        differs("member of", "{pg_signal_backend}", "NULL"),
    ),
    (
        "user-not-global",
        ["create role chk_u4"],
        [],
        ("user", "chk_u4"),
        [(0, "User exists on all nodes, but is not global", [1, 2, 3])],
    ),
    (
        "user-hostile",
        [f"create role {qi(HOSTILE)}", f"insert into quillet.users values ({ql(HOSTILE)})"],
        [f"drop role {qi(HOSTILE)}"],
        ("user", HOSTILE),
        missing(),
    ),
    # columns of tables
    (
        "attribute-varchar-length",
        ["create table chk_a1 (a varchar(10))"],
        ["alter table chk_a1 alter a type varchar(20)"],
        ("attribute", "chk_a1", "public", ["a"]),
        differs("type with modifier", "character varying(10)", "character varying(20)"),
    ),
    (
        "attribute-numeric-scale",
        ["create table chk_a2 (a numeric(10,2))"],
        ["alter table chk_a2 alter a type numeric(12,4)"],
        ("attribute", "chk_a2", "public", ["a"]),
        differs("type with modifier", "numeric(10,2)", "numeric(12,4)"),
    ),
    (
        "attribute-default",
        ["create table chk_a3 (a int default 1)"],
        ["alter table chk_a3 alter a set default 2"],
        ("attribute", "chk_a3", "public", ["a"]),
        differs("default value", "1", "2"),
    ),
    # A column's storage set by hand on one group, read by the check of
    # the column and by that of its table's row type.
    (
        "attribute-storage",
        ["create table chk_a4 (a text)"],
        ["alter table chk_a4 alter a set storage external"],
        ("attribute", "chk_a4", "public", ["a"]),
        differs("storage", "x", "e"),
    ),
    # global tables and indexes
    (
        "global-table-trigger-dropped",
        [
            "create table chk_g1 (a int primary key)",
            "select quillet.record_global_table('public.chk_g1', 1)",
        ],
        ["drop trigger quillet_gt_insert on chk_g1"],
        ("global table", "chk_g1", "public"),
        [(0, "Shipping triggers missing or disabled: quillet_gt_insert", [2])],
    ),
    (
        "global-table-trigger-disabled",
        [
            "create table chk_g2 (a int primary key)",
            "select quillet.record_global_table('public.chk_g2', 1)",
        ],
        ["alter table chk_g2 disable trigger quillet_gt_update"],
        ("global table", "chk_g2", "public"),
        [(0, "Shipping triggers missing or disabled: quillet_gt_update", [2])],
    ),
    # The same index everywhere, but not the one asked for.
    (
        "index-other-definition",
        ["create table chk_i1 (a int, b int)", "create index chk_i1_x on chk_i1 (a)"],
        [],
        ("index", "chk_i1_x", "public", ["btree (b)"]),
        [(0, "Index definition is 'btree (a)', expected 'btree (b)'", [i]) for i in (1, 2, 3)],
    ),
    # schemas
    (
        "schema-missing",
        ["create schema chk_s1"],
        ["drop schema chk_s1"],
        ("schema", "chk_s1"),
        missing(),
    ),
    (
        "schema-owner",
        ["create schema chk_s2"],
        ["alter schema chk_s2 owner to chk_other"],
        ("schema", "chk_s2"),
        differs("owner", "postgres", "chk_other"),
    ),
    (
        "schema-rights",
        ["create schema chk_s3"],
        ["grant usage on schema chk_s3 to chk_other"],
        ("schema", "chk_s3"),
        acl(
            '\nUser "chk_other" has privilege USAGE granted by postgres on node {2},'
            ' but not on nodes {1, 3}.'
        ),
    ),
    (
        "schema-rights-grant-option",
        ["create schema chk_s4"],
        ["grant usage, create on schema chk_s4 to chk_other with grant option"],
        ("schema", "chk_s4"),
        acl(
            '\nUser "chk_other" has privileges {USAGE WITH GRANT OPTION, CREATE WITH GRANT OPTION}'
            ' granted by postgres on node {2}, but not on nodes {1, 3}.'
        ),
    ),
    (
        "schema-rights-revoked",
        ["create schema chk_s5"],
        ["revoke all on schema chk_s5 from postgres"],
        ("schema", "chk_s5"),
        acl(
            '\nUser "postgres" has privileges {USAGE, CREATE} granted by postgres on nodes {1, 3},'
            ' but not on node {2}.'
        ),
    ),
    (
        "schema-hostile-grantee",
        ["create schema chk_s6", f"create role {qi('g=r/x,' + HOSTILE)}"],
        [f"grant usage on schema chk_s6 to {qi('g=r/x,' + HOSTILE)}"],
        ("schema", "chk_s6"),
        acl(
            '\nUser ""g=r/x,Odd ""name\'; drop table victim; --"" has privilege USAGE granted by'
            ' postgres on node {2}, but not on nodes {1, 3}.'
        ),
    ),
    (
        "schema-owner-not-global",
        ["create schema chk_s7 authorization chk_local"],
        [],
        ("schema", "chk_s7"),
        [(1, "User exists on all nodes, but is not global", [1, 2, 3])],
    ),
    (
        "schema-hostile",
        [f"create schema {qi(HOSTILE)}"],
        [f"drop schema {qi(HOSTILE)}"],
        ("schema", HOSTILE),
        missing(),
    ),
    # languages
    (
        "language-missing",
        ["create trusted language chk_l1 handler plpgsql_call_handler"],
        ["drop language chk_l1"],
        ("language", "chk_l1"),
        missing(),
    ),
    (
        "language-owner",
        ["create trusted language chk_l2 handler plpgsql_call_handler"],
        ["alter language chk_l2 owner to chk_other"],
        ("language", "chk_l2"),
        differs("owner", "postgres", "chk_other"),
    ),
    (
        "language-rights",
        ["create trusted language chk_l3 handler plpgsql_call_handler"],
        ["grant usage on language chk_l3 to chk_other"],
        ("language", "chk_l3"),
        acl(
            '\nUser "chk_other" has privilege USAGE granted by postgres on node {2},'
            ' but not on nodes {1, 3}.'
        ),
    ),
    (
        "language-definition",
        ["create trusted language chk_l4 handler plpgsql_call_handler"],
        [
            "drop language chk_l4",
            "create trusted language chk_l4 handler plpgsql_call_handler"
            " validator plpgsql_validator",
        ],
        ("language", "chk_l4"),
        differs("validator function", "NULL", "plpgsql_validator(oid)"),
    ),
    # types
    (
        "enum-missing",
        ["create type chk_e1 as enum ('a', 'b')"],
        ["drop type chk_e1"],
        ("enum type", "chk_e1", "public"),
        missing(),
    ),
    (
        "enum-items",
        ["create type chk_e2 as enum ('a', 'b')"],
        ["alter type chk_e2 add value 'c'"],
        ("enum type", "chk_e2", "public"),
        differs("items", "{a,b}", "{a,b,c}"),
    ),
    (
        "enum-owner",
        ["create type chk_e3 as enum ('a')"],
        ["alter type chk_e3 owner to chk_other"],
        ("enum type", "chk_e3", "public"),
        differs("owner", "postgres", "chk_other"),
    ),
    (
        "composite-collation",
        ["create type chk_c1 as (a text, b int)"],
        ["drop type chk_c1", 'create type chk_c1 as (a text collate "C", b int)'],
        ("composite type", "chk_c1", "public"),
        differs(
            "type structure",
            "(a pg_catalog.text COLLATE pg_catalog.default, b pg_catalog.int4)",
            "(a pg_catalog.text COLLATE pg_catalog.C, b pg_catalog.int4)",
        ),
    ),
    # An attribute without a collation before one with: the lists keep
    # their places, so the later attribute's collation is compared.
    (
        "composite-collation-second-attribute",
        ["create type chk_c4 as (a int, b text)"],
        ["drop type chk_c4", 'create type chk_c4 as (a int, b text collate "C")'],
        ("composite type", "chk_c4", "public"),
        differs(
            "type structure",
            "(a pg_catalog.int4, b pg_catalog.text COLLATE pg_catalog.default)",
            "(a pg_catalog.int4, b pg_catalog.text COLLATE pg_catalog.C)",
        ),
    ),
    (
        "composite-attribute-type",
        ["create type chk_c2 as (a int, b int)"],
        ["drop type chk_c2", "create type chk_c2 as (a int, b bigint)"],
        ("composite type", "chk_c2", "public"),
        differs(
            "type structure",
            "(a pg_catalog.int4, b pg_catalog.int4)",
            "(a pg_catalog.int4, b pg_catalog.int8)",
        ),
    ),
    (
        "composite-owner",
        ["create type chk_c3 as (a int)"],
        ["alter type chk_c3 owner to chk_other"],
        ("composite type", "chk_c3", "public"),
        differs("owner", "postgres", "chk_other"),
    ),
    (
        "domain-missing",
        ["create domain chk_d1 as int"],
        ["drop domain chk_d1"],
        ("domain type", "chk_d1", "public"),
        missing(),
    ),
    (
        "domain-default",
        ["create domain chk_d2 as int"],
        ["alter domain chk_d2 set default 5"],
        ("domain type", "chk_d2", "public"),
        differs("default value", "NULL", "5"),
    ),
    (
        "domain-base-type",
        ["create domain chk_d3 as int"],
        ["drop domain chk_d3", "create domain chk_d3 as bigint"],
        ("domain type", "chk_d3", "public"),
        differs("base type name", "int4", "int8"),
    ),
    (
        "range-subtype",
        ["create type chk_r1 as range (subtype = int4)"],
        ["drop type chk_r1", "create type chk_r1 as range (subtype = int8)"],
        ("range type", "chk_r1", "public"),
        differs("range subtype name", "int4", "int8"),
    ),
    (
        "range-nested-subtype",
        ["create type chk_e4 as enum ('a', 'b')", "create type chk_r2 as range (subtype = chk_e4)"],
        ["alter type chk_e4 add value 'c'"],
        ("range type", "chk_r2", "public"),
        nested(differs("items", "{a,b}", "{a,b,c}")),
    ),
    (
        "multirange-nested-subtype",
        ["create type chk_e5 as enum ('a', 'b')", "create type chk_r3 as range (subtype = chk_e5)"],
        ["alter type chk_e5 add value 'c'"],
        ("multirange type", "chk_r3_multirange", "public"),
        nested(differs("items", "{a,b}", "{a,b,c}")),
    ),
    # routines
    (
        "function-missing",
        ["create function chk_f1(int) returns int language sql as 'select $1'"],
        ["drop function chk_f1(int)"],
        ("function", "chk_f1", "public", ["integer"]),
        missing(),
    ),
    (
        "function-owner",
        ["create function chk_f2(int) returns int language sql as 'select $1'"],
        ["alter function chk_f2(int) owner to chk_other"],
        ("function", "chk_f2", "public", ["integer"]),
        differs("function owner", "postgres", "chk_other"),
    ),
    (
        "function-rights",
        ["create function chk_f3(int) returns int language sql as 'select $1'"],
        ["revoke execute on function chk_f3(int) from public"],
        ("function", "chk_f3", "public", ["integer"]),
        acl(
            '\nUser "public" has privilege EXECUTE granted by postgres on nodes {1, 3},'
            ' but not on node {2}.'
        ),
    ),
    (
        "function-volatility",
        ["create function chk_f4(int) returns int language sql as 'select $1'"],
        ["alter function chk_f4(int) stable"],
        ("function", "chk_f4", "public", ["integer"]),
        differs("volatile", "v", "s"),
    ),
    (
        "function-language",
        ["create function chk_f5(int) returns int language sql as 'select $1'"],
        [
            "create or replace function chk_f5(int) returns int language plpgsql"
            " as 'begin return $1; end'"
        ],
        ("function", "chk_f5", "public", ["integer"]),
        differs("language name", "sql", "plpgsql"),
    ),
    (
        "function-nested-argument",
        [
            "create type chk_e6 as enum ('a')",
            "create function chk_f6(chk_e6) returns int language sql" " as 'select 1'",
        ],
        ["alter type chk_e6 add value 'b'"],
        ("function", "chk_f6", "public", ["public.chk_e6"]),
        nested(differs("items", "{a}", "{a,b}")),
    ),
    (
        "function-hostile",
        [
            f"create schema {qi(HOSTILE + 'f')}",
            f"create function {qi(HOSTILE + 'f')}.{qi(HOSTILE)}(int) returns int"
            " language sql as 'select $1'",
        ],
        [f"drop function {qi(HOSTILE + 'f')}.{qi(HOSTILE)}(int)"],
        ("function", HOSTILE, HOSTILE + "f", ["integer"]),
        missing(),
    ),
    # Names that begin with a brace read like lists: they are read whole.
    (
        "function-brace-names",
        [
            'create schema "{chk,b}"',
            'create type "{chk,b}"."{e" as enum (\'a\')',
            'create function "{chk,b}"."{f"("{chk,b}"."{e")'
            ' returns "{chk,b}"."{e" language sql as \'select $1\'',
        ],
        ['alter type "{chk,b}"."{e" add value \'b\''],
        ("function", "{f", "{chk,b}", ['"{chk,b}"."{e"']),
        nested(differs("items", "{a}", "{a,b}")),
    ),
    (
        "operator-commutator",
        ["create operator ### (leftarg = int4, rightarg = int4," " function = int4pl)"],
        [
            "drop operator ### (int4, int4)",
            "create operator ### (leftarg = int4, rightarg = int4, function = int4pl,"
            " commutator = ###)",
        ],
        ("operator", "###", "public", ["int4", "pg_catalog", "int4", "pg_catalog"]),
        differs("commutator operator", "NULL", "public.###(integer,integer)"),
    ),
    (
        "cast-context",
        [
            "create type chk_c9 as (a int)",
            "create function chk_c9_int(chk_c9) returns int language sql" " as 'select $1.a'",
            "create cast (chk_c9 as int4) with function chk_c9_int(chk_c9)",
        ],
        [
            "drop cast (chk_c9 as int4)",
            "create cast (chk_c9 as int4) with function chk_c9_int(chk_c9) as implicit",
        ],
        ("cast", None, None, ["chk_c9", "public", "int4", "pg_catalog"]),
        differs("context", "e", "i"),
    ),
    # Another function of the same schema and arguments: the name alone
    # differs, and each function passes its own check.
    (
        "cast-function",
        [
            "create type chk_c10 as (a int)",
            "create function chk_c10_a(chk_c10) returns int language sql" " as 'select $1.a'",
            "create function chk_c10_b(chk_c10) returns int language sql" " as 'select $1.a'",
            "create cast (chk_c10 as int4) with function chk_c10_a(chk_c10)",
        ],
        [
            "drop cast (chk_c10 as int4)",
            "create cast (chk_c10 as int4) with function chk_c10_b(chk_c10)",
        ],
        ("cast", None, None, ["chk_c10", "public", "int4", "pg_catalog"]),
        differs("function name", "chk_c10_a", "chk_c10_b"),
    ),
]


def details(node, args):
    return [(d, msg, rgids) for d, _kind, msg, rgids in checkup(node, *args)]


@pytest.mark.parametrize(
    "made,changed,args,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_difference_on_one_group(nodes, made, changed, args, expected):
    everywhere(nodes, *made)
    # Objects made the same way everywhere pass, except those whose
    # difference lies in how they were made on every group.
    before = details(nodes[0], args)
    if changed:
        assert before == []
        local(nodes[1], *changed)
    assert details(nodes[0], args) == expected
    assert nodes[1].sql1("select count(*) from victim") == 0


# Objects of the system, the same on every group.
SYSTEM_OBJECTS = [
    ("user", "postgres"),  # never registered: made at cluster creation
    ("schema", "public"),
    ("language", "plpgsql"),
    ("access method", "btree"),
    ("collation", "C", "pg_catalog", ["-1"]),
    ("operation family", "integer_ops", "pg_catalog"),
    ("operation class", "int4_ops"),
    ("base type", "int4", "pg_catalog"),
    ("range type", "int4range", "pg_catalog"),
    ("multirange type", "int4multirange", "pg_catalog"),
    ("composite type", "pg_class", "pg_catalog"),
    ("attribute", "pg_class", "pg_catalog", ["relname"]),
    ("function", "lower", "pg_catalog", ["text"]),
    ("operator", "+", "pg_catalog", ["int4", "pg_catalog", "int4", "pg_catalog"]),
    ("cast", None, None, ["int4", "pg_catalog", "int8", "pg_catalog"]),
]


@pytest.mark.parametrize("args", SYSTEM_OBJECTS, ids=[a[0] for a in SYSTEM_OBJECTS])
def test_identical_groups_report_nothing(nodes, args):
    assert checkup(nodes[0], *args) == []


def test_nested_records_carry_kind_name_and_prefix(nodes):
    everywhere(
        nodes,
        "create schema chk_n1a",
        "create schema chk_n1b",
        "create domain chk_n1a.da as int",
        "create domain chk_n1b.db as int",
        "create type chk_n1 as (a chk_n1a.da, b chk_n1b.db)",
        "create function chk_n2(chk_n1) returns int language sql as 'select 1'",
    )
    assert checkup(nodes[0], "composite type", "chk_n1", "public") == []
    local(nodes[1], "grant usage on schema chk_n1b to chk_other")
    # The second attribute's schema is the one that fails, two levels down.
    grant = (
        '\nUser "chk_other" has privilege USAGE granted by postgres on node {2},'
        ' but not on nodes {1, 3}.'
    )
    assert full_checkup(nodes[0], "composite type", "chk_n1", "public") == [
        (
            2,
            "schema",
            "chk_n1b",
            "Schema 'chk_n1b' of 'public.chk_n1.b' did not pass verification.",
            5,
            grant,
            [1, 2, 3],
        )
    ]
    # The attribute's own record is attached between them without details:
    # the chain shows through the function that takes the type.
    rows = full_checkup(nodes[0], "function", "chk_n2", "public", ["public.chk_n1"])
    assert [(r[0], r[1], r[2], r[3]) for r in rows] == [
        (3, "schema", "chk_n1b", "Schema 'chk_n1b' of 'public.chk_n1.b' did not pass verification.")
    ]


def test_prefix_of_failed_owner_and_argument(nodes):
    everywhere(
        nodes,
        "create schema chk_p1 authorization chk_local",
        "create type chk_p2 as enum ('a')",
        "create function chk_p3(chk_p2) returns int language sql as 'select 1'",
    )
    local(nodes[1], "alter type chk_p2 add value 'b'")
    assert full_checkup(nodes[0], "schema", "chk_p1") == [
        (
            1,
            "user",
            "chk_local",
            "Owner 'chk_local' of 'chk_p1' did not pass verification.",
            0,
            "User exists on all nodes, but is not global",
            [1, 2, 3],
        )
    ]
    rows = full_checkup(nodes[0], "function", "chk_p3", "public", ["public.chk_p2"])
    assert {(r[0], r[1], r[2], r[3]) for r in rows} == {
        (
            1,
            "type",
            "public.chk_p2",
            "Argument 'public.chk_p2' of 'public.chk_p3(public.chk_p2)' did not pass verification.",
        )
    }


def test_no_common_value_lists_every_group(nodes):
    everywhere(nodes, "create function chk_t1(int) returns int language sql as 'select $1'")
    local(nodes[1], "alter function chk_t1(int) cost 200")
    local(nodes[2], "alter function chk_t1(int) cost 300")
    assert details(nodes[0], ("function", "chk_t1", "public", ["integer"])) == [
        (0, "Object has different value of option 'cost'; See the list below: value '100'", [1]),
        (0, "value '200'", [2]),
        (0, "value '300'", [3]),
    ]


def test_empty_acl_on_every_group_is_no_difference(nodes):
    everywhere(nodes, "create schema chk_a1", "revoke all on schema chk_a1 from postgres")
    assert nodes[0].sql1("select nspacl::text from pg_namespace where nspname = 'chk_a1'") == "{}"
    assert checkup(nodes[0], "schema", "chk_a1") == []


@pytest.mark.parametrize(
    "args,name",
    [
        (("function", "f", "s", ["integer, text"]), "s.f(integer, text)"),
        (("attribute", "t", "s", ["c"]), "s.t.c"),
        (("operator", "+", "s", ["l", "ls", "r", "rs"]), "ls.l(s.+)rs.r"),
        (("cast", None, None, ["a", "as", "b", "bs"]), "as.a::bs.b"),
        (("base type", "t", "s"), "s.t"),
        (("user", "u"), "u"),
    ],
)
def test_display_names(nodes, args, name):
    assert (
        nodes[0].sql1(
            "select quillet_probe.checkup_display_name(%s, %s, %s, %s)",
            (list(args) + [None, None])[:4],
        )
        == name
    )


def test_only_a_coordinator_checks(nodes):
    with nodes[0].connect() as conn:
        prove_remote_part(conn, 2)
        with pytest.raises(
            psycopg.errors.InternalError, match="command execution must be initiated by coordinator"
        ):
            conn.execute("select * from quillet_probe.checkup('schema', 'public')")


def test_stopped_group_fails_the_check(nodes):
    everywhere(nodes, "create schema chk_z1")
    nodes[2].stop()
    try:
        with pytest.raises(psycopg.Error, match='could not connect to server "quillet_rg_3"'):
            checkup(nodes[0], "schema", "chk_z1")
    finally:
        nodes[2].start()
    assert checkup(nodes[0], "schema", "chk_z1") == []


def test_group_answering_for_another_fails_the_check(nodes):
    # Group 3's server names group 2's node by mistake: group 2 answers
    # twice and group 3, which differs, is never asked.
    everywhere(nodes, "create schema chk_z2")
    local(nodes[2], "alter schema chk_z2 owner to chk_other")
    nodes[0].sql(f"alter server quillet_rg_3 options (set port '{nodes[1].port}')")
    try:
        with pytest.raises(psycopg.Error, match="replication group 2 answered more than once"):
            checkup(nodes[0], "schema", "chk_z2")
    finally:
        nodes[0].sql(f"alter server quillet_rg_3 options (set port '{nodes[2].port}')")
    assert details(nodes[0], ("schema", "chk_z2")) == [
        (
            0,
            "Object has different value of option 'owner'; most common value is 'postgres'",
            [1, 2],
        ),
        (0, "value 'chk_other'", [3]),
    ]


def test_session_search_path_changes_no_text(nodes):
    # The coordinator's own row comes from this session, the others' from
    # the groups' connections: names must read the same on both.
    everywhere(
        nodes,
        "create schema chk_sp",
        "create type chk_sp.e as enum ('a')",
        "create function chk_sp.f(chk_sp.e, float8) returns chk_sp.e language sql"
        " as 'select $1'",
    )
    args = ("function", "f", "chk_sp", ["chk_sp.e, double precision"])
    with nodes[0].connect() as conn:
        conn.execute("set search_path = chk_sp, public")
        assert (
            conn.execute(
                "select message from quillet_probe.checkup(%s, %s, %s, %s)", args
            ).fetchall()
            == []
        )


@pytest.fixture(scope="module")
def output_objects(nodes):
    """Objects whose compared texts hold values of dates, times, intervals,
    bytes and floats."""
    everywhere(
        nodes,
        "create function chk_o1(d date default '2020-01-31',"
        " t timestamptz default '2020-01-31 10:00+00') returns int language sql"
        " as 'select 1'",
        "create function chk_o2() returns setof int language sql cost 1234567" " as 'select 1'",
        "create domain chk_o3 as date check (value > '2020-01-31')",
        "create table chk_o4 (a int)",
        "insert into chk_o4 values (1)",
        "alter table chk_o4 add column b bytea default '\\x01',"
        " add column t timestamptz default '2020-01-31 10:00+00',"
        " add column i interval default '1 day 2 hours'",
    )


NO_SYNC = "set quillet.sync_cluster_settings = off"


# The coordinator's own row comes from the caller's session, the others'
# from the groups' connections: a session's output settings, whether copied
# to the groups or not, must not make one object read differently.
@pytest.mark.parametrize(
    "settings,args",
    [
        (
            ["set datestyle = 'SQL, DMY'"],
            ("function", "chk_o1", "public", ["d date, t timestamp with time zone"]),
        ),
        (["set datestyle = 'German'"], ("domain type", "chk_o3", "public")),
        (["set extra_float_digits = 0"], ("function", "chk_o2", "public", [""])),
        ([NO_SYNC, "set bytea_output = escape"], ("attribute", "chk_o4", "public", ["b"])),
        ([NO_SYNC, "set timezone = 'Asia/Tokyo'"], ("attribute", "chk_o4", "public", ["t"])),
        ([NO_SYNC, "set intervalstyle = sql_standard"], ("attribute", "chk_o4", "public", ["i"])),
    ],
    ids=[
        "datestyle-default",
        "datestyle-constraint",
        "float-digits",
        "bytea-output",
        "timezone",
        "intervalstyle",
    ],
)
def test_session_output_settings_change_no_text(nodes, output_objects, settings, args):
    with nodes[0].connect() as conn:
        for setting in settings:
            conn.execute(setting)
        assert (
            conn.execute(
                "select message from quillet_probe.checkup(%s, %s, %s, %s)",
                (list(args) + [None])[:4],
            ).fetchall()
            == []
        )


@pytest.mark.parametrize(
    "call",
    [
        "quillet.get_schema_info('public')",
        "quillet.get_function_info('lower', 'pg_catalog', 'text')",
        "quillet.get_composite_info('pg_class', 'pg_catalog')",
    ],
)
def test_info_functions_refuse_a_plain_role(nodes, call):
    node = nodes[0]
    node.sql(
        "do $$ begin create role chk_plain login; exception when duplicate_object then"
        " null; end $$"
    )
    node.sql("grant usage on schema quillet to chk_plain")
    with node.connect(user="chk_plain") as conn:
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            conn.execute(f"select * from {call}")


# Verification bits, for rows a test gives the manager directly.
SAME, NOT_NULL, ACL, FALSE, NOT_NEGATIVE = 0x1, 0x4, 0x10, 0x40000, 0x80000
GLOBAL_SEQUENCE, GLOBAL_TABLESPACE, LOCAL_STATE = 0x100000, 0x200000, 0x800000
OPERATORS, GLOBAL_TABLE, SAME_WHERE_PRESENT = 0x1000000, 0x8000000, 0x20000000


def compare(node, props, rows):
    """The details of the manager's comparison of the given rows (one per
    group, the rgid last) under the property table `props`."""

    def lit(v):
        return "NULL::text" if v is None else ql(str(v)) + "::text"

    query = (
        "select * from (values "
        + ", ".join("(" + ", ".join(lit(v) for v in row) + ")" for row in rows)
        + ") v"
    )
    labels = [p[0] for p in props] + ["rgid"]
    bits = [p[1] for p in props] + [0]
    return [
        (d, msg, rgids)
        for d, msg, rgids in node.sql(
            "select depth, message, rgids from quillet_probe.checkup_rows(%s, %s, %s)",
            (labels, bits, query),
        )
    ]


def opt(label, first, *rest):
    """Details of check_same_value: the heading with the first group, then
    one detail per further group."""
    text, rgids = first
    out = [(0, f"Object has different value of option '{label}'; {text}", rgids)]
    return out + [(0, t, r) for t, r in rest]


SIGNATURE = "pg_catalog.int4 (pg_catalog.{}) pg_catalog.int4"
OPERATOR_PROPS = [("count", 0), ("sig", OPERATORS)] + [(c, 0) for c in "abcdef"]
OP_EQ = ("{pg_catalog}", "{=}", "{pg_catalog}", "{int4}", "{pg_catalog}", "{int4}")
OP_NE = ("{pg_catalog}", "{<>}", "{pg_catalog}", "{int4}", "{pg_catalog}", "{int4}")
OP_TWO = (
    "{pg_catalog,pg_catalog}",
    "{=,<>}",
    "{pg_catalog,pg_catalog}",
    "{int4,int4}",
    "{pg_catalog,pg_catalog}",
    "{int4,int4}",
)

ROW_CASES = [
    (
        "most-common",
        [("x", SAME)],
        [("a", 1), ("b", 2), ("a", 3)],
        opt("x", ("most common value is 'a'", [1, 3]), ("value 'b'", [2])),
    ),
    (
        "no-common",
        [("x", SAME)],
        [("a", 1), ("b", 2), ("c", 3)],
        opt("x", ("See the list below: value 'a'", [1]), ("value 'b'", [2]), ("value 'c'", [3])),
    ),
    (
        "null-most-common",
        [("x", SAME), ("y", 0)],
        [(None, "k", 1), (None, "k", 2), ("a", "k", 3)],
        opt("x", ("most common value is 'NULL'", [1, 2]), ("value 'a'", [3])),
    ),
    (
        "not-null-first",
        [("x", NOT_NULL | SAME), ("y", 0)],
        [("a", "k", 1), (None, "k", 2), ("b", "k", 3)],
        [(0, "Unexpected NULL in field 'x'", [2])],
    ),
    (
        "first-property-only",
        [("x", SAME), ("y", SAME)],
        [("a", "p", 1), ("b", "q", 2), ("a", "r", 3)],
        opt("x", ("most common value is 'a'", [1, 3]), ("value 'b'", [2])),
    ),
    (
        "missing-before-properties",
        [("x", SAME), ("y", SAME)],
        [("a", "p", 1), (None, None, 2), ("b", "q", 3)],
        [(0, "Object does not exist", [2])],
    ),
    ("false-holds", [("cyc", NOT_NULL | SAME | FALSE)], [("false", g) for g in (1, 2, 3)], []),
    (
        "false-broken",
        [("cyc", NOT_NULL | SAME | FALSE)],
        [("true", 1), ("true", 2), ("true", 3)],
        [(0, "Value of property cyc should not be true", [1, 2, 3])],
    ),
    ("not-negative-holds", [("inc", NOT_NULL | NOT_NEGATIVE)], [("0", 1), ("7", 2), ("0", 3)], []),
    (
        "not-negative-broken",
        [("inc", NOT_NULL | NOT_NEGATIVE)],
        [("5", 1), ("-1", 2), ("-2", 3)],
        [(0, "Value of property inc should not be negative (value is -1)", [2, 3])],
    ),
    (
        "same-where-present-holds",
        [("x", SAME_WHERE_PRESENT), ("y", 0)],
        [("a", "k", 1), (None, "k", 2), ("a", "k", 3)],
        [],
    ),
    (
        "same-where-present-broken",
        [("x", SAME_WHERE_PRESENT), ("y", 0)],
        [("a", "k", 1), (None, "k", 2), ("b", "k", 3)],
        opt("x", ("See the list below: value 'a'", [1]), ("value 'b'", [3])),
    ),
    (
        "local-state",
        [("state", LOCAL_STATE), ("y", 0)],
        [("", "k", 1), (None, "k", 2), ("partition p differs", "k", 3)],
        [(0, "partition p differs", [3])],
    ),
    (
        "global-sequence",
        [("seq", GLOBAL_SEQUENCE), ("y", 0)],
        [("s", "k", 1), ("s", "k", 2), (None, "k", 3)],
        [(0, "Sequence exists on all nodes, but is not global", [3])],
    ),
    (
        "global-table",
        [("tab", GLOBAL_TABLE), ("y", 0)],
        [(None, "k", 1), ("t", "k", 2), (None, "k", 3)],
        [(0, "Table exists on all nodes, but is not global", [1, 3])],
    ),
    (
        "global-tablespace",
        [("loc", SAME | GLOBAL_TABLESPACE), ("y", 0)],
        [(None, "k", 1), (None, "k", 2), (None, "k", 3)],
        [(0, "Table space exists on all nodes, but is not global", [1, 2, 3])],
    ),
    (
        "acl-extra-grantee",
        [("acl", ACL)],
        [("{a=r/b}", 1), ('{a=r/b,c=w/b}', 2), ("{a=r/b}", 3)],
        [
            (
                0,
                '\nUser "c" has privilege UPDATE granted by b on node {2}, but not on nodes {1, 3}.',
                [1, 2, 3],
            )
        ],
    ),
    (
        "acl-insert-only",
        [("acl", ACL), ("y", 0)],
        [("{}", "k", 1), ("{a=a/b}", "k", 2), (None, "k", 3)],
        [
            (
                0,
                '\nUser "a" has privilege INSERT granted by b on node {2}, but not on nodes {1, 3}.',
                [1, 2, 3],
            )
        ],
    ),
    (
        "acl-items-cover-all",
        [("acl", ACL)],
        [("{a=r/b}", 1), ("{a=r*/b}", 2), ("{a=r*/b}", 3)],
        [
            (
                0,
                '\nUser "a" has privilege SELECT granted by b on node {1}, privilege SELECT WITH'
                ' GRANT OPTION granted by b on nodes {2, 3}.',
                [1, 2, 3],
            )
        ],
    ),
    (
        "acl-public-and-long-grantor",
        [("acl", ACL)],
        [("{=X/" + "g" * 70 + "}", 1), ("{=X/" + "g" * 70 + "}", 2), ("{}", 3)],
        [
            (
                0,
                '\nUser "public" has privilege EXECUTE granted by '
                + "g" * 70
                + ' on nodes {1, 2}, but not on node {3}.',
                [1, 2, 3],
            )
        ],
    ),
    (
        "acl-empty-and-default",
        [("acl", ACL), ("y", 0)],
        [("{}", "k", 1), (None, "k", 2), ("{}", "k", 3)],
        [],
    ),
    ("operators-same", OPERATOR_PROPS, [(None, None) + OP_EQ + (g,) for g in (1, 2, 3)], []),
    (
        "operators-differ",
        OPERATOR_PROPS,
        [(None, None) + OP_EQ + (1,), (None, None) + OP_NE + (2,), (None, None) + OP_EQ + (3,)],
        opt(
            "sig",
            (f"most common value is '{SIGNATURE.format('=')}'", [1, 3]),
            (f"value '{SIGNATURE.format('<>')}'", [2]),
        ),
    ),
    (
        "operators-count",
        OPERATOR_PROPS,
        [(None, None) + OP_EQ + (1,), (None, None) + OP_TWO + (2,), (None, None) + OP_EQ + (3,)],
        opt("count", ("most common value is '1'", [1, 3]), ("value '2'", [2])),
    ),
]


@pytest.mark.parametrize(
    "props,rows,expected", [c[1:] for c in ROW_CASES], ids=[c[0] for c in ROW_CASES]
)
def test_row_comparisons(nodes, props, rows, expected):
    assert compare(nodes[0], props, rows) == expected


@pytest.mark.parametrize(
    "props,rows,message",
    [
        ([("acl", ACL)], [("garbage", 1), ("{}", 2), ("{}", 3)], "ACL string corrupted: garbage"),
        ([("acl", ACL)], [("{a=r}", 1), ("{}", 2), ("{}", 3)], r"ACL string corrupted: \{a=r\}"),
        ([("acl", ACL)], [("{a}", 1), ("{}", 2), ("{}", 3)], r"ACL string corrupted: \{a\}"),
        ([("acl", ACL)], [('{"a=r/b', 1), ("{}", 2), ("{}", 3)], "ACL string corrupted"),
        ([("x", SAME)], [("a", 1), ("a", 2)], "Got unexpected result"),
        ([("x", SAME)], [("a", 1), ("a", None), ("a", 3)], "internal error"),
    ],
)
def test_row_comparison_refusals(nodes, props, rows, message):
    with pytest.raises(psycopg.errors.Error, match=message):
        compare(nodes[0], props, rows)
