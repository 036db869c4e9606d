"""The pooler's server-side authentication steps on a real server: its HBA
matching agrees with the server's own decision for the same rules, and the
role, secret and password checks read what the server keeps."""

import hashlib
import os

import psycopg
import pytest

RULES = """
host    all         postgres      127.0.0.1/32    trust
host    db1         scram_user    127.0.0.1/32    scram-sha-256
host    sameuser    all           127.0.0.1/32    md5
host    all         +grp          127.0.0.1/32    password
host    all         "Quoted"      127.0.0.1/32    reject
host    "/^re.*db$" all           10.0.0.0/8      reject
host    all         /^x           10.0.0.0/8      trust
host    all         all           192.168.1.0/24  ident
hostssl all         all           0.0.0.0/0       trust
host    all         loopy         samehost        trust
host    all         named         example.invalid trust
host    db1         all           ::1/128         scram-sha-256
local   all         all                           peer
"""

# user, database, address, the method the pooler must find
CASES = [
    ("scram_user", "db1", "127.0.0.1", "WD_AUTH_METHOD_SCRAM_SHA256_PASSWORD"),
    ("md5_user", "md5_user", "127.0.0.1", "WD_AUTH_METHOD_MD5_PASSWORD"),
    ("member", "db1", "127.0.0.1", "WD_AUTH_METHOD_CLEAR_PASSWORD"),
    ("Quoted", "db1", "127.0.0.1", "WD_AUTH_METHOD_REJECT"),
    ("quoted", "db1", "127.0.0.1", "WD_AUTH_METHOD_IMPLICIT_REJECT"),
    ("scram_user", "postgres", "127.0.0.1", "WD_AUTH_METHOD_IMPLICIT_REJECT"),
    ("loopy", "db1", "127.0.0.1", "WD_AUTH_METHOD_TRUST"),
    ("anyone", "readydb", "10.1.2.3", "WD_AUTH_METHOD_REJECT"),
    ("xavier", "db1", "10.1.2.3", "WD_AUTH_METHOD_TRUST"),
    ("anyone", "db1", "10.1.2.3", "WD_AUTH_METHOD_IMPLICIT_REJECT"),
    ("anyone", "db1", "192.168.1.77", "WD_AUTH_METHOD_IDENT"),
    ("anyone", "db1", "192.168.2.77", "WD_AUTH_METHOD_IMPLICIT_REJECT"),
    ("anyone", "db1", "::1", "WD_AUTH_METHOD_SCRAM_SHA256_PASSWORD"),
    ("anyone", "db1", "local", "WD_AUTH_METHOD_PEER"),
    # A rule naming a host cannot be checked by the pooler: the client is refused.
    ("named", "db1", "127.0.0.1", "UNCHECKABLE"),
]


@pytest.fixture(scope="module")
def server(pg_module_factory):
    srv = pg_module_factory.create()
    with srv.connect() as conn:
        conn.execute("CREATE EXTENSION wendrel_probe")
        conn.execute("CREATE DATABASE db1")
        conn.execute("CREATE DATABASE md5_user")
        conn.execute("CREATE ROLE grp")
        conn.execute("CREATE ROLE scram_user LOGIN PASSWORD 'pencil'")
        conn.execute("CREATE ROLE member LOGIN PASSWORD 'pw' IN ROLE grp")
        conn.execute("CREATE ROLE loopy LOGIN")
        conn.execute("CREATE ROLE named LOGIN")
        conn.execute('CREATE ROLE "Quoted" LOGIN')
        conn.execute("CREATE ROLE quoted LOGIN")
        conn.execute("CREATE ROLE nopass LOGIN")
        conn.execute("SET password_encryption = 'md5'")
        conn.execute("CREATE ROLE md5_user LOGIN PASSWORD 'hunter2'")
    with open(os.path.join(srv.datadir, "pg_hba.conf"), "w") as f:
        f.write(RULES)
    srv.reload()
    return srv


def pooler_method(srv, user, database, address):
    with srv.connect() as conn:
        return conn.execute(
            "SELECT wendrel_probe.hba_method(%s, %s, %s)", (user, database, address)
        ).fetchone()[0]


