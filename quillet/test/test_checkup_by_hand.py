"""What is changed by hand on one group after an object was made through
the cluster (row security, policies, triggers, replica identity, the rows of
a global table), each reported by the check run on group 1 as the text
report (an error) and as the JSON report; the same rows in another physical
order, or printed under other session settings, are no difference."""

import re

import pytest

from crvtest.quillet_checks import differs, json_report, text_report
from crvtest.quillet_cluster import everywhere, local, make_cluster


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    nodes = make_cluster(pg_module_factory)
    for node in nodes:
        node.sql("insert into quillet.users values ('postgres')")
        local(node, "create role rep_other", "insert into quillet.users values ('rep_other')")
    return nodes


def by_hand(node, *statements):
    """Statements on this group alone, past the shipping triggers of global
    tables (which do not fire for a replica session)."""
    with node.connect() as conn:
        conn.execute("set quillet.sync_schema = off")
        conn.execute("set session_replication_role = replica")
        for statement in statements:
            conn.execute(statement)


ROWS = r"(\d+) rows [0-9a-f]{64}"
# Made on every group by hand: statements the cluster does not route.
EACH = "each: "


# (id, made through the cluster, changed by hand on group 2, function,
# table, (detail text, JSON errors) or a pattern of the differing value)
HAND_CASES = [
    (
        "global-row-security",
        ["create table rep_h1 (a int primary key) with (global)"],
        ["alter table rep_h1 enable row level security"],
        "check_global_tables",
        "rep_h1",
        differs("row security", "false", "true"),
    ),
    (
        "global-force-row-security",
        ["create table rep_h2 (a int primary key) with (global)"],
        ["alter table rep_h2 force row level security"],
        "check_global_tables",
        "rep_h2",
        differs("force row security", "false", "true"),
    ),
    (
        "global-policy",
        ["create table rep_h3 (a int primary key) with (global)"],
        ["create policy rep_p on rep_h3 for select to rep_other using (a > 0)"],
        "check_global_tables",
        "rep_h3",
        differs(
            "policies", "NULL", '{"rep_p AS PERMISSIVE FOR SELECT TO {rep_other} USING ((a > 0))"}'
        ),
    ),
    (
        "global-policy-expression",
        [
            "create table rep_h4 (a int primary key) with (global)",
            EACH + "create policy rep_p on rep_h4 using (a > 0) with check (a < 9)",
        ],
        ["alter policy rep_p on rep_h4 with check (a < 8)"],
        "check_global_tables",
        "rep_h4",
        differs(
            "policies",
            '{"rep_p AS PERMISSIVE FOR ALL TO {public} USING ((a > 0)) WITH CHECK ((a < 9))"}',
            '{"rep_p AS PERMISSIVE FOR ALL TO {public} USING ((a > 0)) WITH CHECK ((a < 8))"}',
        ),
    ),
    (
        "global-trigger",
        ["create table rep_h5 (a int primary key) with (global)"],
        [
            "create trigger rep_t before insert on rep_h5 for each row"
            " execute function suppress_redundant_updates_trigger()"
        ],
        "check_global_tables",
        "rep_h5",
        differs(
            "triggers",
            "NULL",
            '{"CREATE TRIGGER rep_t BEFORE INSERT ON public.rep_h5 FOR EACH ROW'
            ' EXECUTE FUNCTION suppress_redundant_updates_trigger() (enabled O)"}',
        ),
    ),
    (
        "global-replica-identity",
        ["create table rep_h6 (a int primary key) with (global)"],
        ["alter table rep_h6 replica identity full"],
        "check_global_tables",
        "rep_h6",
        differs("replica identity", "d", "f"),
    ),
    (
        "global-row-added",
        [
            "create table rep_h8 (a int primary key, v text) with (global)",
            "insert into rep_h8 values (1, 'x'), (2, NULL)",
        ],
        ["insert into rep_h8 values (3, 'y')"],
        "check_global_tables",
        "rep_h8",
        ("2", "3"),
    ),
    (
        "global-row-changed",
        [
            "create table rep_h9 (a int primary key, v text) with (global)",
            "insert into rep_h9 values (1, 'x'), (2, 'y')",
        ],
        ["update rep_h9 set v = 'z' where a = 2"],
        "check_global_tables",
        "rep_h9",
        ("2", "2"),
    ),
    (
        "global-rows-emptied",
        [
            "create table rep_h10 (a int primary key) with (global)",
            "insert into rep_h10 values (1)",
        ],
        ["delete from rep_h10"],
        "check_global_tables",
        "rep_h10",
        ("1", "0"),
    ),
    (
        "sharded-row-security",
        ["create table rep_h11 (a int, b text) with (distributed_by = 'a', num_parts = 3)"],
        ["alter table rep_h11 enable row level security"],
        "check_sharded_tables",
        "rep_h11",
        differs("row security", "false", "true"),
    ),
    (
        "sharded-trigger-disabled",
        [
            "create table rep_h12 (a int, b text) with (distributed_by = 'a', num_parts = 3)",
            EACH + "create trigger rep_t after insert on rep_h12 for each row"
            " execute function suppress_redundant_updates_trigger()",
        ],
        ["alter table rep_h12 disable trigger rep_t"],
        "check_sharded_tables",
        "rep_h12",
        differs(
            "triggers",
            '{"CREATE TRIGGER rep_t AFTER INSERT ON public.rep_h12 FOR EACH ROW'
            ' EXECUTE FUNCTION suppress_redundant_updates_trigger() (enabled O)"}',
            '{"CREATE TRIGGER rep_t AFTER INSERT ON public.rep_h12 FOR EACH ROW'
            ' EXECUTE FUNCTION suppress_redundant_updates_trigger() (enabled D)"}',
        ),
    ),
    (
        "sharded-replica-identity",
        ["create table rep_h13 (a int, b text) with (distributed_by = 'a', num_parts = 3)"],
        ["alter table rep_h13 replica identity full"],
        "check_sharded_tables",
        "rep_h13",
        differs("replica identity", "d", "f"),
    ),
]


