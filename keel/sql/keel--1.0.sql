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

-- Restarts the server as a standby (a debug aid).
CREATE FUNCTION pg_demote() RETURNS void
AS 'MODULE_PATHNAME', 'keel_pg_demote' LANGUAGE C VOLATILE;

REVOKE ALL ON FUNCTION debug_measure_reset(), pg_fatal_restart(), pg_demote() FROM PUBLIC;

-- Cluster changes: posted to the keel worker, answered true when made.
-- Superusers only (and roles they grant them to); the functions check the
-- caller as well.
CREATE FUNCTION add_node(id int4, host text, keel_port int4, postgres_port int4)
RETURNS bool AS 'MODULE_PATHNAME', 'keel_add_node' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION add_node(id int4, host text, keel_port int4, postgres_port int4, mode text)
RETURNS bool AS 'MODULE_PATHNAME', 'keel_add_node' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION remove_node(id int4) RETURNS bool
AS 'MODULE_PATHNAME', 'keel_remove_node' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION offer_leader(id int4) RETURNS bool
AS 'MODULE_PATHNAME', 'keel_offer_leader' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION set_nquorum_and_minnodes(nquorum int4, minnodes int4) RETURNS bool
AS 'MODULE_PATHNAME', 'keel_set_nquorum_and_minnodes' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION set_nquorum(n int4) RETURNS bool
AS 'MODULE_PATHNAME', 'keel_set_nquorum' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION set_minnodes(n int4) RETURNS bool
AS 'MODULE_PATHNAME', 'keel_set_minnodes' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION set_heartbeat_send_period(ms int4) RETURNS bool
AS 'MODULE_PATHNAME', 'keel_set_hb_send_period' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION set_heartbeat_max_lost(n int4) RETURNS bool
AS 'MODULE_PATHNAME', 'keel_set_hb_max_lost' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION set_no_wal_on_follower(ms int4) RETURNS bool
AS 'MODULE_PATHNAME', 'keel_set_lsn_unchanged_timeout' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION set_sync_standbys_min(n int4) RETURNS bool
AS 'MODULE_PATHNAME', 'keel_set_sync_standbys_min' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION set_sync_standbys_count(n int4) RETURNS bool
AS 'MODULE_PATHNAME', 'keel_set_sync_standbys_count' LANGUAGE C VOLATILE STRICT;
CREATE FUNCTION enable_wendrel() RETURNS bool
AS 'MODULE_PATHNAME', 'keel_enable_wendrel' LANGUAGE C VOLATILE;
CREATE FUNCTION disable_wendrel() RETURNS bool
AS 'MODULE_PATHNAME', 'keel_disable_wendrel' LANGUAGE C VOLATILE;
CREATE FUNCTION reset_node_error() RETURNS void
AS 'MODULE_PATHNAME', 'keel_reset_node_error' LANGUAGE C VOLATILE;

CREATE FUNCTION error_details(
    OUT kind text, OUT description text,
    OUT tli_a int4, OUT begin_lsn_a pg_lsn, OUT end_lsn_a pg_lsn,
    OUT tli_b int4, OUT begin_lsn_b pg_lsn, OUT end_lsn_b pg_lsn, OUT lsn pg_lsn)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'keel_error_details' LANGUAGE C VOLATILE STRICT;

CREATE FUNCTION nc_config(
    OUT node_id int4, OUT term int4, OUT nquorum int4, OUT minnodes int4,
    OUT heartbeat_send_period int4, OUT heartbeat_max_lost int4, OUT no_wal_on_follower int4,
    OUT sync_standbys_min int4, OUT node_priority int4, OUT can_be_leader bool,
    OUT can_vote bool, OUT mode text, OUT wendrel_status int4)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'keel_nc_config' LANGUAGE C VOLATILE STRICT;

CREATE FUNCTION get_magic_string() RETURNS text
AS 'MODULE_PATHNAME', 'keel_get_magic_string' LANGUAGE C VOLATILE;

CREATE VIEW status_v AS
    SELECT node_id AS id, leader_id, term, online, state, last_heartbeat FROM nc_status();

CREATE FUNCTION nodes(OUT id int4, OUT host text, OUT port int4)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'keel_nodes' LANGUAGE C VOLATILE STRICT;

-- Where each configured node's server listens.
CREATE VIEW nodes_v AS SELECT id, host, port FROM nodes();

-- Functions run on cluster events.  The function is stored by its
-- qualified name and called with the event's values as arguments by the
-- role that registered it.
CREATE TABLE callbacks (
    id serial PRIMARY KEY,
    event text NOT NULL CHECK (event IN ('CANDIDATE_TO_LEADER', 'LEADER_RO_TO_RW',
        'LEADER_TO_FOLLOWER', 'LEADER_CHANGED', 'TERM_CHANGED', 'OFFERED_TO_LEADER',
        'NODE_ADDED', 'NODE_REMOVED', 'LEADER_STATE_IS_RW', 'LEADER_CHANGE_STARTED')),
    func text NOT NULL,
    db text NOT NULL,
    executor text NOT NULL,
    priority integer NOT NULL DEFAULT 0);

CREATE FUNCTION register_callback(event text, func text, db text DEFAULT NULL) RETURNS int4
AS 'MODULE_PATHNAME', 'keel_register_callback' LANGUAGE C VOLATILE;
CREATE FUNCTION unregister_callback(callback_id int4) RETURNS bool
AS 'MODULE_PATHNAME', 'keel_unregister_callback' LANGUAGE C VOLATILE STRICT;

REVOKE ALL ON TABLE callbacks FROM PUBLIC;
REVOKE ALL ON FUNCTION add_node(int4, text, int4, int4), add_node(int4, text, int4, int4, text),
    remove_node(int4), offer_leader(int4), set_nquorum_and_minnodes(int4, int4),
    set_nquorum(int4), set_minnodes(int4), set_heartbeat_send_period(int4),
    set_heartbeat_max_lost(int4), set_no_wal_on_follower(int4), set_sync_standbys_min(int4),
    set_sync_standbys_count(int4), enable_wendrel(),
    disable_wendrel(), reset_node_error(),
    register_callback(text, text, text), unregister_callback(int4) FROM PUBLIC;
