"""Building a cluster from SQL: node attachment and running SQL on a server
given by connection options."""

import time

import psycopg
import pytest

from crvtest.quillet_cluster import quillet_server
from crvtest.threads import in_thread

USER = "{user=postgres}"


HOSTILE = "it's; drop table quillet.users; --\\"


def srvopts(node, order=("host", "port", "dbname"), extra=""):
    values = {"host": node.host, "port": node.port, "dbname": "postgres"}
    return "{" + ",".join(f"{k}={values[k]}" for k in order) + extra + "}"


def catalog(node):
    """The node's groups: (id, port of its server, or None for its own)."""
    return node.sql(
        "select r.id, (select option_value from pg_options_to_table(s.srvoptions)"
        "              where option_name = 'port')"
        "  from quillet.repgroups r left join pg_foreign_server s on s.oid = r.srvid"
        " order by r.id"
    )


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    nodes = [
        quillet_server(pg_module_factory, conf={"quillet.rgid": i, "max_prepared_transactions": 10})
        for i in (1, 2, 3)
    ]
    for node in nodes:
        node.sql("create extension quillet cascade")
    n1, n2, n3 = nodes
    n1.sql("select quillet.attach_node_to_cluster(%s, '{}', %s)", (srvopts(n1), USER))
    n2.sql(
        "select quillet.attach_node_to_cluster(%s, array[%s], %s)",
        (srvopts(n2, ("port", "host", "dbname")), srvopts(n1), USER),
    )
    # A hostile option value is recorded as the value it is.
    hostile = ',"application_name=' + HOSTILE.replace("\\", "\\\\") + '"'
    n3.sql(
        "select quillet.attach_node_to_cluster(%s, array[%s, %s], %s)",
        (srvopts(n3), srvopts(n1, extra=hostile), srvopts(n2), USER),
    )
    return nodes


@pytest.fixture(scope="module")
def outsider(pg_module_factory):
    """A node outside any group (quillet.rgid -1)."""
    node = quillet_server(pg_module_factory)
    node.sql("create extension quillet cascade")
    return node


def test_every_catalog_agrees(nodes):
    ports = {i: str(n.port) for i, n in enumerate(nodes, 1)}
    for i, node in enumerate(nodes, 1):
        assert catalog(node) == [(j, None if j == i else ports[j]) for j in (1, 2, 3)]
        # Each server has its user mapping; options are sorted by name.
        assert node.sql(
            "select s.srvname, s.srvoptions from pg_foreign_server s"
            " join pg_user_mappings m on m.srvid = s.oid order by 1"
        ) == [
            (
                f"quillet_rg_{j}",
                ([f"application_name={HOSTILE}"] if (i, j) == (3, 1) else [])
                + ["dbname=postgres", f"host={nodes[j - 1].host}", f"port={ports[j]}"],
            )
            for j in (1, 2, 3)
            if j != i
        ]
    assert nodes[2].sql1("select to_regclass('quillet.users')") is not None
    # The recorded options reach the node they name.
    rows = nodes[2].sql(
        "select * from quillet.execute_sql_srvopts(%s, %s, %s) as r(v text)",
        (srvopts(nodes[0]), USER, "select current_setting('quillet.rgid')"),
    )
    assert rows == [("1",)]


def test_reattach_refused_while_the_server_is_used(nodes):
    n3 = nodes[2]
    n3.sql("create foreign table remote_part (k int) server quillet_rg_1")
    try:
        before = catalog(n3)
        with n3.connect(autocommit=False) as c:
            c.execute("delete from quillet.repgroups")
            with pytest.raises(
                psycopg.errors.DependentObjectsStillExist,
                match='cannot re-attach replication group server "quillet_rg_1"',
            ):
                c.execute(
                    "select quillet.attach_node_to_cluster(%s, array[%s], %s)",
                    (srvopts(n3), srvopts(nodes[0]), USER),
                )
        assert n3.sql1("select count(*) from pg_class where relname = 'remote_part'") == 1
        assert catalog(n3) == before
    finally:
        n3.sql("drop foreign table remote_part")


def test_reattach_with_own_row_present_changes_nothing(nodes):
    n1 = nodes[0]
    before = catalog(n1)
    with pytest.raises(psycopg.errors.UniqueViolation):
        n1.sql("select quillet.attach_node_to_cluster(null, null, null)")
    assert catalog(n1) == before


