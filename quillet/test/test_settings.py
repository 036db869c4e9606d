"""The quillet.* settings as the server shows them, and the list settings' hooks."""

import psycopg
import pytest

from crvtest.quillet_cluster import quillet_server
from crvtest import wait_until

IMAX = "2147483647"
NIS = ["NOT_IN_SAMPLE"]
BLACKLIST = (
    "quillet.sync_cluster_settings, quillet.sync_cluster_settings_blacklist, role, "
    "datestyle, extra_float_digits, quillet.sync_schema, quillet.broadcast_ddl, "
    "transaction_isolation, transaction_read_only, default_transaction_read_only, "
    "default_transaction_isolation, application_name, quillet.query_engine_mode, "
    "client_encoding"
)

# name, vartype, boot_val, min_val, max_val, context, unit, flags
SETTINGS = [
    ("rgid", "integer", "-1", "-1", "4096", "postmaster", None, []),
    ("cluster_uuid", "string", "", None, None, "postmaster", None, []),
    ("config_uuid", "string", None, None, None, "sighup", None, []),
    ("enable_limit_pushdown", "bool", "on", None, None, "user", None, []),
    ("num_parts", "integer", "24", "1", "1000", "superuser", None, []),
    ("broadcast_ddl", "bool", "off", None, None, "user", None, NIS),
    ("sync_schema", "bool", "on", None, None, "user", None, NIS),
    (
        "manual_execution",
        "bool",
        "off",
        None,
        None,
        "user",
        None,
        ["NO_RESET_ALL", "NO_SHOW_ALL", "NOT_IN_SAMPLE"],
    ),
    ("query_engine_mode", "enum", "text", None, None, "user", None, NIS),
    ("weft_use_port", "integer", "8000", "1025", "65535", "sighup", None, NIS),
    ("weft_num_workers", "integer", "2", "1", "262143", "postmaster", None, NIS),
    ("weft_unassigned_job_queue_size", "integer", "1024", "0", IMAX, "sighup", None, NIS),
    ("weft_max_message", "integer", "524288", "32768", IMAX, "postmaster", "B", NIS),
    ("weft_stream_work_mem", "integer", "16384", "64", IMAX, "user", "kB", NIS),
    ("weft_never_restart", "bool", "off", None, None, "postmaster", None, NIS),
    ("weftworm_fetch_size", "integer", "100", "1", IMAX, "sighup", None, NIS),
    ("monitor_dxact_interval", "integer", "10", "0", "2147483", "sighup", "s", []),
    ("monitor_dxact_timeout", "integer", "60", "1", "2147483", "sighup", "s", []),
    ("monitor_deadlock_interval", "integer", "2", "0", "2147483", "sighup", "s", []),
    ("monitor_trim_csnxid_map_interval", "integer", "5", "0", "2147483", "sighup", "s", []),
    ("database", "string", "postgres", None, None, "postmaster", None, NIS),
    ("pre_promote_mode", "bool", "off", None, None, "sighup", None, NIS),
    ("plan_cache_mem", "integer", "0", "0", IMAX, "sighup", "B", NIS),
    ("weft_scheduler_mode", "enum", "none", None, None, "postmaster", None, NIS),
    ("weftroad_sched_priority", "integer", "2", "1", "99", "postmaster", None, NIS),
    ("weftworm_sched_priority", "integer", "1", "1", "99", "postmaster", None, NIS),
    ("weft_set_affinity", "bool", "off", None, None, "postmaster", None, []),
    ("weft_hello_timeout", "real", "3", "0.1", "2.14748e+09", "sighup", None, []),
    ("weft_flow_control", "enum", "round_robin", None, None, "postmaster", None, NIS),
    ("context_log", "bool", "on", None, None, "user", None, NIS),
    ("weft_tracelog", "bool", "off", None, None, "user", None, NIS),
    (
        "weft_tracelog_categories",
        "string",
        "streams, routing, events",
        None,
        None,
        "user",
        None,
        NIS,
    ),
    ("sync_cluster_settings", "bool", "on", None, None, "user", None, NIS),
    ("sync_cluster_settings_blacklist", "string", BLACKLIST, None, None, "user", None, NIS),
    (
        "sync_cluster_settings_forcelist",
        "string",
        "timezone, intervalstyle",
        None,
        None,
        "user",
        None,
        NIS,
    ),
    ("gt_batch_size", "integer", "65536", "1000", IMAX, "user", None, NIS),
    ("weft_tracepoints", "bool", "off", None, None, "user", None, []),
    ("weft_track_time", "bool", "off", None, None, "sighup", None, []),
]


def test_every_setting_is_defined(qnode):
    names = {r[0] for r in qnode.sql("select name from pg_settings where name like 'quillet.%'")}
    expected = {"quillet." + s[0] for s in SETTINGS} | {
        "quillet.weft_use_ip",
        "quillet.weft_listen_ip",
    }
    # manual_execution is hidden from SHOW ALL, and so from pg_settings.
    assert names | {"quillet.manual_execution"} == expected
    assert len(expected) == 40


