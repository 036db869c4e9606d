\echo Use "CREATE EXTENSION quillet" to load this file. \quit

-- The schema belongs to the extension and goes with it: its creation and
-- removal are what other sessions see of CREATE and DROP EXTENSION.
CREATE SCHEMA quillet;

-- The library reads these tables by attribute number: column order matters,
-- and so do the index names.

-- Sharded tables: partitioned parents whose partitions live on the groups.
CREATE TABLE quillet.sharded_tables (
    rel            oid  NOT NULL PRIMARY KEY,  -- index sharded_tables_pkey
    nparts         int4 NOT NULL,
    colocated_with oid,
    relname        name NOT NULL,
    nspname        name NOT NULL
);
CREATE INDEX sharded_tables_colocated_with ON quillet.sharded_tables (colocated_with);

-- Global tables: replicated to every group.
CREATE TABLE quillet.global_tables (
    relid   oid  NOT NULL PRIMARY KEY,         -- index global_tables_pkey
    rgid    int4,                              -- group the table was created on
    relname name NOT NULL,
    nspname name NOT NULL
);

-- Partitions of sharded tables and the group that holds each.
CREATE TABLE quillet.parts (
    rel       oid  NOT NULL,
    partrelid oid  NOT NULL,
    rgid      int4 NOT NULL,
    CONSTRAINT parts_pkey PRIMARY KEY (rel, partrelid)
);

-- Subpartition definitions of sharded tables.
CREATE TABLE quillet.subparts (
    rel        oid  NOT NULL,
    snum       int4 NOT NULL,
    definition text NOT NULL,
    CONSTRAINT subparts_pkey PRIMARY KEY (rel, snum)
);

-- Replication groups and their postgres_fdw servers ("quillet_rg_<id>");
-- the own group has no server.
CREATE TABLE quillet.repgroups (
    id    int4 NOT NULL PRIMARY KEY,           -- index repgroups_pkey
    srvid oid
);

-- Global tablespaces with their location template.
CREATE TABLE quillet.tablespaces (
    id       int4 GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    spcname  name NOT NULL,
    location text NOT NULL
);
CREATE UNIQUE INDEX tablespaces_spcname ON quillet.tablespaces (spcname);

-- Global sequences: the interval not yet reserved and this group's block.
CREATE TABLE quillet.sequence (
    seqns   name NOT NULL,
    seqname name NOT NULL,
    seqmin  int8 NOT NULL,
    seqmax  int8 NOT NULL,
    seqblk  int8 NOT NULL,
    seqend  int8 NOT NULL,
    CONSTRAINT sequence_pkey PRIMARY KEY (seqns, seqname)
);

-- Global users: roles that exist under the same name on every group.
CREATE TABLE quillet.users (
    rolname name NOT NULL PRIMARY KEY          -- index users_pkey
);

-- Wait-for edges of this server: who waits (process number/local
-- transaction id) for whom, with both sessions' application names.
CREATE VIEW quillet.lock_graph AS
SELECT current_setting('quillet.rgid')  AS wait_rgid,
       wl.virtualtransaction            AS wait_vxid,
       current_setting('quillet.rgid')  AS hold_rgid,
       hl.virtualtransaction            AS hold_vxid,
       wa.application_name::text        AS waiter_application_name,
       ha.application_name::text        AS holder_application_name
  FROM pg_catalog.pg_stat_activity wa
 CROSS JOIN LATERAL unnest(pg_catalog.pg_blocking_pids(wa.pid)) AS b(pid)
  JOIN pg_catalog.pg_stat_activity ha ON ha.pid = b.pid
  JOIN pg_catalog.pg_locks wl
    ON wl.pid = wa.pid AND wl.locktype = 'virtualxid' AND wl.granted
  JOIN pg_catalog.pg_locks hl
    ON hl.pid = ha.pid AND hl.locktype = 'virtualxid' AND hl.granted;

-- Servers of replication groups carry weft_port and extended_features.
CREATE FUNCTION quillet.postgres_fdw_validator(text[], oid) RETURNS void
    AS 'MODULE_PATHNAME', 'quillet_postgres_fdw_validator'
    LANGUAGE C STRICT;

-- The wrapper takes the validator above.  The stock server warns that a new
-- validator may find existing options invalid; this one accepts every option
-- the stock one does.  (Settings made in the script end with it.)
SET client_min_messages = error;
ALTER FOREIGN DATA WRAPPER postgres_fdw VALIDATOR quillet.postgres_fdw_validator;

-- The wrapper depends on that validator, which would keep DROP EXTENSION
-- quillet from dropping it: when quillet itself is dropped, this trigger
-- gives the wrapper back to the stock validator first.  Drops of other
-- extensions pass untouched.
CREATE FUNCTION quillet.release_fdw_validator() RETURNS event_trigger
    AS 'MODULE_PATHNAME', 'quillet_release_fdw_validator'
    LANGUAGE C;

CREATE EVENT TRIGGER quillet_release_fdw_validator ON ddl_command_start
    WHEN TAG IN ('DROP EXTENSION') EXECUTE FUNCTION quillet.release_fdw_validator();

