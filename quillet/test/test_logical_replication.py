"""Logical replication into a group: its workers write without the executor's
start, the utility hook or the shipping triggers, and fill the defaults of
columns the publisher lacks without planning them.  A change they would
apply to a global table, or a default of theirs drawing a global sequence,
is refused: the subscription stops there and no group changes."""

import pytest

from crvtest.quillet_cluster import local, make_global_cluster, on_each


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    # Room for the subscription's workers beside the library's own.
    return make_global_cluster(pg_module_factory, conf={2: {"max_worker_processes": 24}})


@pytest.fixture(scope="module")
def publisher(pg_module_factory):
    return pg_module_factory.create(name="pub", conf={"wal_level": "logical"})


@pytest.fixture
def subscribe(nodes, publisher):
    """subscribe(table, copy_data): group 2 subscribes to the publisher's
    table; dropped again after the test."""
    n2 = nodes[1]
    made = []

    def make(table, copy_data):
        publisher.sql(f"create publication p_{table} for table {table}")
        local(
            n2,
            f"create subscription s_{table} connection '{publisher.conninfo()}'"
            f" publication p_{table} with (copy_data = {copy_data})",
        )
        made.append(table)

    yield make
    for table in made:
        local(n2, f"alter subscription s_{table} disable")
        local(n2, f"drop subscription s_{table}")
        publisher.sql(f"drop publication p_{table}")


@pytest.mark.parametrize("copy_data", [True, False], ids=["initial-copy", "applied-change"])
def test_changes_applied_to_a_global_table_are_refused(nodes, publisher, subscribe, copy_data):
    n1, n2, _ = nodes
    table = f"glr_{copy_data}".lower()
    n1.sql(f"create table {table} (id int primary key, v text) with (global)")
    n1.sql(f"insert into {table} values (1, 'cluster')")
    publisher.sql(f"create table {table} (id int primary key, v text)")
    publisher.sql(f"insert into {table} values (2, 'published')")
    mark = n2.log_size()
    subscribe(table, copy_data)
    publisher.sql(f"insert into {table} values (3, 'published later')")
    n2.wait_for_log(
        f'cannot apply logical replication changes to global table "public.{table}"', start=mark
    )
    assert on_each(nodes, f"select * from {table} order by id") == [[(1, "cluster")]] * 3


@pytest.mark.parametrize("copy_data", [True, False], ids=["initial-copy", "applied-change"])
def test_defaults_drawing_a_global_sequence_in_a_worker_are_refused(
    nodes, publisher, subscribe, copy_data
):
    n1, n2, _ = nodes
    table = f"lseq_{copy_data}".lower()
    n1.sql(f"select quillet.create_sequence('create sequence {table}_n', block_size => 10)")
    handed_out = [n1.sql1(f"select nextval('{table}_n')") for _ in range(3)]
    # A table of group 2 alone whose column the publisher does not have.
    local(
        n2,
        f"create table {table} (id int primary key, n bigint default nextval('{table}_n'))",
    )
    publisher.sql(f"create table {table} (id int primary key)")
    publisher.sql(f"insert into {table} values (1)")
    mark = n2.log_size()
    subscribe(table, copy_data)
    publisher.sql(f"insert into {table} values (2)")
    n2.wait_for_log(
        f'cannot draw global sequence "public.{table}_n" in a logical replication worker',
        start=mark,
    )
    assert n2.sql(f"select * from {table}") == []
    # The group's next value still comes from a block of its own.
    assert n2.sql1(f"select nextval('{table}_n')") not in handed_out