ERRORS = [
    # (arguments, SQLSTATE class, message)
    (
        "%(me)s, array[array[%(n1)s]], %(user)s",
        psycopg.errors.InvalidParameterValue,
        "wrong number of array subscripts: 2",
    ),
    (
        "null, array[%(n1)s], %(user)s",
        psycopg.errors.InvalidParameterValue,
        "new node connection options are not set",
    ),
    (
        "%(me)s, array[%(n1)s], null",
        psycopg.errors.InvalidParameterValue,
        "new node user credentials are not set",
    ),
    (
        "%(me)s, array[%(n1)s, null], %(user)s",
        psycopg.errors.InvalidParameterValue,
        "cluster nodes array cannot contain NULLs",
    ),
    (
        "%(me)s, array[%(me)s], %(user)s",
        psycopg.errors.InvalidParameterValue,
        "cluster node has the replication group id 3",
    ),
    (
        "%(me)s, array[%(out)s], %(user)s",
        psycopg.errors.InternalError,
        "got invalid replication group id -1 from remote server",
    ),
    (
        "%(me)s, array['{host=127.0.0.1,port=1,dbname=postgres}'], %(user)s",
        psycopg.Error,
        "could not connect|connection",
    ),
    ("%(me)s, array[%(bogus)s], %(user)s", psycopg.Error, "bogus"),
    # Hostile values stay values.
    (
        "%(me)s, array[%(hostile)s], %(user)s",
        psycopg.Error,
        'database "no\'db;\\\\x" does not exist',
    ),
]


@pytest.mark.parametrize("args,error,message", ERRORS)
def test_attach_errors(nodes, outsider, args, error, message):
    n3 = nodes[2]
    values = {
        "me": srvopts(n3),
        "n1": srvopts(nodes[0]),
        "out": srvopts(outsider),
        "user": USER,
        "bogus": f"{{host=127.0.0.1,port={nodes[0].port},dbname=postgres,bogus=1}}",
        "hostile": f'{{host=127.0.0.1,port={nodes[0].port},"dbname=no\'db;\\\\x"}}',
    }
    before = catalog(n3)
    with pytest.raises(error, match=message):
        with n3.connect(autocommit=False) as c:
            c.execute("delete from quillet.repgroups")
            c.execute(f"select quillet.attach_node_to_cluster({args})", values)
    assert catalog(n3) == before


def test_outsider_cannot_attach(outsider):
    with pytest.raises(
        psycopg.errors.InternalError, match="proper replication group id not assigned to the node"
    ):
        outsider.sql("select quillet.attach_node_to_cluster(null, null, null)")


def test_execute_sql_srvopts(nodes):
    n1, n2 = nodes[0], nodes[1]
    # Hostile text stays a value; manual execution is on over there.
    rows = n1.sql(
        "select * from quillet.execute_sql_srvopts(%s, %s, %s) as r(a text, b text)",
        (
            srvopts(n2),
            USER,
            "select $$it's; \\ drop$$," " current_setting('quillet.manual_execution')",
        ),
    )
    assert rows == [("it's; \\ drop", "on")]
    for i in range(3):
        args = ["'" + srvopts(n2) + "'", f"'{USER}'", "'select 1'"]
        args[i] = "null"
        with pytest.raises(psycopg.errors.NullValueNotAllowed, match=f"invalid argument {i}"):
            n1.sql(f"select * from quillet.execute_sql_srvopts({', '.join(args)}) as r(a int)")
    with pytest.raises(psycopg.Error, match="syntax error"):
        n1.sql(
            "select * from quillet.execute_sql_srvopts(%s, %s, 'selec 1') as r(a int)",
            (srvopts(n2), USER),
        )


def test_non_superuser_refused(nodes):
    n1 = nodes[0]
    n1.sql("create role plain login")
    # Even with EXECUTE granted back, the functions check the caller.
    n1.sql(
        "grant execute on function quillet.attach_node_to_cluster(text, text[], text),"
        " quillet.execute_sql_srvopts(text, text, text) to plain"
    )
    n1.sql("grant usage on schema quillet to plain")
    for call in [
        "select quillet.attach_node_to_cluster(null, null, null)",
        "select * from quillet.execute_sql_srvopts('{}', '{}', 'select 1') as r(a int)",
    ]:
        with pytest.raises(psycopg.errors.InsufficientPrivilege, match="must be superuser"):
            n1.sql(call, user="plain")
    n1.sql("revoke usage on schema quillet from plain")
    n1.sql(
        "revoke execute on function quillet.attach_node_to_cluster(text, text[], text),"
        " quillet.execute_sql_srvopts(text, text, text) from plain"
    )
    with pytest.raises(psycopg.errors.InsufficientPrivilege):
        n1.sql("select quillet.attach_node_to_cluster(null, null, null)", user="plain")
    assert catalog(n1) == [(1, None), (2, str(nodes[1].port)), (3, str(nodes[2].port))]


