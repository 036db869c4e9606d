"""Reading the audit files the logger worker writes."""

import csv
import glob
import io
import os

from crvtest import wait_until

# Records of huge statements hold fields far longer than the default limit.
csv.field_size_limit(1 << 30)

FIELDS = [
    "time",
    "user",
    "database",
    "pid",
    "level",
    "statement_id",
    "substatement_id",
    "event",
    "object_type",
    "object_name",
    "result",
    "message",
    "statement",
    "parameters",
    "session_user",
    "uuid",
    "xid",
    "vxid",
]


def audit_dir(server):
    return os.path.join(server.datadir, "pg_crvaudit")


def audit_files(server):
    return sorted(glob.glob(os.path.join(audit_dir(server), "*")))


def records(server):
    """Every record in every audit file, as dicts, in file order."""
    out = []
    for path in audit_files(server):
        with open(path, newline="") as f:
            text = f.read()
        rows = [row for row in csv.reader(io.StringIO(text)) if row]
        # The logger may be in the middle of a record: a file that does not
        # end with a newline ends with a record not wholly written yet.
        if rows and not text.endswith("\n"):
            rows.pop()
        # A record cut short (after a newline inside a quoted statement, the
        # rest still to come; a logger killed mid-record) is no record.
        rows = [row for row in rows if len(row) >= len(FIELDS)]
        out.extend(dict(zip(FIELDS, row)) for row in rows)
    return out


def wait_records(server, predicate, what, timeout=30):
    """Polls the files until `predicate(records)` holds; returns the records."""
    found = []

    def check():
        found[:] = records(server)
        return predicate(found)

    wait_until(check, timeout=timeout, what=what)
    return found


def marker(server, text):
    """Writes a DO record holding `text`, and waits for it: every record a
    session wrote before is then in the files (one pipe, in order)."""
    server.sql(f"do $$ begin perform '{text}'; end $$")
    return wait_records(
        server, lambda rs: any(text in r["statement"] for r in rs), f"marker {text}"
    )
