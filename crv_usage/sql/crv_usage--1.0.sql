\echo Use "CREATE EXTENSION crv_usage" to load this file. \quit

-- Counters of the current database, since the last reset (crv_usage) or in
-- total (crv_usage_full).  Write columns are NULL for functions.
CREATE FUNCTION crv_usage(
    OUT userid oid,
    OUT objid oid,
    OUT username text,
    OUT objname text,
    OUT schemaname text,
    OUT objtype text,
    OUT grants bigint,
    OUT reads_or_calls bigint,
    OUT last_read_or_call timestamptz,
    OUT inserts bigint,
    OUT last_insert timestamptz,
    OUT updates bigint,
    OUT last_update timestamptz,
    OUT deletes bigint,
    OUT last_delete timestamptz,
    OUT truncates bigint,
    OUT last_truncate timestamptz)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'crv_usage'
LANGUAGE C STRICT VOLATILE PARALLEL SAFE;

CREATE FUNCTION crv_usage_full(
    OUT userid oid,
    OUT objid oid,
    OUT username text,
    OUT objname text,
    OUT schemaname text,
    OUT objtype text,
    OUT grants bigint,
    OUT reads_or_calls bigint,
    OUT last_read_or_call timestamptz,
    OUT inserts bigint,
    OUT last_insert timestamptz,
    OUT updates bigint,
    OUT last_update timestamptz,
    OUT deletes bigint,
    OUT last_delete timestamptz,
    OUT truncates bigint,
    OUT last_truncate timestamptz)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'crv_usage_full'
LANGUAGE C STRICT VOLATILE PARALLEL SAFE;

-- With true, removes every entry; with false, counts start again from zero
-- while crv_usage_full keeps the totals.
CREATE FUNCTION crv_usage_reset(remove bool)
RETURNS void
AS 'MODULE_PATHNAME', 'crv_usage_reset'
LANGUAGE C STRICT VOLATILE PARALLEL UNSAFE;

CREATE FUNCTION crv_usage_get_last_reset_time()
RETURNS timestamptz
AS 'MODULE_PATHNAME', 'crv_usage_get_last_reset_time'
LANGUAGE C STRICT VOLATILE PARALLEL SAFE;

-- One counter or time of (object, user) in the current database.
CREATE FUNCTION pg_stat_get_func_calls_per_user(func oid, userid oid) RETURNS bigint
AS 'MODULE_PATHNAME', 'pg_stat_get_func_calls_per_user' LANGUAGE C STRICT VOLATILE PARALLEL SAFE;
CREATE FUNCTION pg_stat_get_read_req_per_user(rel oid, userid oid) RETURNS bigint
AS 'MODULE_PATHNAME', 'pg_stat_get_read_req_per_user' LANGUAGE C STRICT VOLATILE PARALLEL SAFE;
CREATE FUNCTION pg_stat_get_insert_req_per_user(rel oid, userid oid) RETURNS bigint
AS 'MODULE_PATHNAME', 'pg_stat_get_insert_req_per_user' LANGUAGE C STRICT VOLATILE PARALLEL SAFE;
CREATE FUNCTION pg_stat_get_update_req_per_user(rel oid, userid oid) RETURNS bigint
AS 'MODULE_PATHNAME', 'pg_stat_get_update_req_per_user' LANGUAGE C STRICT VOLATILE PARALLEL SAFE;
CREATE FUNCTION pg_stat_get_delete_req_per_user(rel oid, userid oid) RETURNS bigint
AS 'MODULE_PATHNAME', 'pg_stat_get_delete_req_per_user' LANGUAGE C STRICT VOLATILE PARALLEL SAFE;
CREATE FUNCTION pg_stat_get_truncate_req_per_user(rel oid, userid oid) RETURNS bigint
AS 'MODULE_PATHNAME', 'pg_stat_get_truncate_req_per_user' LANGUAGE C STRICT VOLATILE PARALLEL SAFE;
CREATE FUNCTION pg_stat_get_last_read_per_user(rel oid, userid oid) RETURNS timestamptz
AS 'MODULE_PATHNAME', 'pg_stat_get_last_read_per_user' LANGUAGE C STRICT VOLATILE PARALLEL SAFE;
CREATE FUNCTION pg_stat_get_last_insert_per_user(rel oid, userid oid) RETURNS timestamptz
AS 'MODULE_PATHNAME', 'pg_stat_get_last_insert_per_user' LANGUAGE C STRICT VOLATILE PARALLEL SAFE;
CREATE FUNCTION pg_stat_get_last_update_per_user(rel oid, userid oid) RETURNS timestamptz
AS 'MODULE_PATHNAME', 'pg_stat_get_last_update_per_user' LANGUAGE C STRICT VOLATILE PARALLEL SAFE;
CREATE FUNCTION pg_stat_get_last_delete_per_user(rel oid, userid oid) RETURNS timestamptz
AS 'MODULE_PATHNAME', 'pg_stat_get_last_delete_per_user' LANGUAGE C STRICT VOLATILE PARALLEL SAFE;
CREATE FUNCTION pg_stat_get_last_truncate_per_user(rel oid, userid oid) RETURNS timestamptz
AS 'MODULE_PATHNAME', 'pg_stat_get_last_truncate_per_user' LANGUAGE C STRICT VOLATILE PARALLEL SAFE;
CREATE FUNCTION pg_stat_get_func_grants_given_per_user(func oid, userid oid) RETURNS bigint
AS 'MODULE_PATHNAME', 'pg_stat_get_func_grants_given_per_user' LANGUAGE C STRICT VOLATILE PARALLEL SAFE;
CREATE FUNCTION pg_stat_get_grants_given_per_user(rel oid, userid oid) RETURNS bigint
AS 'MODULE_PATHNAME', 'pg_stat_get_grants_given_per_user' LANGUAGE C STRICT VOLATILE PARALLEL SAFE;

