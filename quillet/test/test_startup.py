"""Library start-up: preloading only, shared memory, start-up overrides."""

import psycopg
import pytest

from crvtest.quillet_cluster import QUILLET_CONF, quillet_server


def test_load_outside_preloading_is_refused(pg):
    with pytest.raises(psycopg.errors.ObjectNotInPrerequisiteState) as err:
        pg.sql("load 'quillet'")
    diag = err.value.diag
    assert diag.message_primary == "quillet module can be loaded only on startup"
    assert diag.message_hint == 'Add "quillet" into the "shared_preload_libraries" list.'


def test_shared_blocks_are_allocated(qnode):
    names = {r[0] for r in qnode.sql("select name from pg_shmem_allocations")}
    assert {"quillet_state", "QuilletDeadlockBackendsHash"} <= names


def test_ddl_settings_are_overridden_at_start(qnode):
    rows = qnode.sql(
        "select name, setting, source from pg_settings"
        " where name in ('quillet.broadcast_ddl', 'quillet.sync_schema')"
        " order by name"
    )
    assert rows == [
        ("quillet.broadcast_ddl", "off", "override"),
        ("quillet.sync_schema", "on", "override"),
    ]
    # A session may still change them.
    with qnode.connect() as c:
        c.execute("set quillet.broadcast_ddl = on")
        assert c.execute("show quillet.broadcast_ddl").fetchone()[0] == "on"


def test_setting_prefix_is_not_reserved(qnode):
    with qnode.connect() as c:
        c.execute("set quillet.no_such_setting = 'x'")
        assert c.execute("show quillet.no_such_setting").fetchone()[0] == "x"


@pytest.mark.parametrize("setting", ["quillet.weft_use_ip", "quillet.weft_listen_ip"])
def test_unresolvable_weft_address_stops_the_start(pg_factory, setting):
    """Both default to the host name: the refusal names the one to set."""
    server = quillet_server(pg_factory, conf={setting: "no-such-host.invalid"}, start=False)
    with pytest.raises(Exception):
        server.start(timeout=30)
    log = server.log_text()
    assert "cannot resolve network address no-such-host.invalid" in log
    assert f'HINT:  Set "{setting}" to an address of this machine that resolves.' in log
    assert "while initializing weft transport" in log


def test_weft_addresses_default_to_the_host_name(qnode):
    import socket

    rows = dict(
        qnode.sql(
            "select name, boot_val from pg_settings"
            " where name in ('quillet.weft_use_ip', 'quillet.weft_listen_ip')"
        )
    )
    assert rows == {
        "quillet.weft_use_ip": socket.gethostname(),
        "quillet.weft_listen_ip": socket.gethostname(),
    }
    assert qnode.sql1("show quillet.weft_use_ip") == QUILLET_CONF["quillet.weft_use_ip"]
