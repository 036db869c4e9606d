"""Transaction callbacks: what they show in a running server."""

import pytest


def notices_of(server, statements):
    seen = []
    with server.connect() as c:
        c.add_notice_handler(lambda d: seen.append(d.message_primary))
        c.execute("set client_min_messages = debug1")
        for s in statements:
            try:
                c.execute(s)
            except Exception:
                pass
    return seen


@pytest.mark.parametrize(
    "statements, expected",
    [
        (
            ["begin", "select 1", "commit"],
            ["Trace XactEvent = XACT_EVENT_PRE_COMMIT", "Trace XactEvent = XACT_EVENT_COMMIT"],
        ),
        (["begin", "select 1", "rollback"], ["Trace XactEvent = XACT_EVENT_ABORT"]),
        (
            ["begin", "savepoint a", "release a", "commit"],
            [
                "trace SubXactEvent = SUBXACT_EVENT_START_SUB",
                "trace SubXactEvent = SUBXACT_EVENT_PRE_COMMIT_SUB",
                "trace SubXactEvent = SUBXACT_EVENT_COMMIT_SUB",
            ],
        ),
        (
            ["begin", "savepoint a", "rollback to a", "commit"],
            ["trace SubXactEvent = SUBXACT_EVENT_ABORT_SUB"],
        ),
    ],
)
def test_events_are_traced_at_debug1(qnode, statements, expected):
    seen = [m for m in notices_of(qnode, statements) if "Event = " in m]
    it = iter(seen)
    assert all(any(e == m for m in it) for e in expected), seen


def test_sub_abort_writes_a_streams_trace_line(qnode):
    start = qnode.log_size()
    with qnode.connect() as c:
        c.execute("set quillet.weft_tracelog = on")
        c.execute("set quillet.weft_tracelog_categories = 'query'")
        c.execute("begin")
        c.execute("savepoint a")
        c.execute("rollback to a")
        c.execute("set quillet.weft_tracelog_categories = 'Streams'")
        c.execute("savepoint b")
        c.execute("rollback to b")
        c.execute("commit")
    qnode.wait_for_log(
        r"\[BK:\d+ streams\] fdw_scripted RESET, in_utility_script RESET " r"\(on sub abort\)",
        start=start,
    )
    # Only the second rollback was traced: the first had the category off.
    assert qnode.log_text()[start:].count("(on sub abort)") == 1
