"""crv_usage: the crv_usage.max limit on tracked (user, object) pairs."""

import pytest

from usagetest import counts, usage_server

LIMIT = 100


@pytest.fixture(scope="module")
def db(pg_module_factory):
    server = usage_server(pg_module_factory, **{"crv_usage.max": LIMIT})
    server.sql(
        f"do $$ begin for i in 1..{LIMIT + 1} loop "
        "execute format('create table lim%s(i int)', i); end loop; end $$"
    )
    return server


def test_pairs_past_the_limit_warn_and_are_not_counted(db):
    notices = []
    with db.connect() as c:
        c.add_notice_handler(lambda d: notices.append((d.severity, d.sqlstate, d.message_primary)))
        c.execute("select crv_usage_reset(true)")
        for i in range(1, LIMIT + 1):
            c.execute(f"select * from lim{i}")
        assert notices == []
        c.execute(f"select * from lim{LIMIT + 1}")
        c.execute(f"select * from lim{LIMIT + 1}")
        # Pairs that exist keep counting.
        c.execute("select * from lim1")
        assert notices == [("WARNING", "F0000", "max number of crv_usage records exceeded")] * 2

    # Reading the counters would itself need an entry for the function called.
    assert counts(db, "postgres", "lim1")[0] == 2
    assert counts(db, "postgres", f"lim{LIMIT}")[0] == 1
    assert counts(db, "postgres", f"lim{LIMIT + 1}") is None

    # Room again after a removal.
    db.sql("select crv_usage_reset(true)")
    db.sql(f"select * from lim{LIMIT + 1}")
    assert counts(db, "postgres", f"lim{LIMIT + 1}")[0] == 1
