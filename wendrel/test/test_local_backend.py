"""A local backend on a real server: opened with the pooler secret over the
server's UNIX socket, it runs queries whose transaction states come back
through the traffic parser, and a server backend that goes away is seen as a
dead backend."""

import re

import pytest

from crvtest.pooler import probe_server


@pytest.fixture(scope="module")
def server(pg_module_factory):
    srv = probe_server(pg_module_factory, log_min_messages="debug1")
    srv.sql("CREATE TABLE t(x int)")
    return srv


def session(srv, queries, terminate=False):
    with srv.connect() as conn:
        return conn.execute(
            "SELECT wendrel_probe.local_backend_session(%s, %s)", (queries, terminate)
        ).fetchone()[0]


def test_queries_report_their_transaction_states(server):
    mark = server.log_size()
    report = session(
        server,
        ["BEGIN", "INSERT INTO t VALUES (1)", "SELECT 1/0", "ROLLBACK", "SELECT count(*) FROM t"],
    )
    assert report[0] == "startup WD_OBJECT_OK"
    pid = int(report[1].split()[1])
    assert pid > 0
    assert report[2:] == [
        # An open block keeps its server session.
        "BEGIN -> T first=C dedicated=1 pending=0",
        "INSERT INTO t VALUES (1) -> T first=C dedicated=1 pending=0",
        "SELECT 1/0 -> E first=E dedicated=1 pending=0",
        "ROLLBACK -> I first=C dedicated=0 pending=0",
        "SELECT count(*) FROM t -> I first=T dedicated=0 pending=0",
    ]
    # The server session was the pooler's, opened as the session's user.
    server.wait_for_log(rf"\[{pid}\] .*wendrel: session opened by the pooler", start=mark)
    assert server.sql1("select count(*) from t") == 0


def test_a_terminated_server_backend_is_a_dead_backend(server):
    report = session(server, ["SELECT 1"], terminate=True)
    assert report[0] == "startup WD_OBJECT_OK"
    assert report[2] == "SELECT 1 -> I first=T dedicated=0 pending=0"
    m = re.fullmatch(r"after terminate: read (\w+), connection (\w+)", report[3])
    assert m, report
    assert m.group(1) != "WD_OBJECT_OK"
    assert m.group(2) == "WD_OBJECT_CLOSED"


def test_the_secret_stays_out_of_the_session_and_the_log(server):
    report = session(server, ["SHOW wendrel.pooler_secret"])
    # Taken out of the startup options: never a setting of the session.
    assert report[2] == "SHOW wendrel.pooler_secret -> I first=E dedicated=0 pending=0"
    log = server.log_text()
    assert not re.search(r"[0-9a-f]{64}", log)
