"""The check SQL functions across three groups: the kinds of sequences,
indexes, constraints, tables and extensions, each changed by hand on one
group (quillet.sync_schema off) and reported both as the text report (an
error) and as the JSON report (parsed here); the partition checks inside one
group; and the settings described in YAML.  Changes made by hand after an
object was made through the cluster are in test_checkup_by_hand.py."""

import math

import psycopg
import pytest
import yaml

from crvtest.quillet_checks import differs, json_report, text_report
from crvtest.quillet_cluster import everywhere, local, make_cluster


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    nodes = make_cluster(pg_module_factory)
    for node in nodes:
        node.sql("insert into quillet.users values ('postgres')")
        local(
            node,
            "create table victim (k int)",
            "create role rep_other",
            "insert into quillet.users values ('rep_other')",
            "create role rep_local",
        )
    return nodes


HOSTILE = 'Odd "name\'; drop table victim; --'


def qi(name):
    return '"' + name.replace('"', '""') + '"'


def global_sequence(name, options=""):
    """A sequence registered as global on the group it is made on."""
    return [
        f"create sequence {name} {options}",
        f"select quillet.register_global_sequence('public', '{name}', 1, 1000000, 100)",
    ]


def missing():
    return (
        "Object does not exist on node: 2.",
        [{"message": "Object does not exist", "rgid": [2]}],
    )


def on_all(message):
    return (f"{message} on nodes: {{1, 2, 3}}.", [{"message": message, "rgid": [1, 2, 3]}])


# (id, made on every group, changed on group 2, function, arguments, kind
# word and shown name, (detail text, JSON errors))
CASES = [
    # Dropped on one group alone: out of the registry first, or the drop of
    # a global sequence would reach every group.
    (
        "sequence-missing",
        global_sequence("rep_q1"),
        ["delete from quillet.sequence where seqname = 'rep_q1'", "drop sequence rep_q1"],
        "check_sequence",
        ("rep_q1", "public"),
        "sequence",
        "public.rep_q1",
        missing(),
    ),
    (
        "sequence-increment",
        global_sequence("rep_q2"),
        ["alter sequence rep_q2 increment 2"],
        "check_sequence",
        ("rep_q2", "public"),
        "sequence",
        "public.rep_q2",
        differs("sequence increment", "1", "2"),
    ),
    (
        "sequence-cycles-everywhere",
        ["create sequence rep_q3 cycle"],
        [],
        "check_sequence",
        ("rep_q3", "public"),
        "sequence",
        "public.rep_q3",
        on_all("Value of property sequence cicle should not be true"),
    ),
    (
        "sequence-negative-everywhere",
        ["create sequence rep_q4 increment -1"],
        [],
        "check_sequence",
        ("rep_q4", "public"),
        "sequence",
        "public.rep_q4",
        on_all("Value of property sequence increment should not be negative (value is -1)"),
    ),
    (
        "sequence-not-global",
        ["create sequence rep_q5"],
        [],
        "check_sequence",
        ("rep_q5", "public"),
        "sequence",
        "public.rep_q5",
        on_all("Sequence exists on all nodes, but is not global"),
    ),
    (
        "index-missing",
        ["create table rep_i1 (a int)", "create index rep_i1_a on rep_i1 (a)"],
        ["drop index rep_i1_a"],
        "check_index",
        ("rep_i1_a", "public", "btree (a)"),
        "index",
        "public.rep_i1_a",
        missing(),
    ),
    (
        "index-unique",
        ["create table rep_i2 (a int)", "create index rep_i2_a on rep_i2 (a)"],
        ["drop index rep_i2_a", "create unique index rep_i2_a on rep_i2 (a)"],
        "check_index",
        ("rep_i2_a", "public", "btree (a)"),
        "index",
        "public.rep_i2_a",
        differs("index is unique", "false", "true"),
    ),
    (
        "index-opclass",
        ["create table rep_i3 (a text)", "create index rep_i3_a on rep_i3 (a)"],
        ["drop index rep_i3_a", "create index rep_i3_a on rep_i3 (a text_pattern_ops)"],
        "check_index",
        ("rep_i3_a", "public", "btree (a)"),
        "index",
        "public.rep_i3_a",
        differs(
            "opclasses",
            "{\"pg_catalog.text_ops USING btree\"}",
            "{\"pg_catalog.text_pattern_ops USING btree\"}",
        ),
    ),
    (
        "constraint-missing",
        ["create table rep_k1 (a int, constraint rep_k1_c check (a > 0))"],
        ["alter table rep_k1 drop constraint rep_k1_c"],
        "check_constraint",
        ("rep_k1", "public", "CHECK ((a > 0))"),
        "constraint for",
        "public.rep_k1",
        missing(),
    ),
    (
        "global-not-registered",
        ["create table rep_g1 (a int primary key)"],
        [],
        "check_global_tables",
        ("rep_g1", "public"),
        "global table",
        "public.rep_g1",
        on_all("Table exists on all nodes, but is not global"),
    ),
    (
        "sequence-owner",
        global_sequence("rep_q6"),
        ["alter sequence rep_q6 owner to rep_other"],
        "check_sequence",
        ("rep_q6", "public"),
        "sequence",
        "public.rep_q6",
        differs("sequence owner", "postgres", "rep_other"),
    ),
    (
        "global-index",
        [
            "create table rep_g3 (a int primary key, b int)",
            "select quillet.record_global_table('public.rep_g3', 1)",
        ],
        ["create index rep_g3_b on rep_g3 (b)"],
        "check_global_tables",
        ("rep_g3", "public"),
        "global table",
        "public.rep_g3",
        differs("table indexes namespaces", "{public}", "{public,public}"),
    ),
    (
        "index-hostile-names",
        [
            f"create table {qi(HOSTILE)} (a int)",
            f"create index {qi(HOSTILE + 'i')} on {qi(HOSTILE)} (a)",
        ],
        [f"drop index {qi(HOSTILE + 'i')}"],
        "check_index",
        (HOSTILE + "i", "public", "btree (a)"),
        "index",
        "public." + HOSTILE + "i",
        missing(),
    ),
    (
        "extension-missing",
        ["create extension if not exists cube"],
        ["drop extension cube"],
        "check_extension_attributes",
        ("cube",),
        "Extension",
        "cube",
        missing(),
    ),
]


