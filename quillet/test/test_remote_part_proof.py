"""A session is another group's remote part only once it has proved it with
the cluster's secret: what a client calls itself switches off no rule."""

import hashlib
import hmac

import psycopg
import pytest

from crvtest import wait_until
from crvtest.quillet_cluster import make_global_cluster, on_each
from crvtest.threads import in_thread

UUID = "6f1c2d3e-4a5b-4c6d-8e7f-90a1b2c3d4e5"


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    nodes = make_global_cluster(
        pg_module_factory, conf={i: {"quillet.cluster_uuid": UUID} for i in (1, 2, 3)}
    )
    nodes[0].sql("create table gt (id int primary key, v int) with (global)")
    return nodes


@pytest.mark.parametrize("name", ["pgfdw:7", "pgfdw:2", "postgres_fdw", "postgres_fdw_x"])
def test_a_client_named_as_a_remote_part_still_writes_every_group(nodes, name):
    n1 = nodes[0]
    key = abs(hash(name)) % 100000
    with n1.connect(application_name=name) as c:
        c.execute("insert into gt values (%s, 1)", (key,))
        c.execute("update gt set v = 2 where id = %s", (key,))
        coordinator = c.execute("select quillet.am_coordinator()").fetchone()[0]
    assert on_each(nodes, "select v from gt where id = %s", (key,)) == [[(2,)]] * 3
    assert coordinator is True
    with n1.connect(application_name=name) as c:
        c.execute("delete from gt where id = %s", (key,))
    assert on_each(nodes, "select count(*) from gt where id = %s", (key,)) == [[(0,)]] * 3
    # Nor does a plain role's session count as a part.
    with n1.connect(user="bob", application_name=name) as c:
        assert c.execute("show quillet.remote_part_proof").fetchone()[0] == ""


def test_a_node_without_the_identity_acts_as_no_group(nodes):
    """Without quillet.cluster_uuid a node neither takes a session for
    another group's part, whatever its name, nor opens one there; and the
    others' connections cannot prove themselves to it."""
    n1, _, n3 = nodes
    n1.sql("grant all on gt to bob")
    n3.set_conf(quillet__cluster_uuid="")
    n3.restart()
    try:
        with n3.connect(application_name="pgfdw:7") as c:
            assert c.execute("select quillet.am_coordinator()").fetchone()[0] is True
        for user in ("bob", "postgres"):
            with n3.connect(user=user, application_name="pgfdw:7") as c:
                with pytest.raises(psycopg.Error) as refused:
                    c.execute("insert into gt values (999, 1)")
        assert '"quillet.cluster_uuid" is not set' in str(refused.value)
        with pytest.raises(psycopg.Error, match="could not prove this session"):
            n1.sql("insert into gt values (998, 1)")
    finally:
        n3.set_conf(quillet__cluster_uuid=UUID)
        n3.restart()
    assert on_each(nodes, "select count(*) from gt where id > 997") == [[(0,)]] * 3


def prove(c, value):
    c.execute("select set_config('quillet.remote_part_proof', %s, false)", (value,))


def proof(challenge, rgid, secret=UUID):
    message = f"quillet remote part\n{challenge}\n{rgid}".encode()
    return hmac.new(secret.encode(), message, hashlib.sha256).hexdigest()


@pytest.mark.parametrize(
    "answer",
    [
        lambda challenge: "0" * 64,
        lambda challenge: proof(challenge, 2, secret="another cluster"),
        lambda challenge: proof(challenge, 3),  # made for another group
        lambda challenge: proof(challenge, 2)[:-1],
    ],
    ids=["zeros", "other_secret", "other_group", "short"],
)
def test_a_wrong_proof_is_refused_and_spends_the_challenge(nodes, answer):
    with nodes[0].connect(user="bob") as c:
        challenge = c.execute("show quillet.remote_part_challenge").fetchone()[0]
        with pytest.raises(psycopg.errors.InvalidParameterValue, match="could not prove"):
            prove(c, f"2:{answer(challenge)}")
        # The right answer to a spent challenge is refused too.
        with pytest.raises(psycopg.errors.InvalidParameterValue, match="could not prove"):
            prove(c, f"2:{proof(challenge, 2)}")
        assert c.execute("show quillet.remote_part_proof").fetchone()[0] == ""


