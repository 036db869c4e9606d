"""Dropping extensions beside quillet, and quillet itself, while others work."""

import psycopg
import pytest

from crvtest.quillet_cluster import quillet_server
from crvtest.threads import in_thread
from crvtest import wait_until

VALIDATOR = (
    "select fdwvalidator::regproc::text from pg_foreign_data_wrapper"
    " where fdwname = 'postgres_fdw'"
)


@pytest.fixture(scope="module")
def node(pg_module_factory):
    server = quillet_server(pg_module_factory, conf={"quillet.rgid": 1})
    server.sql("create role plain login")
    server.sql("grant create on database postgres to plain")
    return server


@pytest.fixture
def installed(node):
    """quillet and the probe installed; whatever a test drops is put back."""
    node.sql("create extension if not exists quillet cascade")
    node.sql("create extension if not exists quillet_probe")
    yield node
    node.sql("create extension if not exists quillet cascade")


def test_regression_role_without_rights_drops_its_own_extension(installed):
    # The hand-over of the validator is quillet's own business: a role with
    # no rights on schema quillet drops a trusted extension of its own.
    with installed.connect(user="plain") as c:
        c.execute("create extension hstore")
        c.execute("drop extension hstore")
    assert installed.sql1(VALIDATOR) == "quillet.postgres_fdw_validator"


def test_regression_concurrent_drops_of_other_extensions(installed):
    installed.sql("create extension hstore; create extension citext")
    with installed.connect() as first, installed.connect() as second:
        first.execute("begin")
        first.execute("drop extension hstore")
        # The second drop touches nothing the first holds: it does not wait.
        second.execute("set lock_timeout = '20s'")
        second.execute("drop extension citext")
        first.execute("commit")
    assert (
        installed.sql1("select count(*) from pg_extension" " where extname in ('hstore', 'citext')")
        == 0
    )
    assert installed.sql1(VALIDATOR) == "quillet.postgres_fdw_validator"


def test_regression_concurrent_drops_of_quillet(installed):
    installed.sql("drop extension quillet_probe")
    with installed.connect() as first, installed.connect() as second:
        first.execute("begin")
        first.execute("drop extension quillet")
        second.execute("set lock_timeout = '60s'")
        t, box = in_thread(lambda: second.execute("drop extension quillet"))
        # The second waits for the first, then finds nothing to drop.
        wait_until(
            lambda: installed.sql1(
                "select wait_event_type from pg_stat_activity" " where pid = %s",
                (second.info.backend_pid,),
            )
            == "Lock",
            timeout=60,
            what="the second drop to wait",
        )
        first.execute("commit")
        t.join(90)
    assert isinstance(box.get("error"), psycopg.errors.UndefinedObject), box
    assert box["error"].diag.message_primary == 'extension "quillet" does not exist'
    assert installed.sql1(VALIDATOR) == "postgres_fdw_validator"


def test_non_owner_cannot_drop_quillet(installed):
    with installed.connect(user="plain") as c:
        with pytest.raises(
            psycopg.errors.InsufficientPrivilege, match="must be owner of extension quillet"
        ):
            c.execute("drop extension quillet cascade")
    assert installed.sql1(VALIDATOR) == "quillet.postgres_fdw_validator"


def test_dropping_postgres_fdw_takes_quillet_along(installed):
    installed.sql("drop extension postgres_fdw cascade")
    assert (
        installed.sql1(
            "select count(*) from pg_extension" " where extname in ('quillet', 'postgres_fdw')"
        )
        == 0
    )


def test_regression_catalog_dropped_under_a_transaction(installed):
    with installed.connect() as c:
        c.execute("begin")
        assert c.execute("select quillet_probe.repgroups()").fetchone()[0] == []
        installed.sql("drop extension quillet cascade")
        with pytest.raises(psycopg.errors.ObjectNotInPrerequisiteState) as err:
            c.execute("select quillet_probe.repgroups_count()")
        assert err.value.diag.message_primary == "quillet extension is not installed"
        c.execute("rollback")