def test_hidden_setting(qnode):
    # Hidden from SHOW ALL and pg_settings, still there by name.
    assert qnode.sql1("show quillet.manual_execution") == "off"
    assert sorted(qnode.sql1("select pg_settings_get_flags('quillet.manual_execution')")) == [
        "NOT_IN_SAMPLE",
        "NO_RESET_ALL",
        "NO_SHOW_ALL",
    ]
    with qnode.connect() as c:
        c.execute("set quillet.manual_execution = on")
        c.execute("reset all")
        assert c.execute("show quillet.manual_execution").fetchone()[0] == "on"


VISIBLE = [s for s in SETTINGS if s[0] != "manual_execution"]


@pytest.mark.parametrize("row", VISIBLE, ids=[s[0] for s in VISIBLE])
def test_setting_as_shown(qnode, row):
    name, vartype, boot, lo, hi, context, unit, flags = row
    got = qnode.sql(
        "select vartype, boot_val, min_val, max_val, context, unit,"
        " pg_settings_get_flags(name)"
        " from pg_show_all_settings() where name = %s",
        ("quillet." + name,),
    )
    assert got, name
    vt, bv, mn, mx, ctx, un, fl = got[0]
    assert (vt, bv, mn, mx, ctx, un) == (vartype, boot, lo, hi, context, unit)
    assert sorted(f for f in fl if f != "EXPLAIN") == sorted(flags)


def test_enum_values(qnode):
    rows = dict(
        qnode.sql(
            "select name, enumvals from pg_show_all_settings()"
            " where vartype = 'enum' and name like 'quillet.%'"
        )
    )
    assert rows == {
        "quillet.query_engine_mode": ["none", "text"],
        "quillet.weft_scheduler_mode": ["none", "fifo"],
        "quillet.weft_flow_control": [
            "none",
            "round_robin",
            "shortest_job_first",
            "every_shortest_job_first",
        ],
    }


def test_descriptions(qnode):
    rows = dict(
        (r[0], (r[1], r[2]))
        for r in qnode.sql(
            "select name, short_desc, extra_desc from pg_show_all_settings()"
            " where name in ('quillet.query_engine_mode', 'quillet.weft_tracelog_categories',"
            " 'quillet.rgid')"
        )
    )
    assert rows["quillet.query_engine_mode"] == ("Mode of query  planning/execution", None)
    assert rows["quillet.weft_tracelog_categories"] == (
        "List of weft tracelog categories. Valid are: all|any, streams, routing, events, "
        "shmem, inforeq, tuplebuf, io",
        "",
    )
    assert rows["quillet.rgid"] == ("My replication group id", None)


@pytest.mark.parametrize("value, ok", [("0.1", True), ("0.05", False)])
def test_hello_timeout_lower_bound(qnode, value, ok):
    with qnode.connect() as c:
        if ok:
            c.execute(f"alter system set quillet.weft_hello_timeout = {value}")
        else:
            with pytest.raises(psycopg.errors.InvalidParameterValue):
                c.execute(f"alter system set quillet.weft_hello_timeout = {value}")
        c.execute("alter system reset quillet.weft_hello_timeout")


# -- trace categories ----------------------------------------------------------


@pytest.mark.parametrize(
    "value, mask",
    [
        ("Streams, IO", 0x41),
        ("query", 0x80),
        ("all, nosuchword", 0xFFFF),
        ("ANY", 0xFFFF),
        ("", 0),
        ("streams, routing, events", 0x07),
        ("shmem, inforeq, tuplebuf", 0x38),
    ],
)
def test_tracelog_category_masks(qnode, value, mask):
    assert qnode.sql1("select quillet_probe.tracelog_mask(%s)", (value,)) == mask
    with qnode.connect() as c:
        c.execute("select set_config('quillet.weft_tracelog_categories', %s, false)", (value,))


@pytest.mark.parametrize(
    "value, detail",
    [
        ("nosuchword", 'Unrecognized category: "nosuchword".'),
        ("streams, bogus", 'Unrecognized category: "bogus".'),
        ('streams, "unterminated', "List syntax is invalid."),
    ],
)
def test_tracelog_categories_refused(qnode, value, detail):
    with qnode.connect() as c:
        with pytest.raises(psycopg.errors.InvalidParameterValue) as err:
            c.execute("select set_config('quillet.weft_tracelog_categories', %s, false)", (value,))
        assert err.value.diag.message_detail == detail
        assert (
            c.execute("show quillet.weft_tracelog_categories").fetchone()[0]
            == "streams, routing, events"
        )


# -- sync lists ------------------------------------------------------------------


def test_forcelist_accumulates_canonical_names(qnode):
    with qnode.connect() as c:
        show = lambda: c.execute("show quillet.sync_cluster_settings_forcelist").fetchone()[0]
        assert show() == " TimeZone, IntervalStyle,"
        c.execute("set quillet.sync_cluster_settings_forcelist = datestyle")
        assert show() == " TimeZone, IntervalStyle, DateStyle,"
        c.execute("set quillet.sync_cluster_settings_forcelist = 'DATESTYLE; work_mem'")
        assert show() == " TimeZone, IntervalStyle, DateStyle, work_mem,"
        c.execute("reset quillet.sync_cluster_settings_forcelist")
        assert show() == " TimeZone, IntervalStyle,"


