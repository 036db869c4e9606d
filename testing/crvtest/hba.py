"""Client authentication rules of a test server, changed for one block."""

import contextlib
import os

from .server import wait_until


@contextlib.contextmanager
def hba_rules(srv, make):
    """pg_hba.conf made by make(the file's text) until the block ends."""
    hba = os.path.join(srv.datadir, "pg_hba.conf")
    with open(hba) as f:
        saved = f.read()
    try:
        with open(hba, "w") as f:
            f.write(make(saved))
        srv.reload()
        yield
    finally:
        with open(hba, "w") as f:
            f.write(saved)
        srv.reload()


@contextlib.contextmanager
def scram_logins(srv, role):
    """Logins of `role` from 127.0.0.1 take a SCRAM password, for the block
    (the rule first, loaded by the server before the block runs)."""
    rule = f"host all {role} 127.0.0.1/32 scram-sha-256\n"
    with hba_rules(srv, lambda saved: rule + saved):
        wait_until(
            lambda: srv.sql1(
                "select count(*) from pg_hba_file_rules where %s = any(user_name)", (role,)
            )
            == 1,
            timeout=30,
            what=f"the SCRAM rule of {role} loaded",
        )
        yield
