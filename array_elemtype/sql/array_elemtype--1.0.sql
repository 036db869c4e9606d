\echo Use "CREATE EXTENSION array_elemtype" to load this file. \quit

CREATE FUNCTION anyarray_elemtype(anyarray) RETURNS oid
    AS 'MODULE_PATHNAME', 'anyarray_elemtype'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