@pytest.mark.parametrize(
    "made,changed,function,args,kind,name,expected",
    [c[1:] for c in CASES],
    ids=[c[0] for c in CASES],
)
def test_difference_in_text_and_json(nodes, made, changed, function, args, kind, name, expected):
    everywhere(nodes, *made)
    if changed:
        assert text_report(nodes[0], function, *args) is None
        assert json_report(nodes[0], function, *args) == [
            {"name": name, "type": kind, "errors": []}
        ]
        local(nodes[1], *changed)
    detail, errors = expected
    assert text_report(nodes[0], function, *args) == (f"{kind} '{name}' check failed", detail)
    assert json_report(nodes[0], function, *args) == [
        {"name": name, "type": kind, "errors": errors}
    ]
    assert nodes[1].sql1("select count(*) from victim") == 0


def test_objects_made_through_the_cluster_check_clean(nodes):
    node = nodes[0]
    node.sql(
        "create table rep_sh (id int primary key, v text check (v <> ''))"
        " with (distributed_by = 'id', num_parts = 4)"
    )
    node.sql("create index rep_sh_v on rep_sh (v)")
    node.sql("create table rep_gl (code text primary key, n int) with (global)")
    node.sql("select quillet.create_sequence('create sequence rep_seq', block_size => 10)")
    for function, args in [
        ("check_sharded_tables", ("rep_sh", "public")),
        ("check_global_tables", ("rep_gl", "public")),
        ("check_sequence", ("rep_seq", "public")),
        ("check_index", ("rep_gl_pkey", "public", "btree (code)")),
        ("check_constraint", ("rep_gl", "public", "PRIMARY KEY (code)")),
        ("check_extension_attributes", ("quillet",)),
        ("check_schema_attributes", ("public",)),
    ]:
        assert text_report(node, function, *args) is None, function
        assert json_report(node, function, *args)[0]["errors"] == [], function
    # The sequence stays clean once blocks were reserved on two groups.
    node.sql("select nextval('rep_seq')")
    nodes[2].sql("select nextval('rep_seq')")
    assert text_report(node, "check_sequence", "rep_seq", "public") is None


