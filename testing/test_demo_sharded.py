"""The demo's sharded cluster, set up as ./dev demo does it: a SELECT of the
sample sharded table on any node reads the other groups' partitions over the
transport and gets every row."""
import shutil
import tempfile

import pytest

import demo
from crvtest.ports import reserve_port
from crvtest.server import TMP

# The sharded nodes' server and transport ports reach 43 above the base port.
PORT_SPAN = 50


@pytest.fixture(scope="module")
def sharded():
    ports = reserve_port(count=PORT_SPAN)
    directory = tempfile.mkdtemp(prefix="crv-demo-shard-", dir=TMP)
    try:
        demo.start_sharded(directory, ports.port)
        yield ports.port
    finally:
        demo.stop(directory)
        ports.release()
        shutil.rmtree(directory, ignore_errors=True)


@pytest.mark.parametrize("node_id", demo.SHARD_NODES)
def test_a_sharded_read_on_any_node_goes_over_the_transport(sharded, node_id):
    plan = demo.shard_sql(sharded, node_id, "explain (costs off) select * from sample_sharded")
    assert plan.count("Transport: weft") == 4, plan
    assert demo.shard_sql(sharded, node_id,
                          "select count(*), sum(id) from sample_sharded").strip() == "1000|500500"
