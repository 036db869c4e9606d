"""Helpers shared by the crv_usage tests: a preloaded server and readers of
the counters."""

PRELOAD = ["crv_usage"]


def usage_server(factory, **conf):
    server = factory.create(preload=PRELOAD, conf=conf)
    server.sql("create extension crv_usage")
    return server


def make_roles(server, *names):
    for name in names:
        server.sql(f"create role {name} login")


def usage_rows(server, full=False, dbname="postgres"):
    """The rows of crv_usage (or crv_usage_full), keyed by (user, object)."""
    fn = "crv_usage_full" if full else "crv_usage"
    with server.connect(dbname=dbname) as c:
        cur = c.execute(f"select * from {fn}()")
        names = [d.name for d in cur.description]
        rows = [dict(zip(names, r)) for r in cur.fetchall()]
    return {(r["username"], r["objname"]): r for r in rows}


def usage_of(server, user, objname, full=False, dbname="postgres"):
    return usage_rows(server, full, dbname).get((user, objname))


COUNT_COLUMNS = ["reads_or_calls", "inserts", "updates", "deletes", "truncates", "grants"]


def counts(server, user, objname, full=False):
    """(reads, inserts, updates, deletes, truncates, grants) or None."""
    row = usage_of(server, user, objname, full)
    if row is None:
        return None
    return tuple(row[c] for c in COUNT_COLUMNS)


def run_as(server, user, *statements):
    """Runs statements in one session of `user`."""
    with server.connect(user=user) as c:
        for s in statements:
            if s.lower().startswith("copy"):
                with c.cursor().copy(s) as copy:
                    for _ in copy:
                        pass
            else:
                c.execute(s)