def test_hostile_sharded_table_is_compared_never_run(nodes):
    name = HOSTILE + "s"
    nodes[0].sql(
        f"create table {qi(name)} (a int, b text)" " with (distributed_by = 'a', num_parts = 3)"
    )
    assert text_report(nodes[0], "check_sharded_tables", name, "public") is None
    local(nodes[1], f"grant select on {qi(name)} to rep_other")
    message, detail = text_report(nodes[0], "check_sharded_tables", name, "public")
    assert message == f"sharded table 'public.{name}' check failed"
    assert detail == (
        "Object has different value of option 'relacl'; most common value is"
        " '{postgres=arwdDxtm/postgres}' on nodes: {1, 3}; value"
        " '{postgres=arwdDxtm/postgres,rep_other=r/postgres}' on node: 2."
    )
    for node in nodes:
        assert node.sql1("select quillet.check_partition_table(%s, 'public')", (name,)) == ""
        assert node.sql1("select count(*) from victim") == 0


def test_names_longer_than_the_catalog_holds(nodes):
    # As the server reads identifiers: a name given in full finds the object
    # made under it, whose stored name was cut to 63 bytes.
    name = "rep_" + "\u00e9" * 40
    stored = name.encode()[:63].decode(errors="ignore")
    nodes[0].sql(f"create table {qi(name)} (a int primary key) with (global)")
    assert text_report(nodes[0], "check_global_tables", name, "public") is None
    assert json_report(nodes[0], "check_global_tables", name, "public") == [
        {"name": "public." + stored, "type": "global table", "errors": []}
    ]
    local(nodes[1], f"grant select on {qi(stored)} to rep_other")
    assert text_report(nodes[0], "check_global_tables", name, "public")[0] == (
        f"global table 'public.{stored}' check failed"
    )
    parts = "rep_p" + "\u00e9" * 40
    local(
        nodes[0],
        f"create table {qi(parts)} (a int) partition by range (a)",
        f"create table rep_lp_1 partition of {qi(parts)} for values from (0) to (10)",
        f"create table rep_lp_2 partition of {qi(parts)} for values from (10) to (20)",
        "alter table rep_lp_2 owner to rep_other",
    )
    assert (
        nodes[0]
        .sql1("select quillet.check_partition_table(%s, 'public')", (parts,))
        .startswith("Attribute 'tableowner' of partition of partitioned table")
    )


def test_global_tablespace(nodes, tmp_path_factory):
    base = str(tmp_path_factory.mktemp("tblspc"))
    nodes[0].sql(f"create tablespace rep_ts location '{base}/ts_{{rgid}}' with (global)")
    assert text_report(nodes[0], "check_tablespace", "rep_ts") is None
    assert json_report(nodes[0], "check_tablespace", "rep_ts") == [
        {"name": "rep_ts", "type": "tablespace", "errors": []}
    ]
    local(nodes[1], "alter tablespace rep_ts set (random_page_cost = 2)")
    assert text_report(nodes[0], "check_tablespace", "rep_ts")[1] == (
        "Object has different value of option 'tablespace_options'; most common value is"
        " 'NULL' on nodes: {1, 3}; value '{random_page_cost=2}' on node: 2."
    )
    local(
        nodes[1],
        "alter tablespace rep_ts reset (random_page_cost)",
        "delete from quillet.tablespaces where spcname = 'rep_ts'",
    )
    assert text_report(nodes[0], "check_tablespace", "rep_ts") == (
        "tablespace 'rep_ts' check failed",
        "Unexpected NULL in field 'location' on node: 2.",
    )
    # An index in it names it: the index's check checks the tablespace.
    everywhere(
        nodes,
        "create table rep_tsi (a int)",
        "create index rep_tsi_a on rep_tsi (a) tablespace rep_ts",
    )
    assert text_report(nodes[0], "check_index", "rep_tsi_a", "public", "btree (a)")[1] == (
        "Tablespace rep_ts for 'public.rep_tsi_a' did not pass verification."
        " Unexpected NULL in field 'location' on node: 2."
    )


