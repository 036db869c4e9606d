"""Global tablespaces on three groups: one template, each group's own
directory, the catalog record on every node, a sharded table placed in it,
the refusals, and the preparation of a reused location (orphaned links and
empty version directories go, nothing else does)."""

import os

import psycopg
import pytest

from crvtest.quillet_cluster import everywhere, local, make_global_cluster, on_each, password_logins
from crvtest.threads import in_thread
from crvtest import wait_until


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    return make_global_cluster(pg_module_factory)


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    return str(tmp_path_factory.mktemp("tblspc"))


def records(nodes):
    return on_each(nodes, "select spcname, location from quillet.tablespaces order by 1")


def locations(nodes, name):
    return on_each(
        nodes,
        "select pg_tablespace_location(oid) from pg_tablespace" " where spcname = %s",
        (name,),
    )


def run_with_notices(node, statement):
    notices = []
    with node.connect() as conn:
        conn.add_notice_handler(lambda d: notices.append(d.message_primary))
        conn.execute(statement)
    return notices


def test_created_used_renamed_dropped_on_every_group(nodes, base):
    template = f"{base}/ts_{{rgid}}/d{{rgid}}"
    nodes[1].sql(f"create tablespace gts location '{template}' with (global)")
    assert locations(nodes, "gts") == [[(f"{base}/ts_{i}/d{i}",)] for i in (1, 2, 3)]
    assert records(nodes) == [[("gts", template)]] * 3

    nodes[2].sql("alter tablespace gts set (random_page_cost = 2)")
    assert (
        on_each(nodes, "select spcoptions from pg_tablespace where spcname = 'gts'")
        == [[(["random_page_cost=2"],)]] * 3
    )

    nodes[0].sql(
        "create table ts_t (id int primary key, v int)"
        " with (distributed_by = 'id', num_parts = 3) tablespace gts"
    )
    nodes[0].sql("insert into ts_t select g, g from generate_series(1, 30) g")
    assert nodes[2].sql1("select count(*) from ts_t") == 30
    assert (
        on_each(
            nodes,
            "select count(*) from pg_class c join pg_tablespace t"
            " on t.oid = c.reltablespace where t.spcname = 'gts'"
            " and c.relkind = 'r'",
        )
        == [[(1,)]] * 3
    )
    nodes[1].sql("drop table ts_t")

    nodes[0].sql("alter tablespace gts rename to gts2")
    assert records(nodes) == [[("gts2", template)]] * 3
    nodes[2].sql("drop tablespace gts2")
    assert records(nodes) == [[]] * 3
    assert (
        on_each(nodes, "select count(*) from pg_tablespace where spcname like 'gts%'")
        == [[(0,)]] * 3
    )