def test_the_secret_is_what_proves(nodes):
    """Whoever holds quillet.cluster_uuid (the servers) can prove; the
    session is then group 2's part, for good."""
    with nodes[0].connect(user="bob") as c:
        challenge = c.execute("show quillet.remote_part_challenge").fetchone()[0]
        assert len(challenge) == 64
        prove(c, f"2:{proof(challenge, 2)}")
        assert c.execute("show quillet.remote_part_proof").fetchone()[0] == "proven"
        # Proven: no new challenge, and no other group's part.
        assert c.execute("show quillet.remote_part_challenge").fetchone()[0] == ""
        with pytest.raises(psycopg.errors.InvalidParameterValue, match="could not prove"):
            prove(c, f"3:{proof(challenge, 3)}")
    # Neither setting can be given at login, nor the challenge set.
    with pytest.raises(psycopg.OperationalError):
        nodes[0].connect(options=f"-c quillet.remote_part_proof=2:{'0' * 64}")
    with nodes[0].connect() as c:
        with pytest.raises(psycopg.errors.CantChangeRuntimeParam):
            c.execute("set quillet.remote_part_challenge = 'x'")


def test_discard_all_hands_the_session_back_unproven(nodes):
    """A pooler's hand-over (DISCARD ALL) leaves the next client what a
    fresh login gets: a coordinator, with a challenge to answer.  RESET ALL
    keeps the proof (the cluster's own connections reset their settings)."""
    with nodes[0].connect(autocommit=True) as c:
        challenge = c.execute("show quillet.remote_part_challenge").fetchone()[0]
        prove(c, f"2:{proof(challenge, 2)}")
        c.execute("reset all")
        assert c.execute("show quillet.remote_part_proof").fetchone()[0] == "proven"
        c.execute("discard all")
        assert c.execute("show quillet.remote_part_proof").fetchone()[0] == ""
        assert c.execute("select quillet.am_coordinator()").fetchone()[0] is True
        # The challenge seen before the hand-over is spent.
        with pytest.raises(psycopg.errors.InvalidParameterValue, match="could not prove"):
            prove(c, f"2:{proof(challenge, 2)}")
        key = 424242
        c.execute("insert into gt values (%s, 1)", (key,))
    assert on_each(nodes, "select v from gt where id = %s", (key,)) == [[(1,)]] * 3
    nodes[0].sql("delete from gt where id = %s", (key,))


def assert_a_local_wait(node, holder, c, mark):
    """c holds a shared lock of a coordinator mark's form and waits for
    holder: the lock graph has only that wait, a local edge."""
    holder.execute("begin")
    holder.execute("select pg_advisory_xact_lock(77)")
    c.execute("select pg_advisory_xact_lock_shared(%s, 7)", (mark,))
    pid = c.info.backend_pid
    t, box = in_thread(lambda: c.execute("select pg_advisory_xact_lock(77)"))
    wait_until(
        lambda: node.sql1("select count(*) from pg_locks where pid = %s and not granted", (pid,))
        == 1,
        timeout=60,
        what="the client to wait",
    )
    try:
        assert crossing_edges(node) == []
        assert len(node.sql("select * from quillet.lock_graph")) == 1
    finally:
        holder.execute("rollback")
        t.join(60)
    assert "error" not in box, box
    c.rollback()


def crossing_edges(node):
    return node.sql(
        "select * from quillet.lock_graph where wait_rgid <> hold_rgid"
        " or wait_rgid <> current_setting('quillet.rgid')"
    )


@pytest.mark.parametrize("name", ["pgfdw:1", "pgfdw:3"])
def test_a_client_named_as_a_remote_part_is_no_part_in_the_lock_graph(nodes, name):
    """A plain client named as group N's connection takes a shared advisory
    lock of the form of N's coordinator mark and waits for a lock: in
    quillet.lock_graph it is a local session, with no edge to a
    coordinator (such an edge can close a cycle that does not exist and
    have the detector cancel an innocent transaction).  A proven session
    with the same lock is joined to its coordinator."""
    n2 = nodes[1]
    rgid = int(name.split(":")[1])
    mark = -(2**31) + (rgid << 18)  # group N, process number 0
    with n2.connect() as holder, n2.connect(
        user="bob", application_name=name, autocommit=False
    ) as c:
        assert_a_local_wait(n2, holder, c, mark)
        # Proven, the same session is group N's part.
        challenge = c.execute("show quillet.remote_part_challenge").fetchone()[0]
        prove(c, f"{rgid}:{proof(challenge, rgid)}")
        c.commit()
        c.execute("select pg_advisory_xact_lock_shared(%s, 7)", (mark,))
        assert [(r[0], r[2]) for r in crossing_edges(n2)] == [("2", str(rgid))]
        c.rollback()