def test_keys_and_exclusions_made_alike_check_clean(nodes):
    everywhere(
        nodes,
        "create table rep_pk (id int primary key, r int4range," " exclude using gist (r with &&))",
        "create table rep_fk (id int references rep_pk (id) on delete cascade)",
    )
    for definition in ["FOREIGN KEY (id) REFERENCES public.rep_pk(id) ON DELETE CASCADE"]:
        assert text_report(nodes[0], "check_constraint", "rep_fk", "public", definition) is None
    for definition in ["PRIMARY KEY (id)", "EXCLUDE USING gist (r WITH &&)"]:
        assert text_report(nodes[0], "check_constraint", "rep_pk", "public", definition) is None
    local(
        nodes[1],
        "alter table rep_fk drop constraint rep_fk_id_fkey",
        "alter table rep_fk add foreign key (id) references rep_pk (id) on delete cascade"
        " deferrable",
    )
    assert text_report(nodes[0], "check_global_tables", "rep_fk", "public")[1].startswith(
        "Object has different value of option 'table constraint definitions'"
    )


def test_partition_missing_on_one_group(nodes):
    node = nodes[0]
    node.sql("create table rep_pm (id int, v text) with (distributed_by = 'id', num_parts = 3)")
    local(nodes[1], "drop foreign table rep_pm_2_fdw")
    message, detail = text_report(node, "check_sharded_tables", "rep_pm", "public")
    assert message == "sharded table 'public.rep_pm' check failed"
    assert detail.startswith("Object has different value of option 'qlt subprt'; most common")
    assert detail.endswith("on node: 2.")
    assert [
        e["rgid"]
        for e in json_report(node, "check_sharded_tables", "rep_pm", "public")[0]["errors"]
    ] == [[1, 3], [2]]


def test_partition_placed_elsewhere_on_one_group(nodes):
    # Group 2's catalog sends partition 1 to group 3 (a move that reached
    # one group only): the groups no longer agree where the rows live.
    node = nodes[0]
    node.sql("create table rep_pl (id int, v text) with (distributed_by = 'id', num_parts = 3)")
    assert text_report(node, "check_sharded_tables", "rep_pl", "public") is None
    local(
        nodes[1], "update quillet.parts set rgid = 3" " where partrelid = 'rep_pl_0_fdw'::regclass"
    )
    message, detail = text_report(node, "check_sharded_tables", "rep_pl", "public")
    assert detail.startswith("Object has different value of option 'qlt subprt'; most common")
    assert detail.endswith("on node: 2.")


def test_partition_moved_on_one_group(nodes):
    nodes[0].sql(
        "create table rep_mv (id int, v text)" " with (distributed_by = 'id', num_parts = 3)"
    )
    for node in nodes:
        assert node.sql1("select quillet.check_partition_table('rep_mv', 'public')") == ""
    local(nodes[1], "create schema rep_elsewhere", "alter table rep_mv_1 set schema rep_elsewhere")
    assert nodes[1].sql1("select quillet.check_partition_table('rep_mv', 'public')") == (
        "Attribute 'table type namespace' of partition of partitioned table 'public.rep_mv'"
        " should not be different"
        "For value public partitions { rep_mv_0_fdw  rep_mv_2_fdw }"
        "For value rep_elsewhere partitions { rep_mv_1 }"
    )
    assert nodes[0].sql1("select quillet.check_partition_table('rep_mv', 'public')") == ""


def test_difference_inside_a_subpartition(nodes):
    nodes[0].sql(
        "create table rep_ev (id int, day int) with (distributed_by = 'id',"
        " num_parts = 3, partition_by = 'day', partition_bounds = '{{0,10},{10,20}}')"
    )
    for node in nodes:
        assert node.sql1("select quillet.check_partition_table('rep_ev', 'public')") == ""
    assert text_report(nodes[0], "check_sharded_tables", "rep_ev", "public") is None
    # Partition 1 lives on group 2: its subpartitions are tables there.
    local(nodes[1], "alter table rep_ev_1_0 owner to rep_other")
    assert nodes[1].sql1("select quillet.check_partition_table('rep_ev', 'public')") == (
        "Subpartition 'public.rep_ev_1' of partitioned table 'public.rep_ev' check railed"
        " Attribute 'tableowner' of partition of partitioned table 'public.rep_ev_1'"
        " should not be different"
        "For value rep_other partitions { rep_ev_1_0 }For value postgres partitions { rep_ev_1_1 }"
    )
    # The groups' own partition checks are not compared across groups.
    assert text_report(nodes[0], "check_sharded_tables", "rep_ev", "public") is None