@pytest.mark.parametrize(
    "statement, message",
    [
        (
            "create tablespace {n} location '{b}/{n}_{{rgid}}'",
            "local tablespaces are not supported",
        ),
        (
            "create tablespace {n} location '{b}/{n}_{{rgid}}' with (global = false)",
            "local tablespaces are not supported",
        ),
        (
            "create tablespace {n} location '{b}/{n}' with (global)",
            "does not specify all necessary substitutions",
        ),
        (
            "create tablespace {n} location '{b}/x/../{n}_{{rgid}}' with (global)",
            "cannot contain \"..\"",
        ),
        (
            "create tablespace {n} location '{b}/{n}_{{rgid}}/..' with (global)",
            "cannot contain \"..\"",
        ),
        (
            "create tablespace \"{n}\n\" location '{b}/{n}_{{rgid}}' with (global)",
            "tablespace name cannot contain new line",
        ),
        (
            "create tablespace {n} location E'{b}/{n}_{{rgid}}\\n' with (global)",
            "tablespace location cannot contain new line",
        ),
        (
            "alter table all in tablespace pg_default set tablespace pg_default",
            "ALL IN TABLESPACE is not supported",
        ),
        # Refused by the server itself: its checks come before any directory.
        (
            "create tablespace pg_{n} location '{b}/{n}_{{rgid}}' with (global)",
            "unacceptable tablespace name",
        ),
        (
            "create tablespace {n} owner no_such_role location '{b}/{n}_{{rgid}}' with (global)",
            "role \"no_such_role\" does not exist",
        ),
        (
            "create tablespace {n} location '{b}/{n}_{{rgid}}/"
            + "/".join(["x" * 200] * 5)
            + "' with (global)",
            "is too long",
        ),
        (
            "create tablespace pg_default location '{b}/{n}_{{rgid}}' with (global)",
            "unacceptable tablespace name",
        ),
    ],
    ids=[
        "no option",
        "global false",
        "no rgid",
        "parent inside",
        "parent at end",
        "name lf",
        "location lf",
        "all in tablespace",
        "reserved name",
        "unknown owner",
        "too long",
        "existing name",
    ],
)
def test_refused_and_nothing_made(nodes, base, statement, message):
    name = "bad_ts"
    with pytest.raises(psycopg.Error, match=message):
        nodes[0].sql(statement.format(n=name, b=base))
    assert (
        on_each(nodes, "select count(*) from pg_tablespace where spcname like 'bad_ts%'")
        == [[(0,)]] * 3
    )
    assert not [d for d in os.listdir(base) if d.startswith(name)]


def test_taken_name_makes_no_directory(nodes, base):
    nodes[0].sql(f"create tablespace taken location '{base}/taken_{{rgid}}' with (global)")
    try:
        with pytest.raises(psycopg.Error, match="already exists"):
            nodes[1].sql(
                f"create tablespace taken location '{base}/other_{{rgid}}'" " with (global)"
            )
        assert not [d for d in os.listdir(base) if d.startswith("other_")]
    finally:
        nodes[2].sql("drop tablespace taken")


def test_creation_in_flight_keeps_its_link(nodes, base):
    """A creation whose broadcast waits has its link made and its catalog
    row not yet committed: a second creation at the same location must not
    take that link for an orphan."""
    node = nodes[0]
    template = f"{base}/flight_{{rgid}}"
    with nodes[1].connect() as blocker:
        blocker.execute("begin")
        blocker.execute("lock table pg_tablespace in exclusive mode")
        first, box = in_thread(
            lambda: node.sql(f"create tablespace flight1 location '{template}' with (global)")
        )
        try:
            # Made here, and waiting for group 2.
            wait_until(
                lambda: os.path.isdir(f"{base}/flight_1")
                and [d for d in os.listdir(f"{base}/flight_1") if d.startswith("PG_")],
                timeout=30,
            )
            with node.connect() as second:
                second.execute("set statement_timeout = '20s'")
                with pytest.raises(psycopg.Error, match="already in use"):
                    second.execute(
                        f"create tablespace flight2 location '{template}'" " with (global)"
                    )
        finally:
            blocker.execute("rollback")
            first.join(60)
    assert "error" not in box, box
    spcoid = node.sql1("select oid from pg_tablespace where spcname = 'flight1'")
    assert os.path.islink(os.path.join(node.datadir, "pg_tblspc", str(spcoid)))
    node.sql("create table flight_t (id int) tablespace flight1")
    node.sql("drop table flight_t")
    assert (
        on_each(nodes, "select count(*) from pg_tablespace where spcname like 'flight%'")
        == [[(1,)]] * 3
    )
    nodes[2].sql("drop tablespace flight1")


def test_creation_refused_by_one_group_is_undone_on_the_others(nodes, base):
    version = "PG_17_" + str(nodes[0].sql1("select catalog_version_no from pg_control_system()"))
    taken = f"{base}/undo_3/{version}"
    os.makedirs(taken)
    open(f"{taken}/user_file", "w").close()
    create = f"create tablespace undo location '{base}/undo_{{rgid}}' with (global)"
    with pytest.raises(psycopg.Error, match="already in use"):
        nodes[0].sql(create)
    assert (
        on_each(nodes, "select count(*) from pg_tablespace where spcname = 'undo'") == [[(0,)]] * 3
    )
    assert records(nodes) == [[]] * 3
    assert os.listdir(taken) == ["user_file"]
    # Once the group's location is free, the same statement succeeds.
    os.remove(f"{taken}/user_file")
    os.rmdir(taken)
    nodes[0].sql(create)
    assert locations(nodes, "undo") == [[(f"{base}/undo_{i}",)] for i in (1, 2, 3)]
    nodes[1].sql("drop tablespace undo")


