\echo Use "CREATE EXTENSION dayspan" to load this file. \quit

-- The canonical function takes the range type itself, so the type starts as a shell.
CREATE TYPE dayspan;

CREATE FUNCTION dayspan_canonical(dayspan) RETURNS dayspan
    AS 'MODULE_PATHNAME', 'dayspan_canonical'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE TYPE dayspan AS RANGE (
    subtype = date,
    canonical = dayspan_canonical,
    subtype_diff = daterange_subdiff
);
