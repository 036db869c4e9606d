"""pytest plugin of the harness (loaded with -p crvtest.plugin).

Fixtures:
  pg_factory         a ServerFactory for one test
  pg_module_factory  a ServerFactory shared by the tests of one module
  pg                 a started plain server for one test
When a test fails, the tail of the log of every server still alive in the
process is added to its report, and with CORVANE_TEST_KEEP set their folders
are kept after the test (named in the report).
"""

import pytest

from .server import KEEP, ServerFactory, live_servers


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