@pytest.mark.parametrize("holder", [0, 1, 2], ids=["group 1", "group 2", "group 3"])
def test_drop_refused_by_one_group_leaves_it_whole_everywhere(nodes, base, holder):
    """A table in the tablespace on one group refuses the drop there: every
    group, the one that ran the statement included, keeps the tablespace
    usable, with its owner, options, rights, comment and record."""
    name = f"kept{holder}"
    nodes[0].sql(f"create tablespace {name} location '{base}/{name}_{{rgid}}' with (global)")
    everywhere(nodes, f"create role {name}_owner")
    nodes[1].sql(f"alter tablespace {name} owner to {name}_owner")
    nodes[2].sql(f"alter tablespace {name} set (random_page_cost = 3)")
    nodes[0].sql(f"grant create on tablespace {name} to bob with grant option")
    everywhere(nodes, "set role bob", f"grant create on tablespace {name} to {name}_owner")
    everywhere(nodes, f"comment on tablespace {name} is 'it''s kept'")
    state = (
        "select spcowner::regrole::text, spcoptions, spcacl::text,"
        " shobj_description(oid, 'pg_tablespace'), pg_tablespace_location(oid)"
        " from pg_tablespace where spcname = %s"
    )
    before = on_each(nodes, state, (name,))
    local(nodes[holder], f"create table {name}_t (id int) tablespace {name}")
    try:
        with pytest.raises(psycopg.Error, match="is not empty"):
            nodes[0].sql(f"drop tablespace {name}")
        assert on_each(nodes, state, (name,)) == before
        assert (
            on_each(nodes, "select location from quillet.tablespaces where spcname = %s", (name,))
            == [[(f"{base}/{name}_{{rgid}}",)]] * 3
        )
        for node in nodes:
            local(
                node,
                f"create table {name}_probe (id int) tablespace {name}",
                f"drop table {name}_probe",
            )
    finally:
        local(nodes[holder], f"drop table {name}_t")
    nodes[0].sql(f"drop tablespace {name}")
    assert (
        on_each(nodes, "select count(*) from pg_tablespace where spcname = %s", (name,))
        == [[(0,)]] * 3
    )
    everywhere(nodes, f"drop role {name}_owner")


def test_drop_in_a_transaction_block_reaches_no_group(nodes, base):
    nodes[0].sql(f"create tablespace inblock location '{base}/inblock_{{rgid}}' with (global)")
    oids = "select oid from pg_tablespace where spcname = 'inblock'"
    before = on_each(nodes, oids)
    with nodes[0].connect() as conn:
        conn.execute("begin")
        with pytest.raises(psycopg.Error, match="cannot run inside a transaction block"):
            conn.execute("drop tablespace inblock")
    assert on_each(nodes, oids) == before
    nodes[0].sql("drop tablespace inblock")


def test_owner_and_grants_reach_every_group(nodes, base):
    nodes[0].sql(f"create tablespace shared_ts location '{base}/shared_{{rgid}}' with (global)")
    everywhere(nodes, "create role ts_owner")
    try:
        nodes[1].sql("alter tablespace shared_ts owner to ts_owner")
        nodes[2].sql("grant create on tablespace shared_ts to bob")
        assert (
            on_each(
                nodes,
                "select spcowner::regrole::text,"
                " has_tablespace_privilege('bob', oid, 'create')"
                " from pg_tablespace where spcname = 'shared_ts'",
            )
            == [[("ts_owner", True)]] * 3
        )
        nodes[0].sql("revoke create on tablespace shared_ts from bob")
        assert (
            on_each(nodes, "select has_tablespace_privilege('bob', 'shared_ts'," " 'create')")
            == [[(False,)]] * 3
        )
        with pytest.raises(psycopg.Error, match="local and global tablespaces"):
            nodes[0].sql("grant create on tablespace shared_ts, pg_default to bob")
    finally:
        nodes[0].sql("drop tablespace shared_ts")
        everywhere(nodes, "drop role ts_owner")


