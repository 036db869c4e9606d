"""pytest plugin of the harness (loaded with -p crvtest.plugin).

Fixtures:
  pg_factory         a ServerFactory for one test
  pg_module_factory  a ServerFactory shared by the tests of one module
  pg                 a started plain server for one test
With --crv-shard=K/N only the K-th of N runs of the collected tests is kept
(each run a stretch of the tests in their order, so that a module's fixtures
serve a stretch whole); ctest runs a long file as N such entries side by side.
When a test fails, the tail of the log of every server still alive in the
process is added to its report, and with CORVANE_TEST_KEEP set their folders
are kept after the test (named in the report).
"""

import pytest

from .server import KEEP, ServerFactory, live_servers


def pytest_addoption(parser):
    parser.addoption(
        "--crv-shard", default=None, help="K/N: run the K-th of N stretches of the tests"
    )


def shard_bounds(count, shard, shards):
    """The stretch [start, end) of `count` tests that shard `shard` of
    `shards` runs: the stretches cover every test once, their sizes differ
    by one at most."""
    if not 1 <= shard <= shards or shards > count:
        raise pytest.UsageError(f"--crv-shard={shard}/{shards} for {count} tests")
    return (count * (shard - 1)) // shards, (count * shard) // shards


def pytest_collection_modifyitems(config, items):
    spec = config.getoption("--crv-shard")
    if not spec:
        return
    shard, shards = (int(n) for n in spec.split("/"))
    start, end = shard_bounds(len(items), shard, shards)
    config.hook.pytest_deselected(items=items[:start] + items[end:])
    items[:] = items[start:end]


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