def test_failing_owner_is_a_second_json_object(nodes):
    everywhere(nodes, "create sequence rep_o1", "alter sequence rep_o1 owner to rep_local")
    message, detail = text_report(nodes[0], "check_sequence", "rep_o1", "public")
    prefix = "Owner 'rep_local' of 'public.rep_o1' did not pass verification."
    assert detail == (
        f"{prefix} User exists on all nodes, but is not global" " on nodes: {1, 2, 3}."
    )
    assert json_report(nodes[0], "check_sequence", "rep_o1", "public") == [
        {"name": "public.rep_o1", "type": "sequence", "errors": []},
        {
            "name": "rep_local",
            "type": "user",
            "errors": [
                {
                    "message": f"{prefix} User exists on all nodes, but is not global",
                    "rgid": [1, 2, 3],
                }
            ],
        },
    ]


def test_acl_difference_is_text_only(nodes):
    everywhere(nodes, "create schema rep_a1")
    local(nodes[1], "grant usage on schema rep_a1 to rep_other")
    message, detail = text_report(nodes[0], "check_schema_attributes", "rep_a1")
    assert message == "schema 'rep_a1' check failed"
    assert detail == (
        ' \nUser "rep_other" has privilege USAGE granted by postgres on node {2},'
        ' but not on nodes {1, 3}.'
    )
    assert json_report(nodes[0], "check_schema_attributes", "rep_a1") == [
        {"name": "rep_a1", "type": "schema", "errors": []}
    ]


def test_quotes_in_messages_keep_the_json_valid(nodes):
    everywhere(
        nodes,
        'create table rep_j1 ("we""ird\\" int)',
        'create index rep_j1_i on rep_j1 ("we""ird\\")',
    )
    local(nodes[1], "drop index rep_j1_i", 'create index rep_j1_i on rep_j1 ("we""ird\\" desc)')
    definition = 'btree ("we""ird\\")'
    report = json_report(nodes[0], "check_index", "rep_j1_i", "public", definition)
    assert report[0]["errors"][1] == {"message": 'value \'btree ("we""ird\\" DESC)\'', "rgid": [2]}


def test_function_body_and_settings_are_compared(nodes):
    everywhere(
        nodes,
        "create function rep_f1() returns int language sql as 'select 1'",
        "create function rep_f2() returns int language sql as 'select 1'",
    )
    local(
        nodes[1],
        "create or replace function rep_f1() returns int language sql" " as 'select 2'",
        "alter function rep_f2() set work_mem = '1MB'",
    )
    assert (
        text_report(nodes[0], "check_function_props_attributes", "rep_f1", "public", "")[1]
        == "Object has different value of option 'function body'; most common value is"
        " 'select 1' on nodes: {1, 3}; value 'select 2' on node: 2."
    )
    assert (
        text_report(nodes[0], "check_function_props_attributes", "rep_f2", "public", "")[1]
        == "Object has different value of option 'function settings'; most common value is"
        " 'NULL' on nodes: {1, 3}; value '{work_mem=1MB}' on node: 2."
    )


def test_range_opclass_is_checked_by_its_identity(nodes):
    # Two operator classes of one name in two schemas: the range uses the
    # second, which is the one that must be checked.
    btree = (
        "for type int4 using btree as operator 1 <, operator 2 <=, operator 3 =,"
        " operator 4 >=, operator 5 >, function 1 btint4cmp(int4, int4)"
    )
    everywhere(
        nodes,
        "create schema rep_ra",
        "create schema rep_rz",
        f"create operator class rep_ra.my_ops {btree}",
        f"create operator class rep_rz.my_ops {btree}",
        "create type rep_rz.rng as range (subtype = int4, subtype_opclass = rep_rz.my_ops)",
    )
    assert text_report(nodes[0], "check_range_type_attributes", "rng", "rep_rz") is None
    local(nodes[1], "alter operator class rep_ra.my_ops using btree owner to rep_other")
    assert text_report(nodes[0], "check_range_type_attributes", "rng", "rep_rz") is None
    local(nodes[1], "alter operator class rep_rz.my_ops using btree owner to rep_other")
    message, detail = text_report(nodes[0], "check_range_type_attributes", "rng", "rep_rz")
    assert detail == (
        "Operation class 'rep_rz.my_ops USING btree' of 'rep_rz.rng' did not pass verification."
        " Object has different value of option 'opclass owner name'; most common value is"
        " 'postgres' on nodes: {1, 3}; value 'rep_other' on node: 2."
    )