def test_hostile_name_travels_exactly(nodes, base):
    name = 'ts "odd\'; drop table x; --'
    quoted = '"' + name.replace('"', '""') + '"'
    nodes[0].sql(f"create tablespace {quoted} location '{base}/odd_{{rgid}}' with (global)")
    assert (
        on_each(nodes, "select spcname from quillet.tablespaces where spcname = %s", (name,))
        == [[(name,)]] * 3
    )
    nodes[1].sql(f"drop tablespace {quoted}")
    assert records(nodes) == [[]] * 3


def test_reused_location_cleared_of_what_the_server_left(nodes, base):
    node = nodes[0]
    location = f"{base}/reuse_1"
    node.sql(f"create tablespace reuse location '{base}/reuse_{{rgid}}' with (global)")
    vdir = [d for d in os.listdir(location) if d.startswith("PG_")]
    assert len(vdir) == 1
    vdir = os.path.join(location, vdir[0])
    spcoid = node.sql1("select oid from pg_tablespace where spcname = 'reuse'")
    nodes[1].sql("drop tablespace reuse")
    # What a crash between the catalog and the file work leaves: the link of
    # a tablespace that no longer exists, and a version directory holding
    # only the compression file.
    orphan = os.path.join(node.datadir, "pg_tblspc", str(spcoid))
    os.symlink(location, orphan)
    os.mkdir(vdir)
    open(os.path.join(vdir, "pg_compression"), "w").close()

    notices = run_with_notices(
        node, f"create tablespace reuse location '{base}/reuse_{{rgid}}' with (global)"
    )
    assert f'Orphaned link "pg_tblspc/{spcoid}" removed' in notices
    assert any("empty tablespace directory" in n for n in notices)
    assert not os.path.islink(orphan)
    assert locations(nodes, "reuse") == [[(f"{base}/reuse_{i}",)] for i in (1, 2, 3)]
    nodes[2].sql("drop tablespace reuse")

    # A version directory with anything else in it is not the server's
    # leftover: it stays whole and the creation is refused by the server.
    os.mkdir(vdir)
    keep = os.path.join(vdir, "user_file")
    open(keep, "w").close()
    open(os.path.join(vdir, "pg_compression"), "w").close()
    with pytest.raises(psycopg.Error, match="already in use"):
        node.sql(f"create tablespace reuse location '{base}/reuse_{{rgid}}' with (global)")
    assert sorted(os.listdir(vdir)) == ["pg_compression", "user_file"]
    assert (
        on_each(nodes, "select count(*) from pg_tablespace where spcname = 'reuse'") == [[(0,)]] * 3
    )


def test_location_that_is_a_link_is_refused(nodes, base, tmp_path_factory):
    elsewhere = str(tmp_path_factory.mktemp("elsewhere"))
    for i in (1, 2, 3):
        os.symlink(elsewhere, f"{base}/linked_{i}")
    with pytest.raises(psycopg.Error, match="is a symbolic link"):
        nodes[0].sql(f"create tablespace linked location '{base}/linked_{{rgid}}' with (global)")
    assert os.listdir(elsewhere) == []
    assert (
        on_each(nodes, "select count(*) from pg_tablespace where spcname = 'linked'")
        == [[(0,)]] * 3
    )


