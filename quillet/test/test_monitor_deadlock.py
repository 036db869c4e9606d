"""The distributed deadlock detector's cycle search (through
quillet.find_deadlock_in_graph) and quillet.vxid_current."""
import pytest


def cycle(node, graph):
    found = node.sql1("select quillet.find_deadlock_in_graph(%s)", (graph,))
    return None if found is None else found.strip().split('" "')


def names(parts):
    return [p.strip('"') for p in parts]


@pytest.mark.parametrize("graph, members", [
    # Two groups waiting for each other.
    ('"1 3/10" -> "2 4/20";"2 4/20" -> "1 3/10"', {"1 3/10", "2 4/20"}),
    # A waiter outside the cycle is not part of it.
    ('"3 9/9" -> "1 1/1";"1 1/1" -> "2 2/2";"2 2/2" -> "1 1/1"', {"1 1/1", "2 2/2"}),
    # A cycle inside group 1 shares nodes with one that crosses groups:
    # only the crossing one counts, whatever order the search takes.
    ('"1 1/1" -> "1 2/2";"1 2/2" -> "1 1/1";"1 2/2" -> "2 5/5";"2 5/5" -> "1 1/1"',
     {"1 1/1", "1 2/2", "2 5/5"}),
    # Three groups in a ring, with a branch that leads nowhere.
    ('"1 1/1" -> "2 2/2";"2 2/2" -> "3 3/3";"3 3/3" -> "1 1/1";"2 2/2" -> "3 7/7"',
     {"1 1/1", "2 2/2", "3 3/3"}),
    # Local ids above 2^31 are read unsigned.
    ('"1 1/4294967295" -> "2 2/2";"2 2/2" -> "1 1/4294967295"', {"1 1/4294967295", "2 2/2"}),
])
def test_cycles_across_groups_are_found(qnode, graph, members):
    parts = names(cycle(qnode, graph))
    assert parts[0] == parts[-1]
    assert set(parts) == members and len(parts) == len(members) + 1


@pytest.mark.parametrize("graph", [
    '"1 3/10" -> "1 4/20";"1 4/20" -> "1 3/10"',          # one group: the server's own
    '"1 1/1" -> "2 2/2";"2 2/2" -> "3 3/3"',               # a chain
    '"1 1/1" -> "2 2/2";"3 3/3" -> "2 2/2"',               # two waiters, one holder
    '',
])
def test_no_cycle_across_groups(qnode, graph):
    assert cycle(qnode, graph) is None


def test_null_graph(qnode):
    assert qnode.sql1("select quillet.find_deadlock_in_graph(null)") is None


@pytest.mark.parametrize("graph, line", [
    ('"1 1/1" -> "2 2/2";junk', "junk"),
    ('"1 1/1" -> "2 x/2"', '"1 1/1" -> "2 x/2"'),
    ('"1 1/1"', '"1 1/1"'),
])
def test_unreadable_graph(qnode, graph, line):
    with pytest.raises(Exception, match="cannot parse lock graph line") as e:
        qnode.sql1("select quillet.find_deadlock_in_graph(%s)", (graph,))
    assert line in str(e.value)


def test_vxid_current(qnode):
    with qnode.connect() as c:
        own, locked = c.execute(
            "select quillet.vxid_current(pg_backend_pid()), (select virtualtransaction from"
            " pg_locks where locktype = 'virtualxid' and pid = pg_backend_pid())").fetchone()
        assert own == locked
    assert qnode.sql1("select quillet.vxid_current(0)") == " "
    with pytest.raises(Exception, match="invalid argument 0"):
        qnode.sql1("select quillet.vxid_current(null)")
