"""The extension's settings: checked values and the reserved prefix."""
import psycopg
import pytest


@pytest.mark.parametrize("value, detail", [
    ("csvlog, bogus", 'Unrecognized key word: "bogus".'),
    ('csvlog,"syslog', "List syntax is invalid."),
])
def test_log_destination_refuses_bad_lists(audit, value, detail):
    with pytest.raises(psycopg.errors.InvalidParameterValue) as e:
        audit.sql(f"alter system set pg_crvaudit.log_destination = '{value}'")
    assert e.value.diag.message_detail == detail


@pytest.mark.parametrize("value", ["csvlog", "SYSLOG, csvlog", ""])
def test_log_destination_accepts_known_words(audit, value):
    audit.sql(f"alter system set pg_crvaudit.log_destination = '{value}'")
    audit.sql("alter system reset pg_crvaudit.log_destination")


def test_prefix_is_reserved(audit):
    with pytest.raises(psycopg.errors.InvalidName):
        audit.sql("set pg_crvaudit.no_such_setting = 1")


def test_defaults_and_canonical_directory(pg_factory):
    server = pg_factory.create(preload=["pg_crvaudit"],
                               conf={"pg_crvaudit.log_directory": "audit//logs/"})
    assert server.sql1("show pg_crvaudit.log_directory") == "audit/logs"
    assert server.sql1("show pg_crvaudit.log_destination") == "csvlog"
    assert server.sql1("show pg_crvaudit.max_rules_count") == "500"
    assert server.sql1("show pg_crvaudit.log_rotation_age") == "1d"
