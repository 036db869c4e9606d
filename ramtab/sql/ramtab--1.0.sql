-- ramtab: in-memory tables kept in shared memory.
\echo Use "CREATE EXTENSION ramtab" to load this file. \quit

-- Pages of the shared pool: in use, free, and in all.
CREATE FUNCTION ramtab_page_stats(OUT used_pages bigint, OUT free_pages bigint,
                                  OUT total_pages bigint)
RETURNS record
AS 'MODULE_PATHNAME', 'ramtab_page_stats'
LANGUAGE C STRICT VOLATILE;

-- Exercises the free-page map with a million random allocations and frees
-- over n slots.  It competes with every session for pages: superusers only.
CREATE FUNCTION ramtab_fsm_test(integer)
RETURNS void
AS 'MODULE_PATHNAME', 'ramtab_fsm_test'
LANGUAGE C STRICT VOLATILE;
REVOKE ALL ON FUNCTION ramtab_fsm_test(integer) FROM PUBLIC;

-- Test breakpoints.  Armed events stop other sessions: superusers only.
CREATE FUNCTION set_breakpoint(integer, integer)
RETURNS void
AS 'MODULE_PATHNAME', 'set_breakpoint'
LANGUAGE C STRICT VOLATILE;

CREATE FUNCTION set_breakpoint(integer, integer, integer)
RETURNS void
AS 'MODULE_PATHNAME', 'set_breakpoint'
LANGUAGE C STRICT VOLATILE;

CREATE FUNCTION reset_breakpoint(integer)
RETURNS boolean
AS 'MODULE_PATHNAME', 'reset_breakpoint'
LANGUAGE C STRICT VOLATILE;

CREATE FUNCTION breakpoint_slots(OUT slot integer, OUT event integer, OUT skip_count integer)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'breakpoint_slots'
LANGUAGE C STRICT VOLATILE;

-- Passes an engine hook point on purpose: blocks while the event is armed
-- in the slot named by ramtab.debug_slot_number.
CREATE FUNCTION wait_for_breakpoint(integer)
RETURNS void
AS 'MODULE_PATHNAME', 'wait_for_breakpoint'
LANGUAGE C STRICT VOLATILE;

REVOKE ALL ON FUNCTION set_breakpoint(integer, integer) FROM PUBLIC;
REVOKE ALL ON FUNCTION set_breakpoint(integer, integer, integer) FROM PUBLIC;
REVOKE ALL ON FUNCTION reset_breakpoint(integer) FROM PUBLIC;
REVOKE ALL ON FUNCTION breakpoint_slots() FROM PUBLIC;
REVOKE ALL ON FUNCTION wait_for_breakpoint(integer) FROM PUBLIC;

-- The foreign-data wrapper and its server: tables of the server "ramtab"
-- live in shared memory.
CREATE FUNCTION ramtab_fdw_handler()
RETURNS fdw_handler
AS 'MODULE_PATHNAME', 'ramtab_fdw_handler'
LANGUAGE C STRICT;

CREATE FUNCTION ramtab_fdw_validator(text[], oid)
RETURNS void
AS 'MODULE_PATHNAME', 'ramtab_fdw_validator'
LANGUAGE C STRICT;

CREATE FOREIGN DATA WRAPPER ramtab_fdw
  HANDLER ramtab_fdw_handler
  VALIDATOR ramtab_fdw_validator;

CREATE SERVER ramtab FOREIGN DATA WRAPPER ramtab_fdw;

-- Dumps of a table's primary-key tree and of the shared descriptor tree.
-- They show every row version, committed or not: superusers only.
CREATE FUNCTION ramtab_fdw_structure(oid)
RETURNS text
AS 'MODULE_PATHNAME', 'ramtab_fdw_structure'
LANGUAGE C STRICT VOLATILE;
REVOKE ALL ON FUNCTION ramtab_fdw_structure(oid) FROM PUBLIC;

CREATE FUNCTION ramtab_fdw_descr_structure()
RETURNS text
AS 'MODULE_PATHNAME', 'ramtab_fdw_descr_structure'
LANGUAGE C STRICT VOLATILE;
REVOKE ALL ON FUNCTION ramtab_fdw_descr_structure() FROM PUBLIC;

CREATE FUNCTION ramtab_event_trigger()
RETURNS event_trigger
AS 'MODULE_PATHNAME', 'ramtab_event_trigger'
LANGUAGE C;
