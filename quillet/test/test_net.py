"""Host-name resolution to IPv4 addresses."""

import socket

import psycopg
import pytest


@pytest.mark.parametrize(
    "name, address",
    [
        ("127.0.0.1", bytes([127, 0, 0, 1])),
        ("localhost", bytes([127, 0, 0, 1])),
        ("10.1.2.3", bytes([10, 1, 2, 3])),
    ],
)
def test_resolves_to_ipv4(qnode, name, address):
    assert qnode.sql1("select quillet_probe.resolve_hostname(%s)", (name,)) == address


def test_own_host_name(qnode):
    assert qnode.sql1("select quillet_probe.my_server_name()") == socket.gethostname()


def test_second_lookup_is_a_cache_hit(qnode):
    start = qnode.log_size()
    with qnode.connect() as c:
        c.execute("set quillet.weft_tracelog = on")
        c.execute("set quillet.weft_tracelog_categories = 'streams'")
        c.execute("select quillet_probe.resolve_hostname('127.0.0.2')")
        c.execute("select quillet_probe.resolve_hostname('127.0.0.2')")
    qnode.wait_for_log(r"\[BK:\d+ streams\] dns cache hit: 127\.0\.0\.2 -> 33554559 ", start=start)
    assert qnode.log_text()[start:].count("dns cache hit: 127.0.0.2") == 1


@pytest.mark.parametrize("name", ["no-such-host.invalid", "::1"])
def test_unresolvable_names(qnode, name):
    with qnode.connect() as c:
        # A failure is not cached: the second try fails the same way.
        for _ in range(2):
            with pytest.raises(
                psycopg.errors.InternalError, match=f"cannot resolve network address {name}: "
            ):
                c.execute("select quillet_probe.resolve_hostname(%s)", (name,))


def test_null_name(qnode):
    with pytest.raises(psycopg.errors.InternalError, match='Failed "hostname": invalid argument'):
        qnode.sql("select quillet_probe.resolve_hostname(null)")
