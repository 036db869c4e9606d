"""Syncpoints on a server without CSN snapshots: the cut cannot be formed
and says so; the empty transaction, the refusal outside recovery and the
recovery-target setting work."""

import pytest


def test_noop_transaction_commits_a_transaction_id(cnode):
    with cnode.connect(autocommit=True) as c:
        before = int(c.execute("select pg_current_xact_id()::text").fetchone()[0])
        c.execute("call quillet.noop_transaction()")
        after = int(c.execute("select pg_current_xact_id()::text").fetchone()[0])
        assert after >= before + 2
        assert (
            c.execute("select pg_xact_status((%s)::xid8)", (str(before + 1),)).fetchone()[0]
            == "committed"
        )


@pytest.mark.parametrize("call", ["call quillet.noop_transaction()"])
def test_refused_inside_a_transaction_block(cnode, call):
    with cnode.connect(autocommit=False) as c:
        with pytest.raises(
            Exception,
            match=r"quillet.noop_transaction\(\) cannot run inside a " "transaction block",
        ):
            c.execute(call)


@pytest.mark.parametrize(
    "fixture, message",
    [
        ("qnode", "quillet.rgid is not set"),
        ("cnode", "CSN snapshots are not enabled"),
    ],
)
def test_create_syncpoint_without_csn_snapshots(request, fixture, message):
    node = request.getfixturevalue(fixture)
    with pytest.raises(Exception, match=message):
        node.sql("select * from quillet.create_syncpoint()")


def test_get_syncpoint_on_a_primary(cnode):
    with pytest.raises(
        Exception, match="cannot wait for syncpoint when instance is not in " "recovery"
    ) as e:
        cnode.sql("select * from quillet.get_syncpoint()")
    assert e.value.sqlstate == "55000"


def file_setting(node):
    return node.sql1(
        "select setting from pg_file_settings where name = 'recovery_target_lsn'"
        " and applied is not null order by seqno desc limit 1"
    )


def test_set_recovery_target_lsn(cnode):
    with pytest.raises(Exception, match="invalid argument 0"):
        cnode.sql("select quillet.set_recovery_target_lsn(null)")
    cnode.sql("select quillet.set_recovery_target_lsn('0/3000000')")
    assert file_setting(cnode) == "0/3000000"
    # The target counts from the next start: below it is refused, nothing changes.
    cnode.restart()
    with pytest.raises(Exception, match="invalid lsn value, should be not less than 0/3000000"):
        cnode.sql("select quillet.set_recovery_target_lsn('0/2FFFFFF')")
    assert file_setting(cnode) == "0/3000000"
    cnode.sql("select quillet.set_recovery_target_lsn('0/3000000')")
    cnode.sql("select quillet.set_recovery_target_lsn('1/0')")
    assert file_setting(cnode) == "1/0"
    with cnode.connect(autocommit=True) as c:
        c.execute("set quillet.sync_schema = off")
        c.execute("alter system reset recovery_target_lsn")


def test_set_recovery_target_lsn_is_not_for_everyone(cnode):
    cnode.sql("create role syncpoint_nobody login")
    with cnode.connect(user="syncpoint_nobody") as c:
        with pytest.raises(Exception, match="permission denied"):
            c.execute("select quillet.set_recovery_target_lsn('2/0')")
