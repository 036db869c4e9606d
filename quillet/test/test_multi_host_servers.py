"""A group's foreign server may list several hosts, as libpq takes them (a
group whose leader moves between its nodes): reads of such a server go over
libpq, which picks the host, and the transport still takes links from every
node the list names."""

import psycopg
import pytest

from crvtest import wait_until
from crvtest.ports import reserve_port
from crvtest.quillet_cluster import free_weft_port, local, make_global_cluster


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    nodes = make_global_cluster(pg_module_factory, count=2)
    for node in nodes:
        node.wport = int(node.sql1("show quillet.weft_use_port"))
    for i, node in enumerate(nodes, 1):
        other = nodes[2 - i]
        local(node, f"alter server quillet_rg_{3 - i} options (add weft_port '{other.wport}')")
    n1 = nodes[0]
    n1.sql(
        "create table items (id int primary key, v int) with (distributed_by = 'id', num_parts = 4)"
    )
    n1.sql("insert into items select g, g from generate_series(1, 200) g")
    return nodes


def explain(node, query):
    with node.connect() as c:
        c.execute("set quillet.query_engine_mode = text")
        return "\n".join(r[0] for r in c.execute("explain (analyze, verbose) " + query))


# The first host listed is passed over: nobody answers on its port, or its
# name does not resolve (a node taken out of the name service).
@pytest.mark.parametrize("first", ["nobody-on-its-port", "name-that-does-not-resolve"])
def test_a_server_of_several_hosts_is_read_over_libpq_from_the_one_that_answers(nodes, first):
    n1, n2 = nodes
    nobody = reserve_port()
    if first == "nobody-on-its-port":
        hosts, ports = "127.0.0.1,127.0.0.1", f"{nobody.port},{n2.port}"
    else:
        hosts, ports = "nosuch.invalid,127.0.0.1", f"{n2.port},{n2.port}"
    local(
        n1,
        f"alter server quillet_rg_2 options (set host '{hosts}',"
        f" set port '{ports}', add target_session_attrs 'read-write')",
    )
    try:
        shown = explain(n1, "select * from items")
        assert shown.count("Transport: libpq (server names several hosts)") == 2, shown
        assert "Transport: weft" not in shown
        assert n1.sql1("select count(*) from items") == 200
        # Group 2 still reads group 1 over the transport after group 1's
        # restart: group 1 takes its link, having read every listed host
        # that resolves.
        n1.restart()
        shown = explain(n2, "select * from items")
        assert shown.count("Transport: weft") == 2, shown
        assert n2.sql1("select sum(v) from items") == 200 * 201 // 2
        assert "cannot resolve network address" not in n1.log_text()
        if first == "name-that-does-not-resolve":
            assert 'takes no links from host "nosuch.invalid"' in n1.log_text()
    finally:
        local(
            n1,
            f"alter server quillet_rg_2 options (set host '127.0.0.1', set port '{n2.port}',"
            " drop target_session_attrs)",
        )
        nobody.release()


@pytest.fixture(scope="module")
def standby(pg_module_factory, nodes):
    """A streaming standby of group 2's node: a host of the group that answers
    but is not its leader."""
    n2 = nodes[1]
    standby = pg_module_factory.replica(n2, conf={"quillet.weft_use_port": free_weft_port()})
    wait_until(
        lambda: standby.sql1("select count(*) from pg_class where relname like 'items%'")
        == n2.sql1("select count(*) from pg_class where relname like 'items%'"),
        timeout=120,
        what="replay of the items partitions on the standby",
    )
    return standby


# The list names the standby first; whatever options let libpq stop there
# must not make the standby serve the group's parts.
@pytest.mark.parametrize(
    "options, leader_serves",
    [
        ({"target_session_attrs": "read-write"}, True),
        ({"target_session_attrs": "primary"}, True),
        ({"target_session_attrs": "read-write", "load_balance_hosts": "random"}, True),
        ({}, False),
        ({"target_session_attrs": "any"}, False),
        ({"target_session_attrs": "read-only"}, False),
        ({"target_session_attrs": "standby"}, False),
        ({"target_session_attrs": "prefer-standby"}, False),
    ],
)
def test_a_groups_parts_run_only_on_its_leader_whichever_host_answers(
    nodes, standby, options, leader_serves
):
    n1, n2 = nodes
    added = "".join(f", add {name} '{value}'" for name, value in options.items())
    local(
        n1,
        "alter server quillet_rg_2 options (set host '127.0.0.1,127.0.0.1',"
        f" set port '{standby.port},{n2.port}'{added})",
    )
    try:
        with n1.connect() as c:
            if leader_serves:
                c.execute("update items set v = v + 1 where id between 1 and 200")
                c.execute("update items set v = v - 1 where id between 1 and 200")
                assert c.execute("select sum(v) from items").fetchone()[0] == 200 * 201 // 2
            else:
                with pytest.raises(psycopg.Error, match="This node is a standby"):
                    c.execute("select sum(v) from items")
    finally:
        dropped = "".join(f", drop {name}" for name in options)
        local(
            n1,
            f"alter server quillet_rg_2 options (set host '127.0.0.1', set port '{n2.port}'"
            f"{dropped})",
        )
