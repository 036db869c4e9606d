"""keelctl's command line: every usage error, its message and its exit code,
without a server."""

import os

import pytest

from keelctl_env import clean_env, keelctl

HINT = 'Try "keelctl --help" for more information.'
ATTENTION = (
    "ATTENTION!\nYou are initializing a configuration with two nodes: one leader and "
    "one follower.\n"
)
NODE = ["-I", "1", "-h", "127.0.0.1"]
MAGIC_BAD = "bm90IGEgbWFnaWMgc3RyaW5n"  # base64 of "not a magic string"


@pytest.fixture
def dirs(tmp_path):
    full = tmp_path / "full"
    full.mkdir()
    (full / "PG_VERSION").write_text("17\n")
    # A password that every login takes: a check that lets init through
    # builds the node.
    pgpass = tmp_path / "pgpass"
    pgpass.write_text("*:*:*:keel_replication_user:pw\n")
    pgpass.chmod(0o600)
    return {
        "new": str(tmp_path / "new"),
        "full": str(full),
        "cwd": str(tmp_path),
        "pgpass": str(pgpass),
    }


# (arguments, extra environment, expected message, hint expected)
CASES = [
    ([], {}, "keelctl: no operation specified", True),
    (["frob"], {}, 'keelctl: unrecognized operation mode "frob"', True),
    (["init", "add"], {}, 'keelctl: too many command-line arguments (first is "add")', True),
    (
        ["add", "-m", "tar"],
        {},
        'keelctl: wrong backup method! Supported values:\n"pg_basebackup",\n"pg_crvbackup".\n',
        False,
    ),
    (["add", "-r", "boss"], {}, 'keelctl: unknown mode "boss"', True),
    (["status", "-V"], {}, "invalid option", True),
    (["status", "--version"], {}, "unrecognized option", True),
    # The short flags take no word: "frob" is a second command word.
    (
        ["init", "-S", "frob"],
        {},
        'keelctl: too many command-line arguments (first is "frob")',
        True,
    ),
    (
        ["init", *NODE, "-D", "{new}", "-C", "-N", "1"],
        {},
        "keelctl: PGDATA directory ({new}) is nonexistent or empty, but --convert flag is used.",
        False,
    ),
    (["init", "--bogus"], {}, "unrecognized option", True),
    (["init"], {}, "keelctl: no Keel node ID specified: use --keel-node-id", True),
    (["init", "-I", "1"], {}, "keelctl: no Keel node address specified: use --host", True),
    (
        ["init", *NODE],
        {},
        "keelctl: no database directory specified (--pgdata) and environment variable PGDATA unset",
        True,
    ),
    (
        ["init", *NODE, "-D", "{new}"],
        {},
        "keelctl: no Keel quorum number specified: use --nquorum",
        True,
    ),
    (
        ["init", *NODE, "-D", "{new}", "-N", "0"],
        {},
        "keelctl: Keel quorum number should be positive.",
        True,
    ),
    (
        ["init", *NODE, "-D", "{new}", "-N", "2", "-M", "0"],
        {},
        "keelctl: minnodes number should be positive.",
        True,
    ),
    (
        ["init", *NODE, "-D", "{new}", "-N", "2", "-Y", "0"],
        {},
        "keelctl: number of synchronous standbys should be positive.",
        True,
    ),
    (
        ["init", *NODE, "-D", "{new}", "-N", "2", "-Y", "2", "-y", "-2"],
        {},
        "keelctl: minimal number of synchronous standbys should be positive or equal to zero.",
        True,
    ),
    (
        ["init", *NODE, "-D", "{new}", "-N", "2", "-y", "1"],
        {},
        "keelctl: number of synchronous standbys should be set.",
        True,
    ),
    (
        ["init", *NODE, "-D", "{new}", "-N", "2", "-Y", "2", "-y", "2"],
        {},
        "keelctl: minimal number of synchronous standbys should be less than 2.",
        True,
    ),
    (
        ["init", *NODE, "-D", "{new}", "-N", "2", "--convert"],
        {},
        "keelctl: PGDATA directory ({new}) is nonexistent or empty, but --convert flag is used.",
        False,
    ),
    (
        ["init", *NODE, "-N", "2"],
        {"PGDATA": "{full}"},
        "keelctl: PGDATA directory ({full}) is not empty, but --convert flag is not used.",
        False,
    ),
    (["init", *NODE, "-D", "{new}", "-N", "1", "-M", "1"], {}, ATTENTION, False),
    (
        ["add", *NODE, "-D", "{new}"],
        {},
        "keelctl: no connection to the leader or magic string specified",
        True,
    ),
    (
        ["add", *NODE, "-D", "{new}", "-l", "host=a port=1 keel-port=2", "-s", "x"],
        {},
        "keelctl: only one way can be used to specify a connection to the leader: --use-leader, "
        "--magic-string or --magic-file",
        True,
    ),
    (
        ["add", *NODE, "-D", "{full}", "-s", "x"],
        {},
        "keelctl: PGDATA directory ({full}) is not empty, but --convert-standby flag is not used.",
        False,
    ),
    (
        ["add", *NODE, "-D", "{new}", "-s", "x", "-c"],
        {},
        "keelctl: PGDATA directory ({new}) is nonexistent or empty, but --convert-standby flag is used.",
        False,
    ),
    (
        ["add", *NODE, "-D", "{new}", "-s", "x", "-R"],
        {},
        'keelctl: "--referee-with-postgres-db" flag can only be specified for referee node',
        True,
    ),
    (
        ["add", *NODE, "-D", "{new}", "-s", "x", "-m", "pg_crvbackup"],
        {},
        "keelctl: --backup-method=pg_crvbackup is not available",
        False,
    ),
    (
        ["add", *NODE, "-D", "{new}", "-s", "x", "--mode=referee"],
        {},
        "keelctl: --mode=referee is not available",
        False,
    ),
    (
        ["add", *NODE, "-D", "{new}", "-l", "host=a port=1 user=me bogus"],
        {},
        "\"host=a port=1 user=me bogus\": user=me: unknown connection parameter\n"
        "\"host=a port=1 user=me bogus\": bogus: wrong connection parameter setting format\n"
        "keelctl: connection info ('host=a port=1 user=me bogus') is not enough to add follower",
        True,
    ),
    (
        ["add", *NODE, "-D", "{new}", "-s", MAGIC_BAD],
        {},
        "keelctl: magic string decoding error\nkeelctl: connection info ('"
        + MAGIC_BAD
        + "') is not enough to add follower",
        True,
    ),
    (["status"], {}, "keelctl: no connection to the node or magic string specified", True),
    (
        ["status", "-s", "x"],
        {"PGPORT": "5432"},
        "keelctl: only one way can be used to specify a connection to the node: --host and --port, "
        "--magic-string or --magic-file",
        True,
    ),
    # Values no cluster could live with stop init before anything is built.
    (
        ["init", *NODE, "-D", "{new}", "-N", "2", "-M", "3"],
        {"PGPASSFILE": "{pgpass}"},
        "keelctl: Keel quorum number should NOT be less than minnodes number.",
        True,
    ),
    (
        ["init", *NODE, "-D", "{new}", "-N", "3", "-M", "3", "-Y", "3"],
        {"PGPASSFILE": "{pgpass}"},
        "keelctl: number of synchronous standbys should be less than 3.",
        True,
    ),
    (["status", "-h", "127.0.0.1"], {}, "keelctl: port not specified: use --port", True),
    (["status", "-p", "5432"], {}, "keelctl: host not specified: use --host", True),
    (
        ["status", "-s", MAGIC_BAD],
        {},
        "keelctl: magic string decoding error\nkeelctl: connection info is not enough to check status",
        True,
    ),
]