def test_a_node_without_the_identity_takes_no_name_for_a_part_in_the_lock_graph(nodes):
    """A node without quillet.cluster_uuid takes no session for another
    group's part: nor does its lock graph, whatever the client's name."""
    n2 = nodes[1]
    n2.set_conf(quillet__cluster_uuid="")
    n2.restart()
    try:
        with n2.connect() as holder, n2.connect(
            user="bob", application_name="pgfdw:3", autocommit=False
        ) as c:
            assert_a_local_wait(n2, holder, c, -(2**31) + (3 << 18))
    finally:
        n2.set_conf(quillet__cluster_uuid=UUID)
        n2.restart()


def test_a_proven_session_stays_in_the_lock_graph_after_unlocking_all(nodes):
    """A function the coordinator runs on its part may release every
    advisory lock of the session; the part is still the coordinator's, and
    a cycle through it must still be seen."""
    n2 = nodes[1]
    mark = -(2**31) + (3 << 18)
    with n2.connect(user="bob", autocommit=False) as c:
        challenge = c.execute("show quillet.remote_part_challenge").fetchone()[0]
        prove(c, f"3:{proof(challenge, 3)}")
        c.commit()
        c.execute("select pg_advisory_unlock_all()")
        c.commit()
        c.execute("select pg_advisory_xact_lock_shared(%s, 7)", (mark,))
        assert [(r[0], r[2]) for r in crossing_edges(n2)] == [("2", "3")]
        c.rollback()


def proven_marks(node, pid=None):
    """The sessions holding a proven session's mark (objsubid 3)."""
    return node.sql(
        "select pid, classid::int from pg_locks where locktype = 'advisory'"
        " and objsubid = 3 and granted and (%s::int is null or pid = %s)"
        " order by pid",
        (pid, pid),
    )


def prove_on(c, rgid):
    challenge = c.execute("show quillet.remote_part_challenge").fetchone()[0]
    prove(c, f"{rgid}:{proof(challenge, rgid)}")
    c.commit()


def fail_and_roll_back(c):
    with pytest.raises(psycopg.errors.DivisionByZero):
        c.execute("select 1 / 0")
    c.rollback()


def fail_in_a_savepoint(c):
    c.execute("savepoint a")
    with pytest.raises(psycopg.errors.DivisionByZero):
        c.execute("select 1 / 0")
    c.execute("rollback to savepoint a")
    c.commit()


def fail_in_a_function_that_unlocks_all(c):
    with pytest.raises(psycopg.errors.RaiseException):
        c.execute("do $$ begin perform pg_advisory_unlock_all(); raise exception 'after'; end $$")
    c.rollback()


def unlock_by_hand(c):
    # Every key an advisory function can reach that names the mark's
    # group and second key, with either objsubid those functions use.
    c.execute("select pg_advisory_lock(3, 0), pg_advisory_lock(3::int8 << 32)")
    c.execute("select pg_advisory_unlock(3, 0), pg_advisory_unlock(3::int8 << 32)")
    c.execute("select pg_advisory_unlock(3, 0), pg_advisory_unlock(3::int8 << 32)")
    c.commit()


def prepare_and_commit(c):
    c.autocommit = True
    c.execute("begin")
    c.execute("select pg_advisory_xact_lock(5)")
    c.execute("prepare transaction 'proof_2pc'")
    c.execute("commit prepared 'proof_2pc'")
    c.autocommit = False


def parallel_query(c):
    # The workers take the leader's proof, and leave with their marks.
    c.execute("set local debug_parallel_query = on")
    c.execute("select count(*) from pg_class")
    c.commit()


def prove_again_and_reset(c):
    # Proven once, there is no challenge left to answer.
    assert c.execute("show quillet.remote_part_challenge").fetchone()[0] == ""
    with pytest.raises(psycopg.errors.InvalidParameterValue, match="could not prove"):
        prove(c, f"3:{'0' * 64}")
    c.rollback()
    c.execute("reset all")
    c.commit()