def server_decision(srv, user, database):
    """What the server itself does with a TCP client from 127.0.0.1 without a password."""
    try:
        psycopg.connect(
            host="127.0.0.1",
            port=srv.port,
            dbname=database,
            user=user,
            password="",
            connect_timeout=30,
            sslmode="disable",
        ).close()
        return "trust"
    except psycopg.OperationalError as e:
        text = str(e)
    if "no pg_hba.conf entry" in text:
        return "implicit reject"
    if "rejects connection" in text:
        return "reject"
    if "password" in text:
        return "password"
    return text


EQUIVALENT = {
    "WD_AUTH_METHOD_TRUST": "trust",
    "WD_AUTH_METHOD_REJECT": "reject",
    "WD_AUTH_METHOD_IMPLICIT_REJECT": "implicit reject",
    "WD_AUTH_METHOD_CLEAR_PASSWORD": "password",
    "WD_AUTH_METHOD_MD5_PASSWORD": "password",
    "WD_AUTH_METHOD_SCRAM_SHA256_PASSWORD": "password",
}


@pytest.mark.parametrize(
    "user,database,address,expected", CASES, ids=[f"{c[0]}-{c[1]}-{c[2]}" for c in CASES]
)
def test_hba_rule_the_pooler_finds(server, user, database, address, expected):
    assert pooler_method(server, user, database, address) == expected
    if address == "127.0.0.1" and expected in EQUIVALENT:
        assert server_decision(server, user, database) == EQUIVALENT[expected]


def step(srv, name, user, database="db1", password="", salt=""):
    # The steps open their own transaction command: run them inside a block.
    with srv.connect(autocommit=False) as conn:
        return conn.execute(
            "SELECT wendrel_probe.auth_step(%s, %s, %s, %s, %s)",
            (name, user, database, password, salt),
        ).fetchone()[0]


def test_method_lookup_reports_role_and_database(server):
    assert (
        step(server, "method", "scram_user")
        == "done=1 method=WD_AUTH_METHOD_SCRAM_SHA256_PASSWORD role=1 database=1"
    )
    assert (
        step(server, "method", "nobody", "nodb")
        == "done=1 method=WD_AUTH_METHOD_IMPLICIT_REJECT role=0 database=0"
    )


@pytest.mark.parametrize(
    "user,expected",
    [
        ("scram_user", "done=1 type=2 secret=1"),
        ("md5_user", "done=1 type=1 secret=1"),
        # Without a secret the type follows password_encryption (scram-sha-256 here).
        ("nopass", "done=1 type=2 secret=0"),
        ("nobody", "done=1 type=2 secret=0"),
    ],
)
def test_stored_secrets(server, user, expected):
    assert step(server, "secret", user) == expected


@pytest.mark.parametrize(
    "user,password,verdict,detail",
    [
        ("scram_user", "pencil", 1, ""),
        ("scram_user", "wrong", 0, 'Password does not match for user "scram_user".'),
        ("md5_user", "hunter2", 1, ""),
        ("nopass", "", 0, 'User "nopass" has no password assigned.'),
        ("nobody", "pencil", 0, 'Role "nobody" does not exist.'),
    ],
)
def test_clear_password_checks(server, user, password, verdict, detail):
    assert step(server, "clear", user, password=password) == f"verdict={verdict} detail={detail}"


def md5_answer(password, user, salt):
    inner = hashlib.md5((password + user).encode()).hexdigest()
    return "md5" + hashlib.md5(inner.encode() + salt.encode()).hexdigest()


@pytest.mark.parametrize("password,verdict", [("hunter2", 1), ("wrong", 0)])
def test_md5_checks(server, password, verdict):
    result = step(
        server, "md5", "md5_user", password=md5_answer(password, "md5_user", "salt"), salt="salt"
    )
    assert result.startswith(f"verdict={verdict}")


def test_md5_for_a_role_without_an_md5_secret_fails(server):
    for user in ("scram_user", "nobody"):
        result = step(server, "md5", user, password=md5_answer("pencil", user, "salt"), salt="salt")
        assert result.startswith("verdict=0")