POPULATING = [
    ("create table att_sharded (id int) with (distributed_by = 'id')", "drop table att_sharded"),
    ("create table att_global (id int primary key) with (global)", "drop table att_global"),
    ("select quillet.create_sequence('create sequence att_seq')", "drop sequence att_seq"),
]


@pytest.fixture(scope="module")
def newcomer(pg_module_factory):
    node = quillet_server(
        pg_module_factory, conf={"quillet.rgid": 6, "max_prepared_transactions": 10}
    )
    node.sql("create extension quillet cascade")
    return node


@pytest.mark.parametrize("create,drop", POPULATING)
def test_attach_to_a_populated_cluster_is_refused(nodes, newcomer, create, drop):
    """Attach copies no distributed object: a new node would lack them."""
    members = nodes
    for node in members:
        node.sql("insert into quillet.users values ('postgres') on conflict do nothing")
    members[0].sql(create)
    before = [catalog(n) for n in members]
    try:
        with pytest.raises(
            psycopg.errors.ObjectNotInPrerequisiteState,
            match="cannot attach replication group 6 to a cluster that holds",
        ):
            newcomer.sql(
                "select quillet.attach_node_to_cluster(%s, %s, %s)",
                (srvopts(newcomer), [srvopts(n) for n in members], USER),
            )
        assert [catalog(n) for n in members] == before and catalog(newcomer) == []
        # The new node holding such objects itself is refused as well.
        with pytest.raises(
            psycopg.errors.ObjectNotInPrerequisiteState, match="Replication group 6 holds"
        ):
            with newcomer.connect(autocommit=False) as c:
                c.execute("insert into quillet.sequence values ('public', 'x', 1, 10, 1, 0)")
                c.execute(
                    "select quillet.attach_node_to_cluster(%s, %s, %s)",
                    (srvopts(newcomer), [srvopts(n) for n in members], USER),
                )
    finally:
        members[0].sql(drop)


def test_nodes_attaching_at_once_serialise(nodes, pg_module_factory):
    """Two new nodes attach to the cluster at the same time: the first wins,
    the second fails with a clear error, and every member agrees."""
    newcomers = [
        quillet_server(pg_module_factory, conf={"quillet.rgid": i, "max_prepared_transactions": 10})
        for i in (4, 5)
    ]
    for node in newcomers:
        node.sql("create extension quillet cascade")
    members = nodes
    member_opts = [srvopts(n) for n in members]
    with members[0].connect(autocommit=False) as gate:
        # Both attaches queue behind this lock on the first member.
        gate.execute("lock table quillet.repgroups in share row exclusive mode")
        threads = [
            in_thread(
                lambda n=n: n.sql(
                    "select quillet.attach_node_to_cluster(%s, %s, %s)",
                    (srvopts(n), member_opts, USER),
                )
            )
            for n in newcomers
        ]
        deadline = time.monotonic() + 120
        while (
            members[0].sql1(
                "select count(*) from pg_locks where not granted"
                " and relation = 'quillet.repgroups'::regclass"
            )
            < 2
        ):
            assert time.monotonic() < deadline, "attaches did not reach the first member"
            time.sleep(0.1)
    for t, _ in threads:
        t.join(180)
        assert not t.is_alive()
    boxes = [box for _, box in threads]
    winners = [n for n, box in zip(newcomers, boxes) if "error" not in box]
    failures = [box["error"] for box in boxes if "error" in box]
    assert len(winners) == 1 and len(failures) == 1
    assert isinstance(failures[0], psycopg.errors.SerializationFailure)
    assert "cluster membership changed while attaching replication group" in str(failures[0])
    winner = winners[0]
    expected = [1, 2, 3, int(winner.sql1("show quillet.rgid"))]
    for node in members + [winner]:
        assert [row[0] for row in catalog(node)] == expected
    loser = newcomers[1] if winner is newcomers[0] else newcomers[0]
    assert catalog(loser) == []
