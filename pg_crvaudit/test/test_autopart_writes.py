"""Rows written through a crv_autopart view are audited on the table they
land in: a rule on the partitioned table or on the partition matches."""

import pytest

from audit_files import marker


@pytest.fixture(scope="module")
def srv(pg_module_factory):
    server = pg_module_factory.create(preload=["pg_crvaudit"])
    for ext in ("pg_crvaudit", "crv_autopart"):
        server.sql(f"create extension {ext}")
    server.sql("create schema s")
    server.sql("create table s.t (k date, v text) partition by range (k)")
    server.sql("create view s.v as select * from s.t")
    args = "'t', 's', 'month', '0', '1'"
    server.sql(
        "create trigger ins instead of insert on s.v for each row"
        f" execute function ap_instead_of_insert_trigger_func({args})"
    )
    server.sql(
        "create trigger upd instead of update on s.v for each row"
        f" execute function ap_instead_of_update_trigger_func({args})"
    )
    server.sql("create role writer login")
    server.sql("grant usage on schema s to writer")
    server.sql("grant select, insert, update on s.v to writer")
    server.sql("insert into s.v values ('2026-01-15', 'first')")  # makes s.t_2026_01
    server.sql("grant select, insert, update, delete on s.t, s.t_2026_01 to writer")
    return server


def audited(server, tag):
    rs = marker(server, tag)
    return [
        (r["event"], r["object_name"])
        for r in rs
        if r["object_name"].startswith("s.t") and r["event"] in ("INSERT", "UPDATE")
    ]


@pytest.mark.parametrize("rule_object", ["s.t", "s.t_2026_01"])
def test_rule_on_the_table_or_its_partition_matches(srv, rule_object):
    srv.sql("select pg_crvaudit_reset_conf()")
    srv.sql(f"select pg_crvaudit_set_rule('', 'ALL_MOD', 'table', '{rule_object}', '', '')")
    srv.sql("select pg_crvaudit_set_rule('', 'DO')")  # the markers
    before = audited(srv, f"before-{rule_object}")
    with srv.connect(user="writer") as c:
        c.execute("insert into s.v values ('2026-01-20', 'second')")
        c.execute("update s.v set v = 'third' where k = '2026-01-20'")
    new = audited(srv, f"after-{rule_object}")[len(before) :]
    assert ("INSERT", rule_object) in new, new
    assert ("UPDATE", rule_object) in new, new
    assert all(name == rule_object for _, name in new), new


@pytest.mark.parametrize("rule_object", ["s.t", "s.t_2026_01"])
def test_rows_of_one_statement_are_one_record(srv, rule_object):
    """A statement that routes several rows is one access, as a direct
    write into the partitioned table is: one record per table, not one per
    row."""
    srv.sql("select pg_crvaudit_reset_conf()")
    srv.sql(f"select pg_crvaudit_set_rule('', 'ALL_MOD', 'table', '{rule_object}', '', '')")
    srv.sql("select pg_crvaudit_set_rule('', 'DO')")  # the markers
    before = audited(srv, f"rows-before-{rule_object}")
    with srv.connect(user="writer") as c:
        c.execute(
            "insert into s.v select date '2026-01-01' + i, 'many' from generate_series(1, 3) i"
        )
        c.execute("update s.v set v = 'many2' where v = 'many'")
    new = audited(srv, f"rows-after-{rule_object}")[len(before) :]
    assert new.count(("INSERT", rule_object)) == 1, new
    assert new.count(("UPDATE", rule_object)) == 1, new


@pytest.mark.parametrize("rule_object", ["s.t", "s.t_2026_01"])
def test_copy_through_the_view_is_recorded_as_insert_through_it_is(srv, rule_object):
    """COPY into the view writes rows through the same trigger as INSERT
    does (and creates the partition of a new month): the rows are recorded
    on the table and the partition they land in, once per statement."""
    srv.sql("select pg_crvaudit_reset_conf()")
    srv.sql(f"select pg_crvaudit_set_rule('', 'ALL_MOD', 'table', '{rule_object}', '', '')")
    srv.sql("select pg_crvaudit_set_rule('', 'DO')")  # the markers
    before = audited(srv, f"copy-before-{rule_object}")
    with srv.connect(user="writer") as c:
        with c.cursor().copy("copy s.v (k, v) from stdin") as cp:
            for row in [("2026-01-03", "copied"), ("2026-01-04", "copied")]:
                cp.write_row(row)
    new = audited(srv, f"copy-after-{rule_object}")[len(before) :]
    assert new == [("INSERT", rule_object)], new
    assert srv.sql1("select count(*) from s.t where v = 'copied'") == 2
    srv.sql("delete from s.t where v = 'copied'")


def test_copy_creating_a_partition_is_recorded_on_the_table(srv):
    srv.sql("select pg_crvaudit_reset_conf()")
    srv.sql("select pg_crvaudit_set_rule('', 'ALL_MOD', 'table', 's.t', '', '')")
    srv.sql("select pg_crvaudit_set_rule('', 'DO')")  # the markers
    before = audited(srv, "copy-new-before")
    with srv.connect() as c:  # a new partition needs the table's owner
        with c.cursor().copy("copy s.v (k, v) from stdin") as cp:
            cp.write_row(("2026-05-02", "new month"))
    new = audited(srv, "copy-new-after")[len(before) :]
    assert new == [("INSERT", "s.t")], new
    assert srv.sql1("select count(*) from s.t_2026_05") == 1