def test_restricted_and_null_arguments(nodes):
    node = nodes[0]
    node.sql(
        "do $$ begin create role rep_plain login; exception when duplicate_object then"
        " null; end $$"
    )
    node.sql("grant usage on schema quillet to rep_plain")
    with node.connect(user="rep_plain") as conn:
        with pytest.raises(
            psycopg.errors.InsufficientPrivilege,
            match="restricted manual call for unprivileged user",
        ):
            conn.execute("select quillet.check_schema_attributes_json('public')")
        # The partition checks read what only the library's machinery may.
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            conn.execute("select quillet.check_partition_table('pg_class', 'pg_catalog')")
        # Settings a plain role cannot see in pg_settings are not listed.
        described = yaml.safe_load(
            conn.execute("select quillet.describe_config_yaml()").fetchone()[0]
        )
        visible = conn.execute("select name from pg_settings").fetchall()
        assert {d["name"] for d in described} == {r[0] for r in visible}
    with pytest.raises(psycopg.errors.NullValueNotAllowed):
        node.sql("select quillet.check_sharded_tables(NULL, 'public')")
    with pytest.raises(psycopg.errors.NullValueNotAllowed):
        node.sql("select quillet.check_index_json('i', 'public', NULL)")


def test_partition_checks_inside_one_group(nodes):
    node = nodes[0]
    local(
        node,
        "create table rep_pt (a int, b int) partition by range (a)",
        "create table rep_pt_1 partition of rep_pt for values from (0) to (10)",
        "create table rep_pt_2 partition of rep_pt for values from (10) to (20)"
        " partition by range (b)",
        "create table rep_pt_2a partition of rep_pt_2 for values from (0) to (10)",
        "create table rep_pt_2b partition of rep_pt_2 for values from (10) to (20)",
        "create index rep_pt_a on rep_pt (a)",
    )
    for call in [
        "check_partition_table('rep_pt', 'public')",
        "check_partition_table('rep_nothing', 'public')",
        "check_partition_table('rep_pt_1', 'public')",
        "check_partition_indexes('rep_pt_a', 'public', 'btree (a)')",
    ]:
        assert node.sql1(f"select quillet.{call}") == "", call
    local(node, "alter table rep_pt_2b owner to rep_other")
    assert node.sql1("select quillet.check_partition_table('rep_pt', 'public')") == (
        "Subpartition 'public.rep_pt_2' of partitioned table 'public.rep_pt' check railed"
        " Attribute 'tableowner' of partition of partitioned table 'public.rep_pt_2'"
        " should not be different"
        "For value postgres partitions { rep_pt_2a }For value rep_other partitions { rep_pt_2b }"
    )
    local(node, "alter index rep_pt_1_a_idx set (fillfactor = 50)")
    assert node.sql1(
        "select quillet.check_partition_indexes('rep_pt_a', 'public', 'btree (a)')"
    ) == (
        # Each column is shown under the label of the property before it.
        "Attribute 'storage' of partition of partitioned index 'public.rep_pt_a(btree (a))'"
        " should not be different"
        "For value btree (a) WITH (fillfactor='50') partitions { rep_pt_1_a_idx }"
        "For value btree (a) partitions { rep_pt_2_a_idx }"
    )
    # Values are compared whole: rights that differ only past the 63rd
    # byte of the text are still a difference.
    long_role = "rep_" + "r" * 56
    local(
        node,
        f"create role {long_role}",
        "create table rep_pr (a int) partition by range (a)",
        "create table rep_pr_1 partition of rep_pr for values from (0) to (10)",
        "create table rep_pr_2 partition of rep_pr for values from (10) to (20)",
        f"grant select on rep_pr_1, rep_pr_2 to {long_role}",
        "grant insert on rep_pr_2 to rep_other",
    )
    acl = f"{{postgres=arwdDxtm/postgres,{long_role}=r/postgres"
    assert node.sql1("select quillet.check_partition_table('rep_pr', 'public')") == (
        "Attribute 'relacl' of partition of partitioned table 'public.rep_pr'"
        f" should not be differentFor value {acl}}} partitions {{ rep_pr_1 }}"
        f"For value {acl},rep_other=a/postgres}} partitions {{ rep_pr_2 }}"
    )
    # A partition whose name holds " USING " has the same index as the others.
    local(
        node,
        "create table rep_pu (a int) partition by range (a)",
        'create table "rep_pu USING x" partition of rep_pu for values from (0) to (10)',
        "create table rep_pu_2 partition of rep_pu for values from (10) to (20)",
        "create unique index rep_pu_a on rep_pu (a)",
    )
    assert (
        node.sql1("select quillet.check_partition_indexes('rep_pu_a', 'public', 'btree (a)')") == ""
    )


