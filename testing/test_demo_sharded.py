"""The demo's sharded cluster, set up as ./dev demo does it: a SELECT of the
sample sharded table on any node reads the other groups' partitions over the
transport and gets every row."""

import os
import re
import shutil
import tempfile

import pytest

import demo
import readme_walkthroughs as walkthrough
from crvtest.ports import reserve_port
from crvtest.server import TMP

# The sharded nodes' server and transport ports reach 43 above the base port.
PORT_SPAN = 50


@pytest.fixture(scope="module")
def sharded(sharded_dir):
    return sharded_dir[1]


@pytest.fixture(scope="module")
def sharded_dir():
    ports = reserve_port(count=PORT_SPAN)
    directory = tempfile.mkdtemp(prefix="crv-demo-shard-", dir=TMP)
    try:
        demo.start_sharded(directory, ports.port)
        yield directory, ports.port
    finally:
        demo.stop(directory)
        ports.release()
        shutil.rmtree(directory, ignore_errors=True)


@pytest.mark.parametrize("node_id", demo.SHARD_NODES)
def test_a_sharded_read_on_any_node_goes_over_the_transport(sharded, node_id):
    plan = demo.shard_sql(sharded, node_id, "explain (costs off) select * from sample_sharded")
    assert plan.count("Transport: weft") == 4, plan
    assert (
        demo.shard_sql(sharded, node_id, "select count(*), sum(id) from sample_sharded").strip()
        == "1000|500500"
    )


def test_the_readme_sharded_walkthrough_runs_as_written(sharded):
    counts, plan, insert, select = walkthrough.commands("sharded")
    shown = [
        walkthrough.run(command, "/nowhere", sharded) for command in (counts, plan, insert, select)
    ]
    for proc in shown:
        assert proc.returncode == 0, proc.stderr
    assert "(3 rows)" in shown[0].stdout
    assert "Custom Scan (WeftScan)" in shown[1].stdout and "Transport: weft" in shown[1].stdout
    # The row written on node 1 is on node 3, and node 3 draws from a block of its own.
    assert re.search(r"^ ap\s+\| Asia", shown[3].stdout, re.M), shown[3].stdout
    assert re.search(r"^\s+\d+\n\(1 row\)", shown[3].stdout, re.M), shown[3].stdout


# Last: it makes the module's cluster again.
def test_a_sharded_cluster_made_in_part_is_made_again(sharded_dir):
    """A start that failed part-way left shard1 only: the next start makes
    the sharded nodes again instead of failing on the missing ones."""
    directory, port = sharded_dir
    demo.stop(directory, [f"shard{n}" for n in (2, 3)])
    for node_id in (2, 3):
        shutil.rmtree(os.path.join(directory, f"shard{node_id}"))
    demo.start_sharded(directory, port)
    assert demo.shard_sql(port, 3, "select count(*) from sample_sharded").strip() == "1000"
