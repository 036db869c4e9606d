\echo Use "CREATE EXTENSION crv_autopart" to load this file. \quit

-- Triggers of a view that has exactly the columns of a range-partitioned
-- table, created INSTEAD OF INSERT / UPDATE ... FOR EACH ROW with five
-- arguments: table name, schema name, interval ('month', 'year', 'day',
-- 'quarter', or the integer step), integer origin, key family ('1' for
-- date and timestamp keys, '0' for integer keys).

CREATE FUNCTION ap_instead_of_insert_trigger_func() RETURNS trigger
    AS 'MODULE_PATHNAME', 'ap_instead_of_insert_trigger_func'
    LANGUAGE C;

CREATE FUNCTION ap_instead_of_update_trigger_func() RETURNS trigger
    AS 'MODULE_PATHNAME', 'ap_instead_of_update_trigger_func'
    LANGUAGE C;
