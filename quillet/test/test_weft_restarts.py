"""Links between two nodes come back after a restart, in every order: either
node restarted (the one that dials the link both use, or the other), both
one after the other, and the first read after it from either side; also
when the restarted node has no background-worker slot to spare (another
preloaded library's worker took it).  The first read over weft right after
the restart answers, as the same read over libpq does."""

import pytest

from test_weft_snapshots import pair  # noqa: F401 (two nodes that read each other over weft)

TOTAL = "select sum(bal) from accounts"


def read_over_weft(node):
    with node.connect() as conn:
        conn.execute("set quillet.query_engine_mode = text")
        conn.execute("set statement_timeout = '30s'")
        shown = "\n".join(r[0] for r in conn.execute("explain " + TOTAL))
        assert "Transport: weft" in shown, shown
        return conn.execute(TOTAL).fetchone()[0]


# name: the nodes restarted in order (0 = node 1, 1 = node 2), the node that
# reads first afterwards, and whether the restarted nodes keep no spare
# background-worker slot.
ORDERS = {
    "node 1 restarted, node 1 reads first": ([0], 0, False),
    "node 1 restarted, node 2 reads first": ([0], 1, False),
    "node 2 restarted, node 1 reads first": ([1], 0, False),
    "node 2 restarted, node 2 reads first": ([1], 1, False),
    "node 1 then node 2 restarted, node 1 reads first": ([0, 1], 0, False),
    "node 2 then node 1 restarted, node 2 reads first": ([1, 0], 1, False),
    "node 1 restarted with no worker slot to spare, node 2 reads first": ([0], 1, True),
    "node 2 restarted with no worker slot to spare, node 1 reads first": ([1], 0, True),
}


@pytest.mark.parametrize("name", list(ORDERS))
def test_links_come_back_after_a_restart(pair, name):  # noqa: F811
    n1, n2, _ = pair
    nodes = [n1, n2]
    restarted, first, no_spare_slot = ORDERS[name]
    expected = n1.sql1(TOTAL)
    for node in nodes:
        assert read_over_weft(node) == expected
    for i in restarted:
        if no_spare_slot:
            # The slots the node's own workers take at start, and none more:
            # as when another library's worker takes the last one.
            busy = nodes[i].sql1(
                "select count(*) from pg_stat_activity where backend_type not in"
                " ('client backend', 'autovacuum launcher', 'autovacuum worker', 'checkpointer',"
                " 'background writer', 'walwriter', 'startup', 'archiver', 'walsender',"
                " 'walreceiver', 'walsummarizer', 'slotsync worker')"
            )
            nodes[i].set_conf(max_worker_processes=busy)
        try:
            nodes[i].restart()
        finally:
            if no_spare_slot:
                nodes[i].set_conf(max_worker_processes=8)
    reader = nodes[first]
    assert read_over_weft(reader) == expected
    assert read_over_weft(nodes[1 - first]) == expected
    if no_spare_slot:
        for i in restarted:
            nodes[i].restart()