@pytest.mark.parametrize(
    "made,changed,function,table,expected",
    [c[1:] for c in HAND_CASES],
    ids=[c[0] for c in HAND_CASES],
)
def test_difference_made_by_hand_on_one_group(nodes, made, changed, function, table, expected):
    for statement in made:
        if statement.startswith(EACH):
            everywhere(nodes, statement[len(EACH) :])
        else:
            nodes[0].sql(statement)
    kind = "global table" if function == "check_global_tables" else "sharded table"
    assert text_report(nodes[0], function, table, "public") is None
    by_hand(nodes[1], *changed)
    message, detail = text_report(nodes[0], function, table, "public")
    assert message == f"{kind} 'public.{table}' check failed"
    errors = json_report(nodes[0], function, table, "public")[0]["errors"]
    if isinstance(expected[1], list):
        assert (detail, errors) == expected
        return
    # Rows: the digest of each group's rows, with their count.
    common, other = expected
    head = "Object has different value of option 'table rows'; most common value is '"
    assert [e["rgid"] for e in errors] == [[1, 3], [2]]
    assert errors[0]["message"].startswith(head)
    counts = [
        re.fullmatch(ROWS, v).group(1)
        for v in (errors[0]["message"][len(head) : -1], errors[1]["message"][7:-1])
    ]
    assert counts == [common, other]
    assert errors[1]["message"].startswith("value '")


def test_rows_in_another_physical_order_are_no_difference(nodes):
    nodes[0].sql("create table rep_h20 (a int primary key, v float8, w jsonb) with (global)")
    nodes[0].sql(
        "insert into rep_h20 select g, g / 7.0, jsonb_build_object('k', g)"
        " from generate_series(1, 50) g"
    )
    # Group 2 rewrites its rows in another order: same content.
    by_hand(
        nodes[1],
        "update rep_h20 set v = v where a % 2 = 0",
        "create temp table keep as select * from rep_h20 order by a desc",
        "delete from rep_h20",
        "insert into rep_h20 select * from keep",
    )
    assert text_report(nodes[0], "check_global_tables", "rep_h20", "public") is None
    # The same values compare equal whatever the session's output settings.
    with nodes[0].connect() as conn:
        conn.execute("set extra_float_digits = -10")
        conn.execute("set datestyle = 'German'")
        conn.execute("select quillet.check_global_tables('rep_h20', 'public')")
    # A column named like the query's own alias is no whole row.
    nodes[0].sql("create table rep_h21 (r int, v int primary key) with (global)")
    nodes[0].sql("insert into rep_h21 values (1, 1), (1, 2)")
    by_hand(nodes[1], "update rep_h21 set v = 3 where v = 2")
    assert text_report(nodes[0], "check_global_tables", "rep_h21", "public") is not None
    # A duplicate row on one group is a difference, though its text is not new.
    nodes[0].sql("create table rep_h22 (v int) with (global)")
    nodes[0].sql("insert into rep_h22 values (1), (2)")
    by_hand(nodes[1], "insert into rep_h22 values (1)")
    assert text_report(nodes[0], "check_global_tables", "rep_h22", "public") is not None