@pytest.mark.parametrize(
    "args,env,message,hint",
    CASES,
    ids=[f"{i:02d}-{' '.join(c[0][:2])}" for i, c in enumerate(CASES)],
)
def test_usage_error(dirs, args, env, message, hint):
    args = [a.format(**dirs) for a in args]
    env = {k: v.format(**dirs) for k, v in env.items()}
    r = keelctl(*args, env=clean_env(**env), cwd=dirs["cwd"])
    assert r.returncode == 1, r.stderr
    assert message.format(**dirs) in r.stderr
    assert (HINT in r.stderr) == hint, r.stderr
    assert r.stdout == ""
    # A check failure touches no data directory.
    assert not os.path.exists(dirs["new"])
    assert sorted(os.listdir(dirs["full"])) == ["PG_VERSION"]


def test_version_and_help():
    for word in ("--version", "-V"):
        r = keelctl(word)
        assert (r.returncode, r.stdout) == (0, "keelctl (PostgreSQL) 1.5 (no git hash)\n")
    r = keelctl("-?", env=clean_env(PGPORT="6123"))
    assert r.returncode == 0
    assert r.stdout.startswith("keelctl is a utility for managing Keel cluster nodes.\n\nUsage:\n")
    assert "(default: 6123)" in r.stdout
    assert (
        "  keelctl status    {--host=HOST --port=PORT | --magic-string=MAGIC | "
        "--magic-file=MAGICFILE}\n" in r.stdout
    )


