"""Argument typmods read from the calling expression."""

import pytest

CASES = [
    ("'x'::varchar(10), 0", 14),
    ("1.5::numeric(8,2), 0", (8 << 16 | 2) + 4),
    ("'x'::text, 0", -1),
    ("'x'::varchar(10), 1", -1),  # an int argument without typmod
    ("'x'::varchar(10), 2", -1),  # beyond the arguments
    ("'x'::varchar(10), -1", -1),
]


@pytest.mark.parametrize("args,typmod", CASES)
def test_arg_typmod(qnode, args, typmod):
    assert qnode.sql1(f"select quillet_probe.arg_typmod({args})") == typmod


def test_column_typmod(qnode):
    qnode.sql("create table if not exists typmods (c char(3))")
    qnode.sql("insert into typmods values ('a')")
    assert qnode.sql("select quillet_probe.arg_typmod(c, 0) from typmods") == [(7,)]