-- Cluster-wide transaction advisory locks: taken on every replication group.
CREATE FUNCTION quillet.advisory_xact_lock(key bigint) RETURNS void
    AS 'MODULE_PATHNAME', 'advisory_xact_lock' LANGUAGE C STRICT;
CREATE FUNCTION quillet.advisory_xact_lock(key1 int, key2 int) RETURNS void
    AS 'MODULE_PATHNAME', 'advisory_xact_lock' LANGUAGE C STRICT;
CREATE FUNCTION quillet.advisory_xact_lock_shared(key bigint) RETURNS void
    AS 'MODULE_PATHNAME', 'advisory_xact_lock_shared' LANGUAGE C STRICT;
CREATE FUNCTION quillet.advisory_xact_lock_shared(key1 int, key2 int) RETURNS void
    AS 'MODULE_PATHNAME', 'advisory_xact_lock_shared' LANGUAGE C STRICT;
CREATE FUNCTION quillet.try_advisory_xact_lock(key bigint) RETURNS bool
    AS 'MODULE_PATHNAME', 'try_advisory_xact_lock' LANGUAGE C STRICT;
CREATE FUNCTION quillet.try_advisory_xact_lock(key1 int, key2 int) RETURNS bool
    AS 'MODULE_PATHNAME', 'try_advisory_xact_lock' LANGUAGE C STRICT;
CREATE FUNCTION quillet.try_advisory_xact_lock_shared(key bigint) RETURNS bool
    AS 'MODULE_PATHNAME', 'try_advisory_xact_lock_shared' LANGUAGE C STRICT;
CREATE FUNCTION quillet.try_advisory_xact_lock_shared(key1 int, key2 int) RETURNS bool
    AS 'MODULE_PATHNAME', 'try_advisory_xact_lock_shared' LANGUAGE C STRICT;
-- Run on each group by the coordinator's broadcast.
CREATE FUNCTION quillet.qlet_lock(acquire bool, key bigint, shared bool, wait bool,
                                  own_space bool DEFAULT false) RETURNS bool
    AS 'MODULE_PATHNAME', 'qlet_lock' LANGUAGE C STRICT;

-- Node attachment (superuser only: both send text to other nodes).
CREATE FUNCTION quillet.attach_node_to_cluster(new_node_srvopts text, cluster_nodes text[],
                                               user_opts text) RETURNS void
    AS 'MODULE_PATHNAME', 'attach_node_to_cluster' LANGUAGE C;
CREATE FUNCTION quillet.execute_sql_srvopts(srvopts text, useropts text, query text)
    RETURNS SETOF record
    AS 'MODULE_PATHNAME', 'execute_sql_srvopts' LANGUAGE C;
REVOKE ALL ON FUNCTION quillet.attach_node_to_cluster(text, text[], text),
                       quillet.execute_sql_srvopts(text, text, text) FROM PUBLIC;
-- User mappings of a new group server: the attaching role and the global
-- users, each connecting as the role of the same name over there.
CREATE FUNCTION quillet.create_foreign_server_mappings(srvname text) RETURNS void
    LANGUAGE plpgsql SET search_path = pg_catalog AS $$
DECLARE
    r name;
BEGIN
    FOR r IN SELECT current_user UNION
             SELECT u.rolname FROM quillet.users u JOIN pg_roles p ON p.rolname = u.rolname
    LOOP
        EXECUTE format('CREATE USER MAPPING IF NOT EXISTS FOR %I SERVER %I OPTIONS (user %L)',
                       r, srvname, r);
    END LOOP;
END $$;
REVOKE ALL ON FUNCTION quillet.create_foreign_server_mappings(text) FROM PUBLIC;

-- Running SQL on groups (the internal ones check the caller themselves),
-- cluster state, versions and time.
CREATE FUNCTION quillet.execute_sql(rgid int, query text, no_sync_schema bool DEFAULT false,
                                    transactional bool DEFAULT true, async bool DEFAULT false)
    RETURNS void AS 'MODULE_PATHNAME', 'execute_sql' LANGUAGE C;
CREATE FUNCTION quillet.execute_sql_wait_finish(rgid int) RETURNS void
    AS 'MODULE_PATHNAME', 'execute_sql_wait_finish' LANGUAGE C;
CREATE FUNCTION quillet.execute_query(rgid int, query text, no_sync_schema bool DEFAULT false,
                                      transactional bool DEFAULT true) RETURNS SETOF record
    AS 'MODULE_PATHNAME', 'execute_query' LANGUAGE C;
CREATE FUNCTION quillet.broadcast_sql(query text, transactional bool DEFAULT true,
                                      take_locks bool DEFAULT true, async bool DEFAULT false)
    RETURNS void AS 'MODULE_PATHNAME', 'broadcast_sql' LANGUAGE C;
CREATE FUNCTION quillet.broadcast_all_sql(query text, transactional bool DEFAULT true,
                                          take_locks bool DEFAULT true, async bool DEFAULT false)
    RETURNS void AS 'MODULE_PATHNAME', 'broadcast_all_sql' LANGUAGE C;
