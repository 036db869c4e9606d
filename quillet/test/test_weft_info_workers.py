"""The router's information answers between two real nodes with executor
workers: on the serving node the job a worker runs and the job waiting for a
free worker (with the query it waits to run), on the asking node the routes
of its sessions' running queries and the link they use."""

import time

import pytest

from crvtest.quillet_cluster import free_weft_port, quillet_server
from crvtest.threads import in_thread

UUID = "3d4e5f6a-7b8c-4d9e-8f0a-2b3c4d5e6f7a"


@pytest.fixture(scope="module")
def pair(pg_module_factory):
    ports = [free_weft_port() for _ in range(2)]
    nodes = [
        quillet_server(
            pg_module_factory,
            conf={
                "quillet.rgid": i + 1,
                "quillet.weft_use_port": ports[i],
                "quillet.cluster_uuid": UUID,
                "quillet.weft_hello_timeout": 5,
                "quillet.weft_num_workers": 1,
                "quillet.weft_unassigned_job_queue_size": 4,
            },
        )
        for i in range(2)
    ]
    for i, node in enumerate(nodes):
        j = 1 - i
        node.psql(
            "-1",
            input="\n".join(
                [
                    "create extension quillet cascade;",
                    "create extension quillet_probe;",
                    f"insert into quillet.repgroups values ({i + 1}, null);",
                    f"create server quillet_rg_{j + 1} foreign data wrapper postgres_fdw options"
                    f" (host '127.0.0.1', port '{nodes[j].port}', dbname 'postgres',"
                    f" weft_port '{ports[j]}');",
                    f"create user mapping for postgres server quillet_rg_{j + 1}"
                    " options (user 'postgres');",
                    f"insert into quillet.repgroups select {j + 1}, oid from pg_foreign_server"
                    f" where srvname = 'quillet_rg_{j + 1}';",
                ]
            ),
        )
    for node in nodes:
        node.sql("select pg_reload_conf()")
        node.wport = ports[nodes.index(node)]
    deadline = time.monotonic() + 90
    while True:
        try:
            if remote(nodes[0], "select 'up'") == [("up",)]:
                break
        except Exception:  # noqa: BLE001 - the routers are still linking up
            assert time.monotonic() < deadline
            time.sleep(0.3)
    return nodes


def remote(node, query):
    with node.connect() as conn:
        return conn.execute(
            "select * from quillet_probe.weft_remote_query(2, %s) as t(v text)", (query,)
        ).fetchall()


def rows_when(node, query, predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        rows = node.sql(query)
        if predicate(rows) or time.monotonic() > deadline:
            return rows
        time.sleep(0.05)


def test_running_and_waiting_jobs_seen_from_both_nodes(pair):
    a, b = pair
    busy = in_thread(lambda: remote(a, "select pg_sleep(3)::text"))
    link = rows_when(
        b,
        f"select link from quillet.weft_connects() where reg_port = {a.wport}"
        " and state = 'connected'",
        bool,
    )[0][0]
    rows_when(
        b, "select 1 from quillet.weft_backends() where is_worker and route_hashes <> '{}'", bool
    )
    waiting = in_thread(lambda: remote(a, "select 'waited'"))
    jobs = rows_when(
        b,
        "select host(origin_ip), origin_port, cn_index, pending_messages,"
        " pending_bytes > 0, description from quillet.weft_pending_jobs()",
        bool,
    )
    assert jobs == [("127.0.0.1", a.wport, link, 1, True, "select 'waited'")]
    # The serving node: the running job on the worker's channel, the waiting
    # one on no process yet; both on the link from the asking node.
    routes = b.sql(
        "select r.backend_id >= 0, r.cn_index, r.cn_refs, r.pending_messages,"
        " b.is_worker from quillet.weft_routes() r"
        " left join quillet.weft_backends() b on b.channel = r.backend_id"
        " order by 1 desc"
    )
    assert [tuple(r) for r in routes] == [
        (True, link, [link], 0, True),
        (False, link, [link], 1, None),
    ]
    # The asking node: each waiting session's route, on its own channel, to
    # the link to the serving node.
    mine = a.sql(
        "select r.cn_index, c.reg_port, c.state, bk.pid is not null"
        " from quillet.weft_routing() r"
        " join quillet.weft_connects() c on c.link = any(r.cn_refs)"
        " left join quillet.weft_backends() bk on bk.channel = r.backend_id"
    )
    assert sorted(tuple(r) for r in mine) == [(-1, b.wport, "connected", True)] * 2
    for t, box in (busy, waiting):
        t.join(30)
    assert busy[1].get("result") == [("",)] and waiting[1].get("result") == [("waited",)]
    assert rows_when(b, "select 1 from quillet.weft_pending_jobs()", lambda r: not r) == []


def test_a_malformed_waiting_request_is_listed_not_fatal(pair):
    # A request without a body (no transaction state, no query text) waits
    # for the busy worker: listing the waiting jobs describes it, and still
    # lists the well-formed one behind it.
    a, b = pair
    busy = in_thread(lambda: remote(a, "select pg_sleep(3)::text"))
    rows_when(
        b, "select 1 from quillet.weft_backends() where is_worker and route_hashes <> '{}'", bool
    )
    with a.connect() as conn:
        conn.execute("select quillet_probe.weft_send(%s, 64, 0)", (b.wport,))
        waiting = in_thread(lambda: remote(a, "select 'behind'"))
        jobs = rows_when(
            b, "select description from quillet.weft_pending_jobs()", lambda r: len(r) == 2
        )
        assert [r[0] for r in jobs] == ["MT_SPI (malformed)", "select 'behind'"]
    for t, box in (busy, waiting):
        t.join(30)
    assert waiting[1].get("result") == [("behind",)]
