"""Client authentication rules of a test server, changed for one block."""

import contextlib
import os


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