@pytest.mark.parametrize(
    "spelling",
    ["{b}//live_{{rgid}}", "{b}/./live_{{rgid}}/", "{b}/to_live_{{rgid}}"],
    ids=["double slash", "dot and slash", "link to it"],
)
def test_other_spelling_of_a_live_location_leaves_it_whole(nodes, base, spelling):
    # A live tablespace with nothing in it yet: its version directory is
    # empty and must not be taken for a leftover.
    if not os.path.isdir(f"{base}/live_1"):
        nodes[0].sql(f"create tablespace live location '{base}/live_{{rgid}}' with (global)")
        for i in (1, 2, 3):
            os.symlink(f"{base}/live_{i}", f"{base}/to_live_{i}")
    before = [sorted(os.listdir(f"{base}/live_{i}")) for i in (1, 2, 3)]
    with pytest.raises(psycopg.Error, match="already in use|symbolic link"):
        nodes[0].sql(
            f"create tablespace twin location '{spelling.format(b=base)}'" " with (global)"
        )
    assert [sorted(os.listdir(f"{base}/live_{i}")) for i in (1, 2, 3)] == before
    assert before[0], before
    assert (
        on_each(nodes, "select count(*) from pg_tablespace where spcname = 'twin'") == [[(0,)]] * 3
    )


def test_grant_through_a_grant_option_names_the_same_grantor_everywhere(nodes, base):
    """A global user holding CREATE WITH GRANT OPTION passes it on: every
    group records that user as the grantor, so the user's own REVOKE later
    takes it back everywhere."""
    nodes[0].sql(f"create tablespace opt_ts location '{base}/opt_{{rgid}}' with (global)")
    nodes[0].sql("create role ts_granter login in role global password 'Granter-Pw-1'")
    password_logins(nodes, "ts_granter")
    try:
        nodes[0].sql("grant create on tablespace opt_ts to ts_granter with grant option")
        with nodes[1].connect() as conn:
            conn.execute("set role ts_granter")
            conn.execute("grant create on tablespace opt_ts to bob")
        acls = on_each(nodes, "select spcacl::text from pg_tablespace where spcname = 'opt_ts'")
        assert "bob=C/ts_granter" in acls[1][0][0]
        assert acls == [acls[1]] * 3
        with nodes[2].connect() as conn:
            conn.execute("set role ts_granter")
            conn.execute("revoke create on tablespace opt_ts from bob")
        assert (
            on_each(nodes, "select has_tablespace_privilege('bob', 'opt_ts', 'create')")
            == [[(False,)]] * 3
        )
    finally:
        nodes[0].sql("drop tablespace opt_ts")
        nodes[0].sql("drop role ts_granter")


def test_creation_cancelled_while_a_group_waits_is_made_nowhere(nodes, base):
    """The creation waits on group 2 and the client's statement_timeout ends
    it: once group 2 could go on, no group has the tablespace, and the same
    statement then succeeds."""
    create = f"create tablespace cancelled location '{base}/cancelled_{{rgid}}' with (global)"
    with nodes[1].connect() as blocker:
        blocker.execute("begin")
        blocker.execute("lock table pg_tablespace in exclusive mode")
        try:
            with nodes[0].connect() as conn:
                conn.execute("set statement_timeout = '3s'")
                with pytest.raises(psycopg.errors.QueryCanceled):
                    conn.execute(create)
        finally:
            blocker.execute("rollback")
    # Whatever group 2 still had in flight has had its chance to finish.
    wait_until(
        lambda: nodes[1].sql1(
            "select count(*) from pg_stat_activity" " where wait_event_type = 'Lock'"
        )
        == 0,
        timeout=30,
    )
    try:
        assert (
            on_each(
                nodes,
                "select (select count(*) from pg_tablespace"
                " where spcname = 'cancelled'), (select count(*)"
                " from quillet.tablespaces where spcname = 'cancelled')",
            )
            == [[(0, 0)]] * 3
        )
        nodes[0].sql(create)
        assert locations(nodes, "cancelled") == [[(f"{base}/cancelled_{i}",)] for i in (1, 2, 3)]
    finally:
        nodes[0].sql("drop tablespace if exists cancelled")