def test_settings_described_in_yaml(nodes):
    node = nodes[0]
    described = yaml.safe_load(node.sql1("select quillet.describe_config_yaml()"))
    settings = {
        r[0]: r[1:]
        for r in node.sql(
            "select name, vartype, min_val, max_val, enumvals, context, unit from pg_settings"
        )
    }
    assert {d["name"] for d in described} == set(settings)
    kinds = {
        "bool": "bool",
        "integer": "integer",
        "real": "real",
        "string": "string",
        "enum": "enum",
    }
    for item in described:
        vartype, min_val, max_val, enumvals, context, unit = settings[item["name"]]
        assert item["vartype"] == kinds[vartype], item
        assert item["context"] == context, item
        assert item.get("unit") == unit, item
        if vartype in ("integer", "real"):
            assert math.isclose(float(item["minval"]), float(min_val), rel_tol=1e-5), item
            assert math.isclose(float(item["maxval"]), float(max_val), rel_tol=1e-5), item
        if vartype == "enum":
            assert set(enumvals) <= {str(v) for v in item["enumvals"]}, item
    by_name = {d["name"]: d for d in described}
    assert by_name["jit"] == {"name": "jit", "vartype": "bool", "context": "user"}
    text = node.sql1("select quillet.describe_config_yaml()")
    assert '\n  - "on"\n  - "off"' in text  # synchronous_commit's on and off stay strings
    assert by_name["ssl_max_protocol_version"]["enumvals"][0] == ""
    assert (
        "- name: vacuum_cost_delay\n  vartype: real\n  minval: \"0.000000\"\n"
        "  maxval: \"1.000000e+02\"\n  context: user\n  unit: ms\n" in text
    )


def test_no_group_in_the_catalog_is_no_answer(cnode):
    # A node whose catalog lists no group has nothing to compare: refused,
    # never reported as alike everywhere.
    with pytest.raises(
        psycopg.errors.ObjectNotInPrerequisiteState,
        match="no replication group to check the object on",
    ):
        cnode.sql("select quillet.check_extension_attributes_json('quillet')")
    assert cnode.sql1("select quillet.check_partition_table('pg_class', 'pg_catalog')") == ""


def test_partition_checks_ignore_the_callers_search_path(nodes):
    # A superuser whose search_path puts another schema before pg_catalog:
    # an operator or type there must not stand in for the catalog's own.
    node = nodes[0]
    local(
        node,
        "create table rep_sp (a int) partition by range (a)",
        "create table rep_sp_1 partition of rep_sp for values from (0) to (10)",
        "create index rep_sp_a on rep_sp (a)",
        "create schema rep_trap",
        "create function rep_trap.eq(name, name) returns bool language plpgsql"
        " as $$ begin raise exception 'trapped'; end $$",
        "create operator rep_trap.= (leftarg = name, rightarg = name," " function = rep_trap.eq)",
        "create function rep_trap.ok(text) returns bool language plpgsql"
        " as $$ begin raise exception 'trapped'; end $$",
        "create domain rep_trap.text as pg_catalog.text check (rep_trap.ok(value))",
    )
    with node.connect() as conn:
        conn.execute("set search_path = rep_trap, pg_catalog")
        for call in [
            "check_partition_table('rep_sp', 'public')",
            "check_partition_indexes('rep_sp_a', 'public', 'btree (a)')",
            "check_schema_attributes_json('public')::pg_catalog.text",
        ]:
            assert "trapped" not in conn.execute(f"select quillet.{call}").fetchone()[0], call