CREATE FUNCTION quillet.broadcast_query(query text, transactional bool DEFAULT true,
                                        take_locks bool DEFAULT true, async bool DEFAULT false,
                                        include_local bool DEFAULT false,
                                        add_rgid bool DEFAULT false) RETURNS SETOF record
    AS 'MODULE_PATHNAME', 'broadcast_query' LANGUAGE C;
CREATE FUNCTION quillet.restrict_manual_call() RETURNS void
    AS 'MODULE_PATHNAME', 'restrict_manual_call' LANGUAGE C;
CREATE FUNCTION quillet.take_locks() RETURNS void
    AS 'MODULE_PATHNAME', 'take_locks' LANGUAGE C;
CREATE FUNCTION quillet.am_coordinator() RETURNS bool
    AS 'MODULE_PATHNAME', 'am_coordinator' LANGUAGE C;
CREATE FUNCTION quillet.end_remote_ddl_processing() RETURNS void
    AS 'MODULE_PATHNAME', 'end_remote_ddl_processing' LANGUAGE C;
CREATE FUNCTION quillet.enable_maintenance() RETURNS void
    AS 'MODULE_PATHNAME', 'enable_maintenance' LANGUAGE C;
CREATE FUNCTION quillet.disable_maintenance() RETURNS void
    AS 'MODULE_PATHNAME', 'disable_maintenance' LANGUAGE C;
CREATE FUNCTION quillet.maintenance_enabled() RETURNS bool
    AS 'MODULE_PATHNAME', 'maintenance_enabled' LANGUAGE C;
CREATE FUNCTION quillet.set_pre_promote_mode() RETURNS void
    AS 'MODULE_PATHNAME', 'set_pre_promote_mode' LANGUAGE C;
CREATE FUNCTION quillet.check_creating_extension() RETURNS void
    AS 'MODULE_PATHNAME', 'check_creating_extension' LANGUAGE C;
CREATE PROCEDURE quillet.update_foreign_server(rgid int, host text, port int, weft_port int,
                                               timeout int)
    AS 'MODULE_PATHNAME', 'update_foreign_server' LANGUAGE C;
CREATE FUNCTION quillet.get_library_version(check_installed bool DEFAULT false) RETURNS text
    AS 'MODULE_PATHNAME', 'get_library_version' LANGUAGE C;
CREATE FUNCTION quillet.crv_version_num() RETURNS int
    AS 'MODULE_PATHNAME', 'crv_version_num' LANGUAGE C;
CREATE FUNCTION quillet.get_instr_time() RETURNS bigint
    AS 'MODULE_PATHNAME', 'get_instr_time' LANGUAGE C;
CREATE FUNCTION quillet.get_attrs_definition(nspname text, relname text) RETURNS text
    AS 'MODULE_PATHNAME', 'get_attrs_definition' LANGUAGE C;
CREATE FUNCTION quillet.trim_csnxid_map() RETURNS bigint
    AS 'MODULE_PATHNAME', 'trim_csnxid_map' LANGUAGE C;
CREATE FUNCTION quillet.trim_csnxid_map_ext(VARIADIC "any") RETURNS bigint
    AS 'MODULE_PATHNAME', 'trim_csnxid_map_ext' LANGUAGE C;
CREATE FUNCTION quillet.xact_csn(xid xid) RETURNS bigint
    AS 'MODULE_PATHNAME', 'xact_csn' LANGUAGE C;
CREATE FUNCTION quillet.oldest_csn_snapshot(OUT csn bigint, OUT xid xid)
    AS 'MODULE_PATHNAME', 'oldest_csn_snapshot' LANGUAGE C;
CREATE FUNCTION quillet.get_twophase_gid() RETURNS text
    AS 'MODULE_PATHNAME', 'get_twophase_gid' LANGUAGE C;
CREATE FUNCTION quillet.break_distributed_deadlock(pid int) RETURNS bool
    AS 'MODULE_PATHNAME', 'break_distributed_deadlock' LANGUAGE C;
REVOKE ALL ON FUNCTION quillet.enable_maintenance(), quillet.disable_maintenance(),
                       quillet.set_pre_promote_mode() FROM PUBLIC;
CREATE FUNCTION quillet.dump_tablespaces() RETURNS text
    AS 'MODULE_PATHNAME', 'dump_tablespaces' LANGUAGE C;
-- Whether a session waits on one of the given sessions: on this server, and
-- on any group.
CREATE FUNCTION quillet.quillet_node_test_session_is_blocked(pid int, interesting_pids int[])
    RETURNS bool LANGUAGE sql STRICT
    AS 'SELECT pg_catalog.pg_isolation_test_session_is_blocked(pid, interesting_pids)';
CREATE FUNCTION quillet.quillet_test_session_is_blocked(pid int, interesting_pids int[])
    RETURNS bool AS 'MODULE_PATHNAME', 'quillet_test_session_is_blocked' LANGUAGE C;