-- Dropped relations and functions take their counters with them.
CREATE FUNCTION crvu_drop_sql()
RETURNS event_trigger
AS 'MODULE_PATHNAME', 'crvu_drop_sql'
LANGUAGE C;

CREATE EVENT TRIGGER crv_usage_sql_drop ON sql_drop
    EXECUTE FUNCTION crvu_drop_sql();

-- Who used what is statistics of every role: readable by the roles that may
-- read all statistics.  Resetting is for superusers only (checked again in
-- the library, so it cannot be granted away).
REVOKE ALL ON FUNCTION
    crv_usage(), crv_usage_full(), crv_usage_reset(bool), crv_usage_get_last_reset_time(),
    pg_stat_get_func_calls_per_user(oid, oid), pg_stat_get_read_req_per_user(oid, oid),
    pg_stat_get_insert_req_per_user(oid, oid), pg_stat_get_update_req_per_user(oid, oid),
    pg_stat_get_delete_req_per_user(oid, oid), pg_stat_get_truncate_req_per_user(oid, oid),
    pg_stat_get_last_read_per_user(oid, oid), pg_stat_get_last_insert_per_user(oid, oid),
    pg_stat_get_last_update_per_user(oid, oid), pg_stat_get_last_delete_per_user(oid, oid),
    pg_stat_get_last_truncate_per_user(oid, oid), pg_stat_get_func_grants_given_per_user(oid, oid),
    pg_stat_get_grants_given_per_user(oid, oid)
FROM PUBLIC;

GRANT EXECUTE ON FUNCTION
    crv_usage(), crv_usage_full(), crv_usage_get_last_reset_time(),
    pg_stat_get_func_calls_per_user(oid, oid), pg_stat_get_read_req_per_user(oid, oid),
    pg_stat_get_insert_req_per_user(oid, oid), pg_stat_get_update_req_per_user(oid, oid),
    pg_stat_get_delete_req_per_user(oid, oid), pg_stat_get_truncate_req_per_user(oid, oid),
    pg_stat_get_last_read_per_user(oid, oid), pg_stat_get_last_insert_per_user(oid, oid),
    pg_stat_get_last_update_per_user(oid, oid), pg_stat_get_last_delete_per_user(oid, oid),
    pg_stat_get_last_truncate_per_user(oid, oid), pg_stat_get_func_grants_given_per_user(oid, oid),
    pg_stat_get_grants_given_per_user(oid, oid)
TO pg_read_all_stats;