@pytest.mark.parametrize(
    "step",
    [
        lambda c: (c.execute("select pg_advisory_unlock_all()"), c.commit()),
        lambda c: (c.execute("select pg_advisory_unlock_all()"), c.rollback()),
        unlock_by_hand,
        fail_and_roll_back,
        fail_in_a_savepoint,
        fail_in_a_function_that_unlocks_all,
        prepare_and_commit,
        parallel_query,
        prove_again_and_reset,
    ],
    ids=[
        "unlock_all",
        "unlock_all_rolled_back",
        "unlock_by_hand",
        "failed_transaction",
        "failed_savepoint",
        "function_unlocks_all_and_fails",
        "two_phase_commit",
        "parallel_query",
        "proof_again_and_reset_all",
    ],
)
def test_nothing_a_proven_session_runs_takes_its_mark(nodes, step):
    """Whatever a proven part runs, on the coordinator's behalf or a hostile
    user's, it stays its coordinator's part in the lock graph, holding its
    mark once (DISCARD ALL releases it, once)."""
    n2 = nodes[1]
    mark = -(2**31) + (3 << 18)
    with n2.connect(user="bob", autocommit=False) as c:
        pid = c.info.backend_pid
        prove_on(c, 3)
        step(c)
        step(c)
        assert proven_marks(n2, pid) == [(pid, 3)]
        c.execute("select pg_advisory_xact_lock_shared(%s, 7)", (mark,))
        assert [(r[0], r[2]) for r in crossing_edges(n2)] == [("2", "3")]
        c.rollback()
        c.autocommit = True
        c.execute("discard all")
        assert proven_marks(n2, pid) == []
        # Revoked, a failed transaction does not bring it back.
        c.autocommit = False
        fail_and_roll_back(c)
        assert proven_marks(n2, pid) == []


@pytest.mark.parametrize("key", ["(3, 0)", "(3::int8 << 32)", "(3, 3)"])
def test_a_session_taking_the_marks_keys_by_hand_is_not_proven(nodes, key):
    """The mark's keys are within reach of the advisory functions only under
    another objsubid: holding them proves nothing."""
    n2 = nodes[1]
    mark = -(2**31) + (3 << 18)
    with n2.connect(user="bob", application_name="pgfdw:3", autocommit=False) as c:
        pid = c.info.backend_pid
        c.execute(f"select pg_advisory_lock{key}, pg_advisory_lock_shared{key}")
        c.execute(f"select pg_advisory_xact_lock{key}")
        c.execute("select pg_advisory_xact_lock_shared(%s, 7)", (mark,))
        assert proven_marks(n2, pid) == []
        assert crossing_edges(n2) == []
        assert c.execute("show quillet.remote_part_proof").fetchone()[0] == ""
        c.rollback()


def end_idle(c, node):
    c.close()


def end_in_a_transaction(c, node):
    c.execute("select pg_advisory_xact_lock(9)")
    c.close()


def end_in_a_failed_transaction(c, node):
    with pytest.raises(psycopg.errors.DivisionByZero):
        c.execute("select 1 / 0")
    c.close()


def end_terminated(c, node):
    c.execute("select 1")
    node.sql("select pg_terminate_backend(%s)", (c.info.backend_pid,))
    c.close()


@pytest.mark.parametrize(
    "end", [end_idle, end_in_a_transaction, end_in_a_failed_transaction, end_terminated]
)
def test_the_sessions_end_releases_its_mark(nodes, end):
    """However a proven session ends, its mark goes with it: nothing is left
    in the lock table for the next session to find."""
    n2 = nodes[1]
    c = n2.connect(user="bob", autocommit=False)
    pid = c.info.backend_pid
    prove_on(c, 1)
    assert proven_marks(n2, pid) == [(pid, 1)]
    end(c, n2)
    wait_until(
        lambda: n2.sql1("select count(*) from pg_stat_activity where pid = %s", (pid,)) == 0,
        timeout=60,
        what="the session to end",
    )
    # Nor is any other session's (a parallel worker's) left behind.
    wait_until(lambda: proven_marks(n2) == [], timeout=60, what="no mark left")
    with n2.connect(user="bob") as again:
        assert again.execute("show quillet.remote_part_proof").fetchone()[0] == ""
