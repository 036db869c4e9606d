"""Object checks across three groups: each kind's properties are gathered
from every group and compared.  Every case makes one object the same way on
every group, changes it by hand on group 2 only (quillet.sync_schema off),
and expects the check run on group 1 to name the group and the property;
identical objects report nothing, hostile names are compared and never
executed, and a stopped group fails the check instead of passing it."""
import psycopg
import pytest

from conftest import make_cluster

HOSTILE = 'Odd "name\'; drop table victim; --'


def qi(name):
    return '"' + name.replace('"', '""') + '"'


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    nodes = make_cluster(pg_module_factory)
    for node in nodes:
        local(node, "create table victim (k int)",
              "create role chk_other", "insert into quillet.users values ('chk_other')")
    return nodes


def local(node, *statements):
    """Runs the statements on this group only."""
    with node.connect() as conn:
        conn.execute("set quillet.sync_schema = off")
        for statement in statements:
            conn.execute(statement)


def everywhere(nodes, *statements):
    for node in nodes:
        local(node, *statements)


def checkup(node, kind, name, nsp=None, extra=None):
    """The check's details as (depth, kind word, message, rgids)."""
    rows = node.sql("select depth, object_type, message, rgids"
                    " from quillet_probe.checkup(%s, %s, %s, %s)", (kind, name, nsp, extra))
    return [tuple(r) for r in rows]


def full_checkup(node, kind, name, nsp=None, extra=None):
    return node.sql("select depth, object_type, object, prefix, flags, message, rgids"
                    " from quillet_probe.checkup(%s, %s, %s, %s)", (kind, name, nsp, extra))


def differs(label, common, other, common_rgids=(1, 3), other_rgids=(2,)):
    """The two details of a value that group 2 alone has otherwise."""
    return [f"Object has different value of option '{label}'; most common value is '{common}'",
            list(common_rgids), f"value '{other}'", list(other_rgids)]


def flat(details, depth=0):
    """Messages and rgids of the details at one depth, flattened."""
    out = []
    for d, _kind, msg, rgids in details:
        if d == depth:
            out += [msg, rgids]
    return out


def test_schema_module_sanity(nodes):
    assert nodes[0].sql1("select quillet.am_coordinator()") is True


def test_smoke(nodes):
    everywhere(nodes, "create schema smoke_s")
    assert checkup(nodes[0], "schema", "smoke_s") == []
    local(nodes[1], "drop schema smoke_s")
    assert checkup(nodes[0], "schema", "smoke_s") == [(0, "schema", "Object does not exist", [2])]
    for kind, name, nsp, extra in [("user", "postgres", None, None),
                                   ("language", "plpgsql", None, None),
                                   ("access method", "btree", None, None),
                                   ("base type", "int4", "pg_catalog", None),
                                   ("function", "lower", "pg_catalog", ["text"]),
                                   ("range type", "int4range", "pg_catalog", None),
                                   ("multirange type", "int4multirange", "pg_catalog", None),
                                   ("operation class", "int4_ops", None, None),
                                   ("operation family", "integer_ops", "pg_catalog", None),
                                   ("collation", "C", "pg_catalog", None),
                                   ("operator", "+", "pg_catalog",
                                    ["int4", "pg_catalog", "int4", "pg_catalog"]),
                                   ("cast", None, None,
                                    ["int4", "pg_catalog", "int8", "pg_catalog"]),
                                   ]:
        print(kind, full_checkup(nodes[0], kind, name, nsp, extra))
    assert False
