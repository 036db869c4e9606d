-- keel 1.0: management and status functions.
\echo Use "CREATE EXTENSION keel" to load this file. \quit

CREATE FUNCTION kt_status(
    OUT node_id int4, OUT host text, OUT port int4,
    OUT state text, OUT since timestamptz, OUT established int4)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'keel_kt_status' LANGUAGE C VOLATILE STRICT;

CREATE FUNCTION nc_status(
    OUT node_id int4, OUT leader_id int4, OUT term int4, OUT online int4,
    OUT state text, OUT last_heartbeat timestamptz)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'keel_nc_status' LANGUAGE C VOLATILE STRICT;

CREATE FUNCTION debug_measure(
    OUT name text,
    OUT ge_3s int4, OUT ge_2s int4, OUT ge_1s int4, OUT ge_100ms int4, OUT ge_10ms int4,
    OUT ge_1ms int4, OUT ge_100us int4, OUT ge_10us int4, OUT ge_1us int4,
    OUT ge_100ns int4, OUT ge_10ns int4, OUT lt_10ns int4)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'keel_debug_measure' LANGUAGE C VOLATILE STRICT;

CREATE FUNCTION debug_measure_reset() RETURNS void
AS 'MODULE_PATHNAME', 'keel_debug_measure_reset' LANGUAGE C VOLATILE;

CREATE FUNCTION pg_fatal_restart() RETURNS void
AS 'MODULE_PATHNAME', 'keel_pg_fatal_restart' LANGUAGE C VOLATILE;

CREATE FUNCTION set_nquorum(n int4) RETURNS bool
AS 'MODULE_PATHNAME', 'keel_set_nquorum' LANGUAGE C VOLATILE STRICT;

REVOKE ALL ON FUNCTION debug_measure_reset(), pg_fatal_restart(), set_nquorum(int4) FROM PUBLIC;