# (id, columns, rows on every group, the same rows as group 2 has them):
# values that print alike under loose settings, or sort alike under a
# collation, are still other values.
ROW_SPELLINGS = [
    ("float-last-digit", "v float8", "(0.30000000000000004)", "(0.3)"),
    ("null-or-empty", "v text", "(NULL)", "('')"),
    ("case-insensitive-equal", 'v text collate "rep_ci"', "('a')", "('A')"),
    ("toasted", "v text", "(repeat('x', 300000) || 'a')", "(repeat('x', 300000) || 'b')"),
    ("json-spacing", "v json", """('{"a":1}')""", """('{"a": 1}')"""),
    (
        "record-array",
        "v rep_pair[]",
        "(array[(1,'x')]::rep_pair[])",
        "(array[(1,'y')]::rep_pair[])",
    ),
    ("numeric-scale", "v numeric", "(1.0)", "(1.00)"),
]


@pytest.mark.parametrize(
    "columns,common,other", [c[1:] for c in ROW_SPELLINGS], ids=[c[0] for c in ROW_SPELLINGS]
)
def test_rows_that_differ_only_in_spelling(nodes, request, columns, common, other):
    table = "rep_s_" + request.node.callspec.id.replace("-", "_")
    for node in nodes:
        local(
            node,
            "create collation if not exists rep_ci"
            " (provider = icu, locale = 'und-u-ks-level2', deterministic = false)",
            "do $$ begin create type rep_pair as (k int, v text);"
            " exception when duplicate_object then null; end $$",
        )
    nodes[0].sql(f"create table {table} (k int, {columns}) with (global)")
    nodes[0].sql(f"insert into {table} values (1, {common[1:-1]})")
    assert text_report(nodes[0], "check_global_tables", table, "public") is None
    by_hand(nodes[1], f"update {table} set v = {other[1:-1]}")
    assert text_report(nodes[0], "check_global_tables", table, "public") is not None


def test_column_order_changed_by_hand(nodes):
    nodes[0].sql("create table rep_o1 (k int primary key, a int, b int) with (global)")
    nodes[0].sql("insert into rep_o1 values (1, 2, 3)")
    by_hand(
        nodes[1],
        "alter table rep_o1 drop column a",
        "alter table rep_o1 add column a int",
        "update rep_o1 set a = 2",
    )
    assert text_report(nodes[0], "check_global_tables", "rep_o1", "public") is not None


def test_trigger_on_one_groups_partition_of_a_sharded_table(nodes):
    nodes[0].sql("create table rep_sp (a int, b text) with (distributed_by = 'a', num_parts = 3)")
    assert text_report(nodes[0], "check_sharded_tables", "rep_sp", "public") is None
    part = nodes[1].sql1(
        "select c.oid::regclass::text from pg_inherits i join pg_class c on c.oid = i.inhrelid"
        " where i.inhparent = 'rep_sp'::regclass and c.relkind = 'r' limit 1"
    )
    by_hand(
        nodes[1],
        f"create trigger rep_t before insert on {part} for each row"
        " execute function suppress_redundant_updates_trigger()",
    )
    assert text_report(nodes[0], "check_sharded_tables", "rep_sp", "public") is not None


def test_membership_through_a_third_role(nodes):
    everywhere(nodes, "create role rep_m1", "insert into quillet.users values ('rep_m1')")
    assert text_report(nodes[0], "check_user_attributes", "rep_m1") is None
    by_hand(
        nodes[1],
        "create role rep_mid",
        "grant pg_read_all_data to rep_mid",
        "grant rep_mid to rep_m1",
    )
    assert text_report(nodes[0], "check_user_attributes", "rep_m1") is not None


def test_roles_the_cluster_manages_check_clean(nodes):
    for role in ["postgres", "rep_other"]:
        assert text_report(nodes[0], "check_user_attributes", role) is None, role


def partition_of(node, table, kind):
    """A partition of `table` on this group: 'r' one that holds rows here,
    'f' one that points at another group."""
    return node.sql1(
        "select c.oid::regclass::text from pg_partition_tree(%s::regclass) t"
        " join pg_class c on c.oid = t.relid where t.level > 0 and c.relkind = %s"
        " order by c.relname limit 1",
        (table, kind),
    )


CLONED_TRIGGER = (
    "create trigger rep_t after insert on {table} for each row"
    " execute function suppress_redundant_updates_trigger()"
)

# (id, made on every group, changed by hand on one partition of group 2):
# what a partition carries on its own is no less a difference than what
# the partitioned table carries.
PARTITION_CASES = [
    ("trigger-on-a-foreign-partition", [], [CLONED_TRIGGER.format(table="{foreign}")]),
    ("cloned-trigger-disabled", [CLONED_TRIGGER], ["alter table {local} disable trigger rep_t"]),
    ("row-security", [], ["alter table {local} enable row level security"]),
    ("force-row-security", [], ["alter table {local} force row level security"]),
    ("policy", [], ["create policy rep_p on {local} for select using (a > 0)"]),
    ("replica-identity", [], ["alter table {local} replica identity full"]),
    ("column-storage", [], ["alter table {local} alter column b set storage external"]),
]


