"""array_elemtype: the element type of flat and expanded arrays."""

import pytest


@pytest.fixture(scope="module")
def db(pg_module_factory):
    return pg_module_factory.create(extensions=["array_elemtype"])


@pytest.mark.parametrize(
    "expr, elemtype",
    [
        ("array[1,2,3]", "integer"),
        ("array['a','b']::text[]", "text"),
        ("'{}'::bigint[]", "bigint"),
        ("'{{1,2},{3,4}}'::int2[]", "smallint"),
        ("array[null]::date[]", "date"),
        ("array[row(1,'x')]", "record"),
    ],
)
def test_flat_arrays(db, expr, elemtype):
    assert db.sql1(f"select anyarray_elemtype({expr})::regtype::text") == elemtype


def test_oid_is_the_element_types_oid(db):
    assert db.sql1("select anyarray_elemtype(array[1]) = 'int4'::regtype::oid")
    assert db.sql1("select anyarray_elemtype(array['x'::text]) = 'text'::regtype::oid")


def test_expanded_array_from_plpgsql(db):
    # PL/pgSQL keeps an array variable it assigns element by element in
    # expanded form and passes it on as such.
    db.sql(
        """
        create function elemtype_of_built_array() returns regtype language plpgsql as $$
        declare a numeric[] := '{}';
        begin
            for i in 1..5 loop a[i] := i; end loop;
            return anyarray_elemtype(a);
        end $$"""
    )
    assert db.sql1("select elemtype_of_built_array()::text") == "numeric"


def test_null_array_gives_null(db):
    assert db.sql1("select anyarray_elemtype(null::int[])") is None
