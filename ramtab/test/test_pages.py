"""Pages of the shared pool through SQL: statistics and the allocation
exercise of the free-page map."""

import psycopg
import pytest

# 128 blocks of 8 kB hold 1024 pages; the descriptor tree's root and meta
# pages are in use from the start.
FRESH = [(2, 1022, 1024)]


def test_page_stats_after_start(ramtab_db):
    assert (
        ramtab_db.sql("select used_pages, free_pages, total_pages " "from ramtab_page_stats()")
        == FRESH
    )


def test_page_stats_needs_a_row_type(ramtab_db):
    ramtab_db.sql(
        "create function page_stats_as_text() returns text "
        "as '$libdir/ramtab', 'ramtab_page_stats' language c"
    )
    with pytest.raises(psycopg.errors.InternalError, match="return type must be a row type"):
        ramtab_db.sql("select page_stats_as_text()")


@pytest.mark.parametrize("n", [1, 7, 100, 5000])
def test_fsm_exercise_gives_every_page_back(ramtab_db, n):
    # 5000 slots are more than the pool: allocations fail once it is full
    # and the slot stays empty.
    ramtab_db.sql("select ramtab_fsm_test(%s)", (n,))
    assert ramtab_db.sql("select * from ramtab_page_stats()") == FRESH


@pytest.mark.parametrize(
    "n, error, message",
    [
        (0, psycopg.errors.InternalError, "argument should not be 0"),
        (-3, psycopg.errors.InvalidParameterValue, "argument should not be negative"),
    ],
)
def test_fsm_exercise_argument_errors(ramtab_db, n, error, message):
    with pytest.raises(error, match=message):
        ramtab_db.sql("select ramtab_fsm_test(%s)", (n,))


def test_fsm_exercise_in_parallel_and_interrupted_loses_no_page(ramtab_db):
    conns = [ramtab_db.connect() for _ in range(4)]
    try:
        for c in conns:
            c.execute("set statement_timeout = '5ms'")
        # Some runs are cancelled by the timeout half-way, others finish:
        # either way the pages they held come back.
        for _ in range(3):
            for c in conns:
                c.pgconn.send_query(b"select ramtab_fsm_test(3000)")
            for c in conns:
                while c.pgconn.get_result() is not None:
                    pass
    finally:
        for c in conns:
            c.close()
    assert ramtab_db.sql("select * from ramtab_page_stats()") == FRESH


def test_fsm_exercise_is_for_superusers(ramtab_db):
    ramtab_db.sql("create role page_user login")
    with ramtab_db.connect(user="page_user") as c:
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            c.execute("select ramtab_fsm_test(10)")
        # Reading the statistics is open to everyone.
        assert c.execute("select total_pages from ramtab_page_stats()").fetchone()[0] == 1024
