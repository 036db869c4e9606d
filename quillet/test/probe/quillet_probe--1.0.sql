\echo Use "CREATE EXTENSION quillet_probe" to load this file. \quit

-- take_locks and break_distributed_deadlock are the library's own functions,
-- called here through the probe's copy of the library.
CREATE FUNCTION break_distributed_deadlock(pid int) RETURNS bool
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION deadlock_victims() RETURNS int
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION check_deadlock_cancelation(cancel_pending bool, holdoff bool) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION tracelog_mask(categories text) RETURNS int
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION sync_list_keys(list text) RETURNS int
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION mark_self_victim() RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION mark_stale_victim(pid int) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION clear_victims() RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- catalog and caches
CREATE FUNCTION check_extension_version(missing_ok bool) RETURNS bool
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION is_extension_installed() RETURNS bool
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION server_id_by_rgid(rgid int, with_found bool) RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION repgroups() RETURNS int[]
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION repgroups_count() RETURNS int
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION repgroup_exists(rgid int) RETURNS bool
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION rgid_by_server_id(srvid oid) RETURNS int
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION relation_class(rel oid) RETURNS text[]
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION sharded_tables(nsp text) RETURNS text[]
    AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION global_tables(nsp text) RETURNS text[]
    AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION global_sequences(nsp text) RETURNS text[]
    AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION local_partitions(rel oid) RETURNS text[]
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION subparts(rel oid) RETURNS text[]
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION are_rels_colocated(a oid, b oid) RETURNS bool
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION attrs_definition(nsp text, rel text) RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION is_quillet_table_type(typ regtype) RETURNS bool
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION partition_for_value(rel regclass, VARIADIC vals "any") RETURNS oid
    AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION any_partition(rel oid) RETURNS oid
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION drop_sharded_table(rel oid) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION drop_global_table(rel oid) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION drop_global_tablespace(spcname text) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION global_names(kind text, name text) RETURNS bool
    AS 'MODULE_PATHNAME' LANGUAGE C;

-- foreign servers
CREATE FUNCTION foreign_server_opts(srvid oid, missing_ok bool) RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION server_class(srvid oid) RETURNS bool[]
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION validate_foreign_server(srvid oid) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION foreign_table_remote_name(rel regclass) RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION remote_user_name(srvid oid) RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION string_replace_all(str text, from_text text, to_text text) RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION check_role_select_permission(rel regclass, role text) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- host names
CREATE FUNCTION resolve_hostname(name text) RETURNS bytea
    AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION my_server_name() RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- SQL runner and connections to groups
CREATE FUNCTION ex(rgid int, command text, flags int) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION ex_rows(rgid int, command text, flags int) RETURNS SETOF record
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION bcst(command text, flags int) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION bcst_rows(command text, flags int) RETURNS SETOF record
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION ex_wait_async(rgid int) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION ex_copy(rgid int, command text, data text) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION ex_server_opts(server_options text[], user_options text[], command text)
    RETURNS SETOF record AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION take_locks() RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION is_coordinator() RETURNS bool
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION coordinator_rgid() RETURNS int
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION alter_system(name text, value text) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION repgroup_connections() RETURNS bool[]
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION parse_gid(gid text) RETURNS int8[]
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION twophase_gid() RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- compression table
CREATE FUNCTION get_compressor(name text) RETURNS int
    AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION compress_roundtrip(data bytea, algorithm int, room int) RETURNS int8[]
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
-- argument typmods of the calling expression
CREATE FUNCTION arg_typmod(value anyelement, argnum int) RETURNS int
    AS 'MODULE_PATHNAME' LANGUAGE C;

-- weft: message checks, request-body integers, queues and latches
CREATE FUNCTION weft_check_message(msg bytea) RETURNS int
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION weft_copyint(body bytea, sizes int[]) RETURNS int8[]
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION weft_queue_roundtrip(sizes int[], ring int) RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION weft_queue_send_size(total int8) RETURNS int
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION weft_latch_init_here() RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION weft_latch_set_unsent() RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
-- They reach into latches, queues and shared memory: the superuser's alone,
-- also where a role is given the schema.
REVOKE EXECUTE ON FUNCTION weft_check_message(bytea), weft_copyint(bytea, int[]),
    weft_queue_roundtrip(int[], int), weft_queue_send_size(int8), weft_latch_init_here(),
    weft_latch_set_unsent() FROM PUBLIC;
CREATE FUNCTION weft_attach() RETURNS int
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION weft_router_state() RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION weft_wakeup_fd() RETURNS int
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
REVOKE EXECUTE ON FUNCTION weft_attach(), weft_router_state(), weft_wakeup_fd() FROM PUBLIC;

-- object checks across groups
CREATE FUNCTION checkup(kind text, name text, nsp text DEFAULT NULL, extra text[] DEFAULT NULL,
                        OUT depth int, OUT object_type text, OUT object text, OUT prefix text,
                        OUT flags int, OUT message text, OUT rgids int[])
    RETURNS SETOF record AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION checkup_display_name(kind text, name text, nsp text DEFAULT NULL,
                                     extra text[] DEFAULT NULL) RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION checkup_rows(labels text[], bits int[], query text,
                             OUT depth int, OUT object_type text, OUT object text,
                             OUT prefix text, OUT flags int, OUT message text, OUT rgids int[])
    RETURNS SETOF record AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION weft_wait_incoming(delay_ms int) RETURNS int
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
REVOKE EXECUTE ON FUNCTION weft_wait_incoming(int) FROM PUBLIC;
CREATE FUNCTION weft_send(target_port int, flags int, channel int) RETURNS int
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION weft_receive(timeout_ms int) RETURNS bytea
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
REVOKE EXECUTE ON FUNCTION weft_send(int, int, int), weft_receive(int) FROM PUBLIC;
-- weft streams: a query to another node with rows back, local rows streamed
-- to another node, the stream layer's leftovers, a statistics payload
CREATE FUNCTION weft_remote_query(rgid int, query text, params text[] DEFAULT NULL,
                                  cache bool DEFAULT false) RETURNS SETOF record
    AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION weft_remote_query_bin(rgid int, query text, params bytea[] DEFAULT NULL,
                                      cache bool DEFAULT false) RETURNS SETOF record
    AS 'MODULE_PATHNAME', 'weft_remote_query' LANGUAGE C;
REVOKE EXECUTE ON FUNCTION weft_remote_query_bin(int, text, bytea[], bool) FROM PUBLIC;
CREATE FUNCTION weft_send_rows(rgid int, request text, rows text) RETURNS int
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION weft_stream_state() RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION weft_crv_stats(rgid int, payload bytea) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
REVOKE EXECUTE ON FUNCTION weft_remote_query(int, text, text[], bool),
    weft_send_rows(int, text, text), weft_stream_state(), weft_crv_stats(int, bytea) FROM PUBLIC;
CREATE FUNCTION weft_get_relation_stats(rgid int, nsp text, rel text, option int8)
    RETURNS SETOF pg_statistic AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION weft_set_relation_stats(rgid int, nsp text, rel text, attrs text, rows text)
    RETURNS int AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
REVOKE EXECUTE ON FUNCTION weft_get_relation_stats(int, text, text, int8),
    weft_set_relation_stats(int, text, text, text, text) FROM PUBLIC;
