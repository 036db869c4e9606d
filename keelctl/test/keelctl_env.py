"""Running the installed keelctl, and keel nodes made with it."""

import os
import subprocess

from crvtest.server import PGBIN

KEELCTL = os.path.join(PGBIN, "keelctl")
# Quote, backslash, colon, dollar quotes and a blank: every quoting layer on
# the password's way is crossed.
PASSWORD = "se:cr\\et'$$ x"


def pgpass_line(password):
    escaped = password.replace("\\", "\\\\").replace(":", "\\:")
    return f"*:*:*:keel_replication_user:{escaped}\n"


def clean_env(**extra):
    env = {
        k: v
        for k, v in os.environ.items()
        if k
        not in (
            "PGPORT",
            "PGDATA",
            "KEEL_PORT",
            "KEEL_USE_SSL",
            "PGPASSFILE",
            "PGHOST",
            "PGUSER",
            "PGDATABASE",
        )
    }
    env.update({k: str(v) for k, v in extra.items()})
    return env


def keelctl(*args, env=None, cwd=None, timeout=300):
    return subprocess.run(
        [KEELCTL, *map(str, args)],
        capture_output=True,
        text=True,
        env=env if env is not None else clean_env(),
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        timeout=timeout,
        # no terminal: a password prompt reads standard input
        start_new_session=True,
    )
