"""pytest plugin of the harness (loaded with -p crvtest.plugin).

Fixtures:
  pg_factory         a ServerFactory for one test
  pg_module_factory  a ServerFactory shared by the tests of one module
  pg                 a started plain server for one test
With --crv-shard=K/N only every N-th collected test from the K-th on is kept
(the long cases of a file tend to stand together: dealt out in turn, each
entry gets its share of them); ctest runs a long file as N such entries side
by side, each with its own servers.
When a test fails, the tail of the log of every server still alive in the
process is added to its report, and with CORVANE_TEST_KEEP set their folders
are kept after the test (named in the report).
"""

import pytest

from .server import KEEP, ServerFactory, live_servers


def pytest_addoption(parser):
    parser.addoption("--crv-shard", default=None, help="K/N: run every N-th test from the K-th on")


def pytest_collection_modifyitems(config, items):
    choice = config.getoption("--crv-shard")
    if not choice:
        return
    shard, shards = (int(n) for n in choice.split("/"))
    if not 1 <= shard <= shards or shards > len(items):
        raise pytest.UsageError(f"--crv-shard={choice} for {len(items)} tests")
    mine = [i % shards == shard - 1 for i in range(len(items))]
    config.hook.pytest_deselected(items=[item for item, m in zip(items, mine) if not m])
    items[:] = [item for item, m in zip(items, mine) if m]


@pytest.fixture
def pg_factory():
    with ServerFactory() as factory:
        yield factory


@pytest.fixture(scope="module")
def pg_module_factory():
    with ServerFactory() as factory:
        yield factory


@pytest.fixture
def pg(pg_factory):
    return pg_factory.create()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        for server in live_servers():
            server.keep = True
            report.sections.append(
                (f"server log: {server.name} ({server.base})", server.log_tail())
            )
        if KEEP:
            kept = ", ".join(s.base for s in live_servers())
            report.sections.append(("kept server folders", kept or "none"))