def test_blacklist_default_and_unknown_names(qnode):
    with qnode.connect() as c:
        value = c.execute("show quillet.sync_cluster_settings_blacklist").fetchone()[0]
        assert value.startswith(
            " quillet.sync_cluster_settings,"
            " quillet.sync_cluster_settings_blacklist, role, DateStyle,"
        )
        assert value.endswith(" quillet.query_engine_mode, client_encoding,")
        with pytest.raises(psycopg.errors.UndefinedObject) as err:
            c.execute("set quillet.sync_cluster_settings_blacklist = 'work_mem, no_such_guc'")
        assert err.value.diag.message_primary == 'GUC option "no_such_guc" does not exist'
        assert c.execute("show quillet.sync_cluster_settings_blacklist").fetchone()[0] == value


def test_sync_list_hash_has_one_key_per_setting(qnode):
    with qnode.connect() as c:
        # 14 names, the blacklist itself among them.
        assert c.execute("select quillet_probe.sync_list_keys('blacklist')").fetchone()[0] == 14
        c.execute("begin")
        c.execute("set quillet.sync_cluster_settings_forcelist = 'work_mem'")
        c.execute("commit")
        # The hash built inside the transaction outlives it: the next
        # assignment destroys it, then builds the next one.
        c.execute("set quillet.sync_cluster_settings_forcelist = 'datestyle'")
        assert (
            c.execute("show quillet.sync_cluster_settings_forcelist").fetchone()[0]
            == " TimeZone, IntervalStyle, work_mem, DateStyle,"
        )
        assert c.execute("select quillet_probe.sync_list_keys('forcelist')").fetchone()[0] == 4


def test_sync_lists_take_superuser_only_settings(pg_factory):
    # The lists only need a setting's name: one that ordinary roles may not
    # read is still a valid entry, in the configuration file (read by the
    # postmaster, which has no catalog access) and in a non-superuser's SET.
    server = quillet_server(
        pg_factory, conf={"quillet.sync_cluster_settings_blacklist": "data_directory"}
    )
    assert server.sql1("show quillet.sync_cluster_settings_blacklist").endswith(
        " client_encoding, data_directory,"
    )
    server.sql("create role plain login")
    with server.connect(user="plain") as c:
        c.execute("set quillet.sync_cluster_settings_forcelist = 'config_file'")
        assert (
            c.execute("show quillet.sync_cluster_settings_forcelist").fetchone()[0]
            == " TimeZone, IntervalStyle, config_file,"
        )


def test_regression_list_names_a_removed_placeholder(qnode):
    # A placeholder named in a list disappears when the library that owns
    # its prefix loads; later changes of the list must not end the session.
    with qnode.connect() as c:
        c.execute("set auto_explain.not_a_setting = 'x'")
        c.execute("set quillet.sync_cluster_settings_forcelist = 'auto_explain.not_a_setting'")
        c.execute("load 'auto_explain'")
        c.execute("set quillet.sync_cluster_settings_forcelist = 'work_mem'")
        c.execute("begin")
        c.execute("set local quillet.sync_cluster_settings_forcelist = 'datestyle'")
        c.execute("rollback")
        assert (
            c.execute("show quillet.sync_cluster_settings_forcelist").fetchone()[0]
            == " TimeZone, IntervalStyle, auto_explain.not_a_setting, work_mem,"
        )
        # Only the settings that exist have keys.
        assert c.execute("select quillet_probe.sync_list_keys('forcelist')").fetchone()[0] == 3


def test_regression_reload_rebuilds_lists_from_the_file(qnode):
    show = "show quillet.sync_cluster_settings_forcelist"

    def reload_and_wait(expected):
        qnode.reload()
        wait_until(lambda: qnode.sql1(show) == expected, timeout=60, what=expected)

    try:
        qnode.set_conf(quillet__sync_cluster_settings_forcelist="work_mem")
        reload_and_wait(" TimeZone, IntervalStyle, work_mem,")
        with qnode.connect() as c:
            c.execute("set quillet.sync_cluster_settings_forcelist = 'search_path'")
            # A name taken out of the file is gone after the reload.
            qnode.set_conf(quillet__sync_cluster_settings_forcelist="datestyle")
            reload_and_wait(" TimeZone, IntervalStyle, DateStyle,")
            # The session keeps what it set; RESET brings the file's value.
            assert (
                c.execute(show).fetchone()[0] == " TimeZone, IntervalStyle, work_mem, search_path,"
            )
            c.execute("reset quillet.sync_cluster_settings_forcelist")
            assert c.execute(show).fetchone()[0] == " TimeZone, IntervalStyle, DateStyle,"
    finally:
        qnode.conf.pop("quillet.sync_cluster_settings_forcelist", None)
        qnode.write_conf()
        reload_and_wait(" TimeZone, IntervalStyle,")
