"""On a standby, queries may not reach sharded tables or global views."""

import psycopg
import pytest

from crvtest import wait_until

from crvtest.quillet_cluster import quillet_server


@pytest.fixture(scope="module")
def standby(pg_module_factory):
    primary = quillet_server(pg_module_factory, conf={"quillet.rgid": 1})
    primary.psql(
        input="""
        create extension quillet cascade;
        create table local_t (k int);
        create table sharded_t (k int);
        insert into quillet.sharded_tables
            select 'sharded_t'::regclass, 2, null, 'sharded_t', 'public';
        create view quillet.gv_test as select 1 as one;
        create view quillet.xgv_test as select 1 as one;"""
    )
    standby = pg_module_factory.replica(primary)
    wait_until(
        lambda: standby.sql1("select to_regclass('quillet.xgv_test') is not null"),
        timeout=120,
        what="replay on the standby",
    )
    return standby


@pytest.mark.parametrize(
    "query, message",
    [
        ("select * from sharded_t", "standby server cannot reference sharded tables or its parts"),
        (
            "select 1 where exists (select 1 from sharded_t)",
            "standby server cannot reference sharded tables or its parts",
        ),
        ("select * from quillet.gv_test", "standby server cannot reference global views"),
        (
            "select * from local_t, (select * from quillet.gv_test) s",
            "standby server cannot reference global views",
        ),
    ],
)
def test_refused_on_standby(standby, query, message):
    with pytest.raises(psycopg.errors.FeatureNotSupported, match=message):
        standby.sql(query)


def test_local_relations_are_planned(standby):
    assert standby.sql("select count(*) from local_t, quillet.xgv_test") == [(0,)]