@pytest.mark.parametrize(
    "made,changed", [c[1:] for c in PARTITION_CASES], ids=[c[0] for c in PARTITION_CASES]
)
def test_difference_made_by_hand_on_one_partition(nodes, request, made, changed):
    table = "rep_pp_" + request.node.callspec.id.replace("-", "_")
    nodes[0].sql(f"create table {table} (a int, b text) with (distributed_by = 'a', num_parts = 3)")
    for statement in made:
        everywhere(nodes, statement.format(table=table))
    assert text_report(nodes[0], "check_sharded_tables", table, "public") is None
    names = {kind: partition_of(nodes[1], table, kind[0]) for kind in ["rows", "foreign"]}
    by_hand(
        nodes[1],
        *[s.format(local=names["rows"], foreign=names["foreign"]) for s in changed],
    )
    message, detail = text_report(nodes[0], "check_sharded_tables", table, "public")
    assert message == f"sharded table 'public.{table}' check failed"
    assert "partition" in detail


# (id, options of the sharded table): layouts whose partitions carry only
# what the cluster put on every one of them.
CLEAN_LAYOUTS = [
    ("one-partition-a-group", "num_parts = 3"),
    ("two-partitions-a-group", "num_parts = 6"),
    ("subpartitioned", "num_parts = 3, partition_by = 'b', partition_bounds = '{{0,10},{10,20}}'"),
]


@pytest.mark.parametrize(
    "options", [c[1] for c in CLEAN_LAYOUTS], ids=[c[0] for c in CLEAN_LAYOUTS]
)
def test_what_every_partition_carries_is_no_difference(nodes, request, options):
    table = "rep_pc_" + request.node.callspec.id.replace("-", "_")
    nodes[0].sql(f"create table {table} (a int, b int) with (distributed_by = 'a', {options})")
    # Made on the partitioned table, cloned onto every partition.
    everywhere(
        nodes,
        CLONED_TRIGGER.format(table=table),
        f"create trigger rep_s after truncate on {table}"
        " for each statement execute function suppress_redundant_updates_trigger()",
        f"alter table {table} disable trigger rep_t",
    )
    assert text_report(nodes[0], "check_sharded_tables", table, "public") is None
    for node in nodes:
        assert node.sql1(f"select quillet.check_partition_table('{table}', 'public')") == ""
    # A leaf is still compared with its siblings.
    leaf = nodes[1].sql1(
        "select c.oid::regclass::text from pg_partition_tree(%s::regclass) t"
        " join pg_class c on c.oid = t.relid where t.isleaf order by c.relname limit 1",
        (table,),
    )
    by_hand(nodes[1], f"alter table {leaf} enable trigger rep_t")
    assert text_report(nodes[0], "check_sharded_tables", table, "public") is not None


def test_same_partition_changed_on_every_group(nodes):
    # The groups agree, but the partition disagrees with its siblings.
    nodes[0].sql("create table rep_pe (a int, b text) with (distributed_by = 'a', num_parts = 3)")
    for group, node in enumerate(nodes, start=1):
        by_hand(node, CLONED_TRIGGER.format(table="rep_pe_1" if group == 2 else "rep_pe_1_fdw"))
    errors = json_report(nodes[0], "check_sharded_tables", "rep_pe", "public")[0]["errors"]
    assert [e["rgid"] for e in errors] == [[1], [2], [3]]
    trigger = (
        '{"CREATE TRIGGER rep_t AFTER INSERT ON FOR EACH ROW'
        ' EXECUTE FUNCTION suppress_redundant_updates_trigger() (enabled O)"}'
    )
    assert errors[1]["message"] == (
        f"Partitions differ in their triggers: {{}} on {{rep_pe_0_fdw rep_pe_2_fdw}};"
        f" {trigger} on {{rep_pe_1}}."
    )


def test_quoted_names_are_taken_out_of_cloned_triggers(nodes):
    # The partition's name is printed quoted in a trigger's text.
    everywhere(nodes, 'create schema "Rep Sch"')
    nodes[0].sql(
        'create table "Rep Sch"."Rep Q" (a int, "B c" int)'
        " with (distributed_by = 'a', num_parts = 3)"
    )
    everywhere(
        nodes,
        'create trigger "T on" before update of "B c" on "Rep Sch"."Rep Q" for each row'
        ' when (new."B c" > 0) execute function suppress_redundant_updates_trigger()',
    )
    assert text_report(nodes[0], "check_sharded_tables", "Rep Q", "Rep Sch") is None
