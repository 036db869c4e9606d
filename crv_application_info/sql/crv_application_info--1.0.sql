\echo Use "CREATE EXTENSION crv_application_info" to load this file. \quit

-- The setters take NULL as an empty text, so none of them is strict.
CREATE FUNCTION set_module(module text, action text) RETURNS void
    AS 'MODULE_PATHNAME', 'set_module' LANGUAGE C VOLATILE PARALLEL RESTRICTED;

CREATE FUNCTION set_action(action text) RETURNS void
    AS 'MODULE_PATHNAME', 'set_action' LANGUAGE C VOLATILE PARALLEL RESTRICTED;

CREATE FUNCTION set_client_info(client_info text) RETURNS void
    AS 'MODULE_PATHNAME', 'set_client_info' LANGUAGE C VOLATILE PARALLEL RESTRICTED;

CREATE FUNCTION read_module(OUT module text, OUT action text) RETURNS record
    AS 'MODULE_PATHNAME', 'read_module' LANGUAGE C VOLATILE PARALLEL RESTRICTED;

-- A single OUT parameter would make the result a plain text: the function
-- returns a row, so it needs a row type of its own.
CREATE TYPE client_info_row AS (client_info text);

CREATE FUNCTION read_client_info() RETURNS client_info_row
    AS 'MODULE_PATHNAME', 'read_client_info' LANGUAGE C VOLATILE PARALLEL RESTRICTED;

-- Sessions that published something, as far as the caller may see their role.
CREATE FUNCTION read_v_session(
    OUT pid integer, OUT database_name text, OUT module text, OUT action text,
    OUT client_info text) RETURNS SETOF record
    AS 'MODULE_PATHNAME', 'read_v_session' LANGUAGE C VOLATILE PARALLEL RESTRICTED;

-- rindex -1 (or NULL) with slno NULL adds a record; the returned pair updates it.
CREATE FUNCTION set_session_longops(
    INOUT rindex integer, INOUT slno integer, op_name text, target integer, context integer,
    sofar double precision, totalwork double precision, target_desc text, units text)
    RETURNS record
    AS 'MODULE_PATHNAME', 'set_session_longops' LANGUAGE C VOLATILE PARALLEL RESTRICTED;

CREATE FUNCTION read_v_session_longops(
    OUT pid integer, OUT session_pid integer, OUT database_name text, OUT opname text,
    OUT target integer, OUT target_desc text, OUT sofar double precision,
    OUT totalwork double precision, OUT units text, OUT start_time timestamptz,
    OUT last_update_time timestamptz, OUT "timestamp" timestamptz, OUT time_remaining bigint,
    OUT elapsed_seconds bigint, OUT context integer, OUT message text, OUT username text)
    RETURNS SETOF record
    AS 'MODULE_PATHNAME', 'read_v_session_longops' LANGUAGE C VOLATILE PARALLEL RESTRICTED;

-- Superusers only: the function checks.
CREATE FUNCTION invalidate_longops_array() RETURNS void
    AS 'MODULE_PATHNAME', 'invalidate_longops_array' LANGUAGE C VOLATILE PARALLEL RESTRICTED;