def init_stops_at_the_password(dirs, *args, env=None):
    """Runs init with these arguments; it must get as far as asking for the
    password (no terminal: an empty answer) and build nothing."""
    r = keelctl(
        "init",
        *NODE,
        "-D",
        dirs["new"],
        *args,
        env=env or clean_env(HOME=dirs["cwd"]),
        cwd=dirs["cwd"],
    )
    assert r.returncode == 1
    assert "keelctl: password can NOT be empty!" in r.stderr, r.stderr
    assert not os.path.exists(dirs["new"])
    return r


@pytest.mark.parametrize(
    "extra",
    [
        ["--allow-unsafe-configuration", "-M", "1"],
        [],
        ["-S", "-x"],
        ["-x", "-S"],
        ["--use-ssl", "-x"],
    ],
)
def test_accepted_options_reach_the_password_step(dirs, extra):
    """Options that pass every check get as far as asking for the password
    (no password file)."""
    init_stops_at_the_password(dirs, "-N", "1", *extra)


@pytest.mark.parametrize("flag", ["-S", "-x", "-c", "-R"])
def test_a_short_flag_does_not_take_the_next_option(dirs, flag):
    # Had the flag taken "-N" as its word, "1" would be a second command word.
    init_stops_at_the_password(dirs, flag, "-N", "1")


# Lines libpq would not use for init's own login to keel_db on
# 127.0.0.1:5999 as keel_replication_user.
@pytest.mark.parametrize(
    "line, mode, warning",
    [
        ("10.9.9.9:*:*:keel_replication_user:pw", 0o600, None),
        ("*:6000:*:keel_replication_user:pw", 0o600, None),
        ("*:*:postgres:keel_replication_user:pw", 0o600, None),
        ("*:*:*:keel_replication_user_2:pw", 0o600, None),
        ("#*:*:*:keel_replication_user:pw", 0o600, None),
        ("*:*:*:keel_replication_user:pw", 0o644, "has group or world access"),
        ("*:*:*:keel_replication_user:pw", 0o640, "has group or world access"),
    ],
)
def test_init_reads_the_password_file_as_libpq_does(dirs, line, mode, warning):
    pgpass = os.path.join(dirs["cwd"], "pgpass")
    with open(pgpass, "w") as f:
        f.write(line + "\n")
    os.chmod(pgpass, mode)
    r = init_stops_at_the_password(dirs, "-p", "5999", "-N", "1", env=clean_env(PGPASSFILE=pgpass))
    assert "taken from pgpass" not in r.stderr
    assert (warning is not None and warning in r.stderr) or "WARNING" not in r.stderr
