"""The SET query of the session-parameter cache, run on a real server.

Whatever a client puts in a parameter value must arrive as that value, and
nothing of it may run as SQL, also with standard_conforming_strings off.
"""

import os
import subprocess

import pytest

TOOL = os.environ["WD_VARCACHE_SET_QUERY"]


def set_query(*pairs):
    args = [x for pair in pairs for x in pair]
    out = subprocess.run([TOOL, *args], check=True, capture_output=True, text=True, timeout=30)
    return bytes.fromhex(out.stdout.strip()).decode()


@pytest.fixture(scope="module")
def server(pg_module_factory):
    return pg_module_factory.create()


VALUES = [
    "plain",
    "O'Brien",
    "it''s",
    "a;b",
    "x'; CREATE TABLE pwned(); --",
    "back\\slash",
    "\\'; CREATE TABLE pwned(); --",
    "tail\\",
    "$wd$; CREATE TABLE pwned(); --\\",
    "$$\\$wd1$",
    "semi;'quote'\\back",
    "",
]


@pytest.mark.parametrize("conforming", ["on", "off"])
@pytest.mark.parametrize("value", VALUES, ids=range(len(VALUES)))
def test_value_round_trips(server, conforming, value):
    query = set_query(("application_name", value))
    with server.connect() as conn:
        conn.execute("SET standard_conforming_strings = " + conforming)
        conn.execute("SET escape_string_warning = off")
        conn.execute(query)  # no parameters: the simple protocol, as the pooler sends it
        got = conn.execute("SELECT current_setting('application_name')").fetchone()[0]
        assert got == value
        assert conn.execute("SELECT to_regclass('pwned')").fetchone()[0] is None


def test_several_parameters_in_one_query(server):
    query = set_query(
        ("TimeZone", "America/New_York"), ("application_name", "a'b\\c"), ("DateStyle", "SQL, DMY")
    )
    assert query.startswith("SET application_name=")
    with server.connect() as conn:
        conn.execute(query)
        row = conn.execute(
            "SELECT current_setting('TimeZone'), current_setting('application_name'),"
            " current_setting('DateStyle')"
        ).fetchone()
        assert row == ("America/New_York", "a'b\\c", "SQL, DMY")
