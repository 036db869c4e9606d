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
-- transaction id) for whom, with both sessions' application names.  Two
-- kinds: a lock wait between two sessions of this server; and a session
-- opened by another group's coordinator, joined to it through the shared
-- advisory lock its remote transaction takes (keys 0x80000000 | rgid << 18
-- | process number, and the local id, held by a session whose
-- application name names that group): the coordinator waits for the
-- session while the session runs a command, and the session waits for its
-- coordinator while it sits idle in the transaction.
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
    ON hl.pid = ha.pid AND hl.locktype = 'virtualxid' AND hl.granted
UNION ALL
SELECT CASE WHEN s.active THEN s.coordinator_rgid ELSE s.own_rgid END,
       CASE WHEN s.active THEN s.coordinator_vxid ELSE s.session_vxid END,
       CASE WHEN s.active THEN s.own_rgid ELSE s.coordinator_rgid END,
       CASE WHEN s.active THEN s.session_vxid ELSE s.coordinator_vxid END,
       CASE WHEN s.active THEN NULL ELSE s.application_name END,
       CASE WHEN s.active THEN s.application_name ELSE NULL END
  FROM (SELECT current_setting('quillet.rgid') AS own_rgid,
               ((ml.classid::int8 - 2147483648) >> 18)::text AS coordinator_rgid,
               ((ml.classid::int8 & 262143)::text || '/' || ml.objid::int8::text)
                   AS coordinator_vxid,
               vl.virtualtransaction AS session_vxid,
               sa.state = 'active' AS active,
               sa.application_name::text AS application_name
          FROM pg_catalog.pg_locks ml
          JOIN pg_catalog.pg_stat_activity sa ON sa.pid = ml.pid
          JOIN pg_catalog.pg_locks vl
            ON vl.pid = ml.pid AND vl.locktype = 'virtualxid' AND vl.granted
         WHERE ml.locktype = 'advisory' AND ml.objsubid = 2 AND ml.granted
           AND ml.mode = 'ShareLock' AND ml.classid::int8 >= 2147483648
           -- Applications may take advisory locks of the same form, and
           -- name themselves as they like: only a session proven to be the
           -- named group's part counts (it holds a lock no SQL can take,
           -- objsubid 3).  Without quillet.cluster_uuid nothing can be
           -- proven, and no session is another group's.
           AND EXISTS (SELECT 1 FROM pg_catalog.pg_locks pm
                        WHERE pm.pid = ml.pid AND pm.locktype = 'advisory'
                          AND pm.objsubid = 3 AND pm.granted
                          AND pm.database = ml.database
                          AND pm.classid::int8 = (ml.classid::int8 - 2147483648) >> 18)
           AND ml.database = (SELECT oid FROM pg_catalog.pg_database
                               WHERE datname = pg_catalog.current_database())) s;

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
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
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
-- Outcome of a transaction of this group, asked by the resolver of prepared
-- parts on other groups; and the test of a prepared part's identifier.
CREATE FUNCTION quillet.xact_status(xid xid) RETURNS text
    AS 'MODULE_PATHNAME', 'xact_status' LANGUAGE C;
-- The same for the full id that identifiers of prepared parts carry.
CREATE FUNCTION quillet.xact_status(xid xid8) RETURNS text
    AS 'MODULE_PATHNAME', 'xact_status_xid8' LANGUAGE C;
-- The same, told by where the id was handed out (the identifiers carry it):
-- "diverged" when this server's history does not hold it for sure.
CREATE FUNCTION quillet.xact_status(xid xid8, system_identifier int8, timeline int4,
                                   id_record_end pg_lsn, waits_for_standbys bool) RETURNS text
    AS 'MODULE_PATHNAME', 'xact_status_on_history' LANGUAGE C;
CREATE FUNCTION quillet.parse_gid_test(gid text) RETURNS bool
    AS 'MODULE_PATHNAME', 'parse_gid_test' LANGUAGE C;
-- The distributed deadlock detector's helpers: a backend's virtual
-- transaction id, and the cycle search on a graph given as text.
CREATE FUNCTION quillet.vxid_current(pid int4) RETURNS text
    AS 'MODULE_PATHNAME', 'vxid_current' LANGUAGE C;
CREATE FUNCTION quillet.find_deadlock_in_graph(graph text) RETURNS text
    AS 'MODULE_PATHNAME', 'find_deadlock_in_graph' LANGUAGE C;
-- Syncpoints: a cluster-wide cut of one CSN and a WAL position per group.
CREATE TYPE quillet.rgidlsn AS (rgid int, lsn pg_lsn);
-- A procedure: it commits inside, which only CALL allows.
CREATE PROCEDURE quillet.noop_transaction()
    AS 'MODULE_PATHNAME', 'noop_transaction' LANGUAGE C;
CREATE FUNCTION quillet.create_syncpoint(OUT csn int8, OUT rgidlsn quillet._rgidlsn)
    AS 'MODULE_PATHNAME', 'create_syncpoint' LANGUAGE C;
CREATE FUNCTION quillet.get_syncpoint(OUT csn text, OUT "timestamp" text, OUT rgid text,
                                      OUT lsn text) RETURNS SETOF record
    AS 'MODULE_PATHNAME', 'get_syncpoint' LANGUAGE C;
CREATE FUNCTION quillet.set_recovery_target_lsn(lsn pg_lsn) RETURNS void
    AS 'MODULE_PATHNAME', 'set_recovery_target_lsn' LANGUAGE C;
REVOKE ALL ON FUNCTION quillet.set_recovery_target_lsn(pg_lsn) FROM PUBLIC;
-- Looking for a syncpoint runs the server's restore_command and writes into
-- pg_wal: not for every user.
REVOKE ALL ON FUNCTION quillet.get_syncpoint() FROM PUBLIC;
-- Writes a syncpoint record into this server's WAL (the host's own SQL
-- function does this there); returns where the record starts.
CREATE FUNCTION quillet.pg_write_syncpoint(csn int8, "timestamp" timestamptz,
                                           rgidlsn quillet.rgidlsn[]) RETURNS pg_lsn
    AS 'MODULE_PATHNAME', 'pg_write_syncpoint' LANGUAGE C;
REVOKE ALL ON FUNCTION quillet.pg_write_syncpoint(int8, timestamptz, quillet.rgidlsn[])
    FROM PUBLIC;
REVOKE ALL ON FUNCTION quillet.enable_maintenance(), quillet.disable_maintenance(),
                       quillet.set_pre_promote_mode() FROM PUBLIC;

-- Cumulative statistics of the node: counts and times only, readable by
-- everyone as the server's own pg_stat_* functions are.
CREATE FUNCTION quillet.pg_stat_get_csn(
    OUT csn_snapshots_imported int8, OUT csn_total_import_delay interval,
    OUT csn_max_shift int8, OUT local_oldest_csn int8, OUT local_oldest_xid xid,
    OUT indoubt_threshold_incidents int8, OUT "CSNXidMap_head_csn" int8,
    OUT "CSNXidMap_head_xid" xid, OUT "CSNXidMap_tail_csn" int8, OUT "CSNXidMap_tail_xid" xid,
    OUT "CSNXidMap_last_trim" timestamptz, OUT stats_reset timestamptz)
    AS 'MODULE_PATHNAME', 'pg_stat_get_csn' LANGUAGE C VOLATILE;
CREATE FUNCTION quillet.pg_stat_get_foreign_stat_bytes(
    OUT foreign_stat_recv_bytes int8, OUT stats_reset timestamptz)
    AS 'MODULE_PATHNAME', 'pg_stat_get_foreign_stat_bytes' LANGUAGE C VOLATILE;
CREATE FUNCTION quillet.pg_stat_get_netusage(
    OUT netusage_recv_bytes numeric, OUT netusage_sent_bytes numeric, OUT stats_reset timestamptz)
    AS 'MODULE_PATHNAME', 'pg_stat_get_netusage' LANGUAGE C VOLATILE;
CREATE FUNCTION quillet.pg_stat_get_monitor(
    OUT resolved_deadlocks int8, OUT aborted_xacts int8, OUT committed_xacts int8,
    OUT errors int8, OUT stats_reset timestamptz)
    AS 'MODULE_PATHNAME', 'pg_stat_get_monitor' LANGUAGE C VOLATILE;
CREATE FUNCTION quillet.pg_stat_get_xact_time(
    OUT overall_committed_xact_time int8, OUT overall_aborted_xact_time int8,
    OUT overall_commit_time int8, OUT local_commit_time int8, OUT global_commit_time int8,
    OUT overall_abort_time int8, OUT local_abort_time int8, OUT global_abort_time int8,
    OUT stats_reset timestamptz)
    AS 'MODULE_PATHNAME', 'pg_stat_get_xact_time' LANGUAGE C VOLATILE;
-- Prepared parts of distributed transactions on this node, of every
-- database: for the administrators who resolve them, not for every user.
CREATE FUNCTION quillet.pg_get_indoubt_xacts(OUT xid xid, OUT duration_msec int8)
    RETURNS SETOF record
    AS 'MODULE_PATHNAME', 'pg_get_indoubt_xacts' LANGUAGE C VOLATILE;
REVOKE ALL ON FUNCTION quillet.pg_get_indoubt_xacts() FROM PUBLIC;
-- Replaces the planner statistics of a relation of another group with
-- those of a local relation; the caller must be able to read the local one.
CREATE FUNCTION quillet.send_statistics(nspname text, relname text, rgid int4,
                                        target_nspname text, target_relname text) RETURNS void
    AS 'MODULE_PATHNAME', 'send_statistics' LANGUAGE C VOLATILE;
REVOKE ALL ON FUNCTION quillet.send_statistics(text, text, int4, text, text) FROM PUBLIC;
CREATE FUNCTION quillet.dump_tablespaces() RETURNS text
    AS 'MODULE_PATHNAME', 'dump_tablespaces' LANGUAGE C;
-- Whether a session waits on one of the given sessions: on this server, and
-- on any group.
CREATE FUNCTION quillet.quillet_node_test_session_is_blocked(pid int, interesting_pids int[])
    RETURNS bool LANGUAGE sql STRICT
    AS 'SELECT pg_catalog.pg_isolation_test_session_is_blocked(pid, interesting_pids)';
CREATE FUNCTION quillet.quillet_test_session_is_blocked(pid int, interesting_pids int[])
    RETURNS bool AS 'MODULE_PATHNAME', 'quillet_test_session_is_blocked' LANGUAGE C;

-- Catalog comparison across groups: what is wrong, with the groups concerned.
CREATE TYPE quillet.dictionary_check_item AS (relname text, message text, repgroups int[]);
CREATE FUNCTION quillet.dictionary_check(OUT relname text, OUT message text,
                                         OUT repgroups int[]) RETURNS SETOF record
    AS 'MODULE_PATHNAME', 'dictionary_check' LANGUAGE C;
CREATE FUNCTION quillet.dictionary_check_internal() RETURNS SETOF quillet.dictionary_check_item
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    groups int[];
BEGIN
    PERFORM quillet.restrict_manual_call();
    groups := ARRAY(SELECT id FROM quillet.repgroups ORDER BY id);
    RETURN QUERY
    WITH seen AS (
        SELECT * FROM quillet.broadcast_query($q$
            SELECT 'sharded'::text, s.nspname::text, s.relname::text, s.nparts,
                   (SELECT string_agg(regexp_replace(c.relname, '_fdw$', '') || ':' || p.rgid,
                                      ',' ORDER BY regexp_replace(c.relname, '_fdw$', ''))
                      FROM quillet.parts p JOIN pg_catalog.pg_class c ON c.oid = p.partrelid
                     WHERE p.rel = s.rel)
              FROM quillet.sharded_tables s
            UNION ALL
            SELECT 'global', g.nspname::text, g.relname::text, NULL::int, NULL::text
              FROM quillet.global_tables g $q$, true, false, false, true, true)
            AS r(rgid int, kind text, nsp text, rel text, nparts int, placement text)),
    names AS (SELECT DISTINCT kind, nsp, rel FROM seen),
    missing AS (
        SELECT n.kind, n.nsp, n.rel,
               ARRAY(SELECT g FROM unnest(groups) g
                      WHERE NOT EXISTS (SELECT 1 FROM seen s WHERE s.rgid = g AND s.kind = n.kind
                                          AND s.nsp = n.nsp AND s.rel = n.rel)) AS lacking
          FROM names n),
    shapes AS (
        SELECT kind, nsp, rel, nparts, placement, array_agg(rgid ORDER BY rgid) AS members
          FROM seen GROUP BY kind, nsp, rel, nparts, placement)
    SELECT format('%I.%I', m.nsp, m.rel), format('%s table is missing on some replication groups',
                                                 m.kind), m.lacking
      FROM missing m WHERE cardinality(m.lacking) > 0
    UNION ALL
    SELECT format('%I.%I', s.nsp, s.rel),
           'partitions of sharded table differ between replication groups', s.members
      FROM shapes s
     WHERE s.kind = 'sharded'
       AND (SELECT count(*) FROM shapes o WHERE (o.kind, o.nsp, o.rel) = (s.kind, s.nsp, s.rel)) > 1;
END $$;
REVOKE ALL ON FUNCTION quillet.dictionary_check_internal() FROM PUBLIC;

-- Distribution of a new sharded table, run by the coordinator after the
-- parent exists on every group: partition i goes to the i-th group in
-- turn (or beside partition i of the colocated table); every group then
-- makes its own partitions and foreign partitions and records them.
CREATE FUNCTION quillet.hash_shard_table(relname text, nparts int, colocate_with text DEFAULT NULL,
                                         with_options text DEFAULT NULL,
                                         partition_by text DEFAULT NULL,
                                         partition_bounds text DEFAULT NULL) RETURNS void
    LANGUAGE plpgsql AS $$
DECLARE
    rel regclass := relname::regclass;  -- as the statement named it
    qualified text;
    groups int[];
    owners int[];
    colocated regclass;
    call text;
    bounds text[];
BEGIN
    PERFORM quillet.restrict_manual_call();
    SELECT format('%I.%I', n.nspname, c.relname) INTO qualified
      FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
     WHERE c.oid = rel;
    IF colocate_with IS NOT NULL THEN
        colocated := colocate_with::regclass;
        owners := quillet.colocated_partition_owners(colocated, nparts);
    ELSE
        groups := ARRAY(SELECT id FROM quillet.repgroups ORDER BY id);
        owners := ARRAY(SELECT groups[i % cardinality(groups) + 1]
                          FROM generate_series(0, nparts - 1) i);
    END IF;
    -- Other groups know the colocated table by name, not by this oid.
    call := format('SELECT quillet.create_hash_partitions(%L, %s, %L, %L, %L, %L)',
                   qualified, nparts, owners,
                   (SELECT format('%I.%I', s.nspname, s.relname) FROM quillet.sharded_tables s
                     WHERE s.rel = colocated),
                   with_options, partition_by);
    EXECUTE call;
    PERFORM quillet.broadcast_sql(call, true, false, false);
    IF partition_bounds IS NOT NULL THEN
        bounds := partition_bounds::text[];
        FOR i IN 1 .. coalesce(array_length(bounds, 1), 0) LOOP
            IF array_length(bounds, 2) <> 2 THEN
                RAISE EXCEPTION 'failed to parse property "partition_bounds"'
                    USING ERRCODE = '2202E';
            END IF;
            PERFORM quillet.create_subpart(rel, i - 1,
                                           ARRAY[bounds[i][1], bounds[i][2]]);
        END LOOP;
    END IF;
END $$;
REVOKE ALL ON FUNCTION quillet.hash_shard_table(text, int, text, text, text, text) FROM PUBLIC;

-- Groups that hold partitions 0 .. nparts-1 of a sharded table.
CREATE FUNCTION quillet.colocated_partition_owners(rel regclass, nparts int) RETURNS int[]
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    known int;
    owners int[];
BEGIN
    SELECT s.nparts INTO known FROM quillet.sharded_tables s WHERE s.rel = colocated_partition_owners.rel;
    IF known IS NULL THEN
        RAISE EXCEPTION 'relation "%" is not a sharded table', rel USING ERRCODE = '0A000';
    END IF;
    IF known <> nparts THEN
        RAISE EXCEPTION 'num_parts must be % as in colocated table "%"', known, rel
            USING ERRCODE = '0A000';
    END IF;
    owners := ARRAY(
        SELECT p.rgid FROM generate_series(0, nparts - 1) i
          JOIN quillet.parts p ON p.rel = colocated_partition_owners.rel
          JOIN pg_class c ON c.oid = p.partrelid
         WHERE pg_get_expr(c.relpartbound, c.oid)
               = format('FOR VALUES WITH (modulus %s, remainder %s)', nparts, i)
         ORDER BY i);
    IF cardinality(owners) <> nparts THEN
        RAISE EXCEPTION 'cannot find the partitions of colocated table "%"', rel;
    END IF;
    RETURN owners;
END $$;
REVOKE ALL ON FUNCTION quillet.colocated_partition_owners(regclass, int) FROM PUBLIC;

-- One group's part of the distribution.  A partitioned table with foreign
-- partitions can hold no unique index and no foreign key, so the parent's
-- keys move to the partitions this group holds: rows of one key hash to
-- one partition, which lives on exactly one group, so each key is still
-- enforced once for the whole table.
CREATE TYPE quillet.table_key AS (name name, kind "char", refrel oid, def text);
CREATE FUNCTION quillet.create_hash_partitions(relname text, nparts int, owners int[],
                                               colocate_with text, with_options text,
                                               partition_by text) RETURNS void
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    rel regclass := relname::regclass;
    me int := current_setting('quillet.rgid')::int;
    nsp name;
    base name;
    part name;
    opts text := '';
    sub text := '';
    keys quillet.table_key[];
    key quillet.table_key;
    target regclass;
    parts regclass[] := '{}';
BEGIN
    PERFORM quillet.restrict_manual_call();
    SELECT n.nspname, c.relname INTO nsp, base
      FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = rel;
    -- A partition is named after the table with "_<n>" and, held by another
    -- group, "_fdw": a name cut short would clash with a sibling's.
    IF octet_length(base || '_' || (nparts - 1) || '_fdw') >= 64 THEN
        RAISE EXCEPTION 'partition name "%" would be too long', base || '_' || (nparts - 1) || '_fdw'
            USING ERRCODE = '42622', HINT = 'Choose a shorter name for the table.';
    END IF;
    IF partition_by IS NOT NULL THEN
        sub := format(' PARTITION BY RANGE (%s)', partition_by);
    ELSIF coalesce(with_options, '') <> '' THEN
        opts := format(' WITH (%s)', with_options);
    END IF;
    -- Keys first, then foreign keys, which may lean on them.
    keys := ARRAY(SELECT (conname, contype, confrelid, pg_get_constraintdef(oid))::quillet.table_key
                    FROM pg_constraint WHERE conrelid = rel AND contype IN ('p', 'u', 'f')
                   ORDER BY contype = 'f', conname);
    IF cardinality(keys) > 0 AND sub <> '' THEN
        RAISE EXCEPTION 'primary key, unique and foreign key constraints are not supported '
                        'on subpartitioned sharded tables' USING ERRCODE = '0A000';
    END IF;
    FOR j IN REVERSE cardinality(keys) .. 1 LOOP
        EXECUTE format('ALTER TABLE ONLY %I.%I DROP CONSTRAINT %I', nsp, base, (keys[j]).name);
    END LOOP;
    FOR i IN 0 .. nparts - 1 LOOP
        part := base || '_' || i;
        IF owners[i + 1] = me OR sub <> '' THEN
            EXECUTE format('CREATE TABLE %I.%I PARTITION OF %I.%I'
                           ' FOR VALUES WITH (MODULUS %s, REMAINDER %s)%s%s',
                           nsp, part, nsp, base, nparts, i, sub, opts);
            FOREACH key IN ARRAY keys LOOP
                IF key.kind = 'f' AND (key.refrel = rel::oid OR EXISTS (
                        SELECT 1 FROM quillet.sharded_tables s WHERE s.rel = key.refrel)) THEN
                    -- Rows of one key meet in the partition of the same hash.
                    SELECT c.oid::regclass INTO target FROM pg_inherits h
                      JOIN pg_class c ON c.oid = h.inhrelid
                     WHERE h.inhparent = key.refrel
                       AND pg_get_expr(c.relpartbound, c.oid)
                           = format('FOR VALUES WITH (modulus %s, remainder %s)', nparts, i);
                    IF key.refrel = rel::oid THEN
                        target := format('%I.%I', nsp, part)::regclass;
                    END IF;
                    key.def := regexp_replace(key.def, 'REFERENCES [^(]+\(',
                                             'REFERENCES ' || target::text || '(');
                END IF;
                EXECUTE format('ALTER TABLE %I.%I ADD CONSTRAINT %I %s', nsp, part,
                               left(key.name, 50) || '_' || i, key.def);
            END LOOP;
        ELSE
            part := part || '_fdw';
            EXECUTE format('CREATE FOREIGN TABLE %I.%I PARTITION OF %I.%I'
                           ' FOR VALUES WITH (MODULUS %s, REMAINDER %s)'
                           ' SERVER %I OPTIONS (schema_name %L, table_name %L)',
                           nsp, part, nsp, base, nparts, i, 'quillet_rg_' || owners[i + 1],
                           nsp, base || '_' || i);
        END IF;
        parts := parts || format('%I.%I', nsp, part)::regclass;
    END LOOP;
    PERFORM quillet.record_sharded_table(rel, nparts, colocate_with::regclass, parts, owners);
END $$;
REVOKE ALL ON FUNCTION quillet.create_hash_partitions(text, int, int[], text, text, text)
    FROM PUBLIC;

-- Catalog writers of the distribution: they run for the owner of the new
-- table, who need not be able to write the catalog itself.
CREATE FUNCTION quillet.record_sharded_table(rel regclass, nparts int, colocated regclass,
                                             parts regclass[], owners int[]) RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM quillet.restrict_manual_call();
    INSERT INTO quillet.sharded_tables
    SELECT c.oid, nparts, colocated, c.relname, n.nspname
      FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = rel;
    INSERT INTO quillet.parts SELECT rel, p, o FROM unnest(parts, owners) AS u(p, o);
END $$;
CREATE FUNCTION quillet.record_global_table(relname text, rgid int) RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM quillet.restrict_manual_call();
    INSERT INTO quillet.global_tables
    SELECT c.oid, record_global_table.rgid, c.relname, n.nspname
      FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
     WHERE c.oid = record_global_table.relname::regclass;
    PERFORM quillet.create_global_table_triggers(record_global_table.relname::regclass);
END $$;
-- Records a new global table on every group.
CREATE FUNCTION quillet.make_table_global(relname text) RETURNS void
    LANGUAGE plpgsql AS $$
DECLARE
    call text;
BEGIN
    PERFORM quillet.restrict_manual_call();
    -- Resolved as the statement named it; the other groups get the full name.
    SELECT format('SELECT quillet.record_global_table(%L, %s)', format('%I.%I', n.nspname, c.relname),
                  pg_catalog.current_setting('quillet.rgid'))
      INTO call
      FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
     WHERE c.oid = make_table_global.relname::regclass;
    EXECUTE call;
    PERFORM quillet.broadcast_sql(call, true, false, false);
END $$;
CREATE FUNCTION quillet.record_sharded_subparts(rel oid, snum int, definition text) RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM quillet.restrict_manual_call();
    INSERT INTO quillet.subparts VALUES (rel, snum, definition);
END $$;
CREATE FUNCTION quillet.delete_sharded_subpart(rel oid, snum int) RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM quillet.restrict_manual_call();
    DELETE FROM quillet.subparts s WHERE s.rel = delete_sharded_subpart.rel
                                     AND s.snum = delete_sharded_subpart.snum;
END $$;
REVOKE ALL ON FUNCTION quillet.record_sharded_table(regclass, int, regclass, regclass[], int[]),
                       quillet.record_global_table(text, int), quillet.make_table_global(text),
                       quillet.record_sharded_subparts(oid, int, text),
                       quillet.delete_sharded_subpart(oid, int) FROM PUBLIC;

-- Subpartitions of sharded tables, on every group; where a key lives.
CREATE FUNCTION quillet.create_subpart(rel regclass, snum int, bounds text[]) RETURNS void
    AS 'MODULE_PATHNAME', 'create_subpart' LANGUAGE C;
CREATE FUNCTION quillet.attach_subpart(rel regclass, snum int, bounds text[]) RETURNS void
    AS 'MODULE_PATHNAME', 'attach_subpart' LANGUAGE C;
CREATE FUNCTION quillet.detach_subpart(rel regclass, snum int) RETURNS void
    AS 'MODULE_PATHNAME', 'detach_subpart' LANGUAGE C;
CREATE FUNCTION quillet.drop_subpart(rel regclass, snum int) RETURNS void
    AS 'MODULE_PATHNAME', 'drop_subpart' LANGUAGE C;
CREATE FUNCTION quillet.get_partition_for_value(rel regclass, VARIADIC "any",
                                                OUT rgid int4, OUT local_nspname text,
                                                OUT local_relname text, OUT remote_nspname text,
                                                OUT remote_relname text) RETURNS record
    AS 'MODULE_PATHNAME', 'get_partition_for_value' LANGUAGE C;

-- Run on every member while a node attaches: the member must know exactly
-- the groups the new node was given (itself aside).  The lock makes a
-- second node attaching at the same time wait for the first, and then fail.
-- Attach records groups and servers only: a node joining a cluster that
-- already holds sharded tables, global tables or global sequences would
-- lack them, and their routed DDL and blocks would fail everywhere.
CREATE FUNCTION quillet.check_attach_unpopulated(new_rgid int) RETURNS void
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF EXISTS (SELECT 1 FROM quillet.sharded_tables) OR EXISTS (SELECT 1 FROM quillet.global_tables)
       OR EXISTS (SELECT 1 FROM quillet.sequence) THEN
        RAISE EXCEPTION 'cannot attach replication group % to a cluster that holds sharded tables, '
                        'global tables or global sequences', new_rgid
            USING ERRCODE = '55000',
                  DETAIL = format('Replication group %s holds such objects; attaching a node does '
                                  'not copy them.', current_setting('quillet.rgid')),
                  HINT = 'Attach every node before creating them; README.md says how to add a '
                         'node to a populated cluster.';
    END IF;
END $$;
REVOKE ALL ON FUNCTION quillet.check_attach_unpopulated(int) FROM PUBLIC;

CREATE FUNCTION quillet.check_attach_membership(new_rgid int, members int[]) RETURNS void
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    known int[];
BEGIN
    LOCK TABLE quillet.repgroups IN SHARE ROW EXCLUSIVE MODE;
    PERFORM quillet.check_attach_unpopulated(new_rgid);
    known := ARRAY(SELECT id FROM quillet.repgroups WHERE id <> new_rgid ORDER BY id);
    IF known <> ARRAY(SELECT DISTINCT m FROM unnest(members) m ORDER BY m) THEN
        RAISE EXCEPTION 'cluster membership changed while attaching replication group %', new_rgid
            USING ERRCODE = '40001',
                  DETAIL = format('Replication group %s knows groups %s, the new node was given %s.',
                                  current_setting('quillet.rgid'), known, members),
                  HINT = 'Attach the node again with the current list of cluster nodes.';
    END IF;
END $$;
REVOKE ALL ON FUNCTION quillet.check_attach_membership(int, int[]) FROM PUBLIC;

-- Global tables: changes made on a coordinator are shipped to the other
-- groups by these triggers, created on every group with the list of the
-- groups beside it and the table's primary-key columns.
CREATE FUNCTION quillet.gt_modify() RETURNS trigger
    AS 'MODULE_PATHNAME', 'gt_modify' LANGUAGE C;
CREATE FUNCTION quillet.gt_constraints() RETURNS trigger
    AS 'MODULE_PATHNAME', 'gt_constraints' LANGUAGE C;
CREATE FUNCTION quillet.create_global_table_triggers(rel regclass) RETURNS void
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    groups text;
    keys text;
BEGIN
    SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') INTO groups
      FROM quillet.repgroups WHERE id <> current_setting('quillet.rgid')::int;
    SELECT coalesce(string_agg(quote_ident(a.attname), ',' ORDER BY k.n), '') INTO keys
      FROM pg_index i
     CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, n)
      JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum
     WHERE i.indrelid = rel AND i.indisprimary;
    EXECUTE format('CREATE TRIGGER quillet_gt_insert AFTER INSERT ON %s REFERENCING NEW TABLE AS '
                   'quillet_new FOR EACH STATEMENT EXECUTE FUNCTION quillet.gt_modify(%L, %L)',
                   rel, groups, keys);
    EXECUTE format('CREATE TRIGGER quillet_gt_delete AFTER DELETE ON %s REFERENCING OLD TABLE AS '
                   'quillet_old FOR EACH STATEMENT EXECUTE FUNCTION quillet.gt_modify(%L, %L)',
                   rel, groups, keys);
    EXECUTE format('CREATE TRIGGER quillet_gt_update AFTER UPDATE ON %s FOR EACH ROW '
                   'EXECUTE FUNCTION quillet.gt_modify(%L, %L)', rel, groups, keys);
    EXECUTE format('CREATE TRIGGER quillet_gt_truncate AFTER TRUNCATE ON %s FOR EACH STATEMENT '
                   'EXECUTE FUNCTION quillet.gt_modify(%L)', rel, groups);
    EXECUTE format('CREATE TRIGGER quillet_gt_constraints BEFORE INSERT OR UPDATE OR DELETE ON %s '
                   'FOR EACH STATEMENT EXECUTE FUNCTION quillet.gt_constraints()', rel);
END $$;
REVOKE ALL ON FUNCTION quillet.create_global_table_triggers(regclass) FROM PUBLIC;

-- Global sequences at run time.  nextval of a global sequence is planned as
-- next_value; the two reservation calls come from other groups while one of
-- them reserves a block.
CREATE FUNCTION quillet.next_value(seq oid) RETURNS int8
    AS 'MODULE_PATHNAME', 'next_value' LANGUAGE C;
CREATE FUNCTION quillet.sequence_reserve_begin(seqns name, seqname name) RETURNS int8
    AS 'MODULE_PATHNAME', 'sequence_reserve_begin' LANGUAGE C;
CREATE FUNCTION quillet.sequence_reserve_end(seqns name, seqname name, value int8) RETURNS void
    AS 'MODULE_PATHNAME', 'sequence_reserve_end' LANGUAGE C;
-- The lock an ALTER of a global sequence takes on every group, in group
-- order, before any group changes; the sequence's owner only, as ALTER.
CREATE FUNCTION quillet.lock_global_sequence(seqns name, seqname name) RETURNS void
    AS 'MODULE_PATHNAME', 'lock_global_sequence' LANGUAGE C;

-- Global sequence DDL.  Stock's grammar has no place for the options
-- `global` and `block_size`: create_sequence takes a CREATE SEQUENCE
-- statement and adds them; alter_sequence gives a sequence a new block size.
CREATE FUNCTION quillet.create_sequence(statement text, global boolean DEFAULT true,
                                        block_size int8 DEFAULT NULL) RETURNS void
    AS 'MODULE_PATHNAME', 'sequence_statement' LANGUAGE C;
CREATE FUNCTION quillet.alter_sequence(sequence text, block_size int8) RETURNS void
    AS 'MODULE_PATHNAME', 'sequence_statement' LANGUAGE C;
CREATE FUNCTION quillet.reset_sequence(seqns name, seqname name) RETURNS void
    AS 'MODULE_PATHNAME', 'reset_sequence' LANGUAGE C;
-- The group's row of a new global sequence: no block reserved yet.
CREATE FUNCTION quillet.register_global_sequence(seqns name, seqname name, minimum int8,
                                                 maximum int8, block_size int8) RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM quillet.restrict_manual_call();
    INSERT INTO quillet.sequence VALUES (seqns, seqname, minimum, maximum, block_size, 0);
END $$;
REVOKE ALL ON FUNCTION quillet.register_global_sequence(name, name, int8, int8, int8)
    FROM PUBLIC;

-- Changes to existing sharded and global tables.  The library runs these
-- on each group (inside a utility script), after the group has applied the
-- statement itself.

-- The objects that ship a global table's changes are the triggers that
-- run functions of schema quillet.
CREATE FUNCTION quillet.drop_global_table_objects(rel oid) RETURNS void
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    t record;
BEGIN
    PERFORM quillet.restrict_manual_call();
    FOR t IN SELECT tg.tgname, c.relname, n.nspname
               FROM pg_trigger tg JOIN pg_proc p ON p.oid = tg.tgfoid
               JOIN pg_class c ON c.oid = tg.tgrelid
               JOIN pg_namespace n ON n.oid = c.relnamespace
              WHERE tg.tgrelid = rel AND NOT tg.tgisinternal
                AND p.pronamespace = 'quillet'::regnamespace
    LOOP
        EXECUTE format('DROP TRIGGER %I ON %I.%I', t.tgname, t.nspname, t.relname);
    END LOOP;
END $$;

-- Rebuilt after the table's name, schema or row shape changed: the key
-- columns are an argument of the shipping trigger.
CREATE FUNCTION quillet.recreate_global_table_objects(rel oid) RETURNS void
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM quillet.restrict_manual_call();
    PERFORM quillet.drop_global_table_objects(rel);
    PERFORM quillet.create_global_table_triggers(rel);
END $$;

-- A partition of a sharded table (foreign or not) gets the table's new owner.
CREATE FUNCTION quillet.change_table_owner(nspname text, relname text, owner text,
                                           is_foreign bool) RETURNS void
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM quillet.restrict_manual_call();
    EXECUTE format('ALTER %s TABLE %I.%I OWNER TO %I',
                   CASE WHEN is_foreign THEN 'FOREIGN' ELSE '' END, nspname, relname, owner);
END $$;

-- A global table becomes a plain table on every group (run by the
-- coordinator; the other groups run forget_global_table).
CREATE FUNCTION quillet.make_table_local(rel oid) RETURNS void
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    call text;
BEGIN
    PERFORM quillet.restrict_manual_call();
    SELECT format('SELECT quillet.forget_global_table(%L)', format('%I.%I', n.nspname, c.relname))
      INTO call
      FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = rel;
    EXECUTE call;
    PERFORM quillet.broadcast_sql(call, true, false, false);
END $$;
CREATE FUNCTION quillet.forget_global_table(relname text) RETURNS void
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    rel regclass := relname::regclass;
BEGIN
    PERFORM quillet.restrict_manual_call();
    PERFORM quillet.drop_global_table_objects(rel);
    PERFORM quillet.unrecord_global_table(rel);
END $$;

-- Catalog writers: they run for the owner of the table, who need not be
-- able to write the catalog itself.
CREATE FUNCTION quillet.unrecord_global_table(rel oid) RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM quillet.restrict_manual_call();
    DELETE FROM quillet.global_tables g WHERE g.relid = rel;
END $$;
CREATE FUNCTION quillet.update_sharded_table_name(rel oid, relname text) RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM quillet.restrict_manual_call();
    UPDATE quillet.sharded_tables s SET relname = update_sharded_table_name.relname
     WHERE s.rel = update_sharded_table_name.rel;
END $$;
CREATE FUNCTION quillet.update_global_table_name(rel oid, relname text) RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM quillet.restrict_manual_call();
    UPDATE quillet.global_tables g SET relname = update_global_table_name.relname
     WHERE g.relid = rel;
END $$;
CREATE FUNCTION quillet.update_sharded_table_schema(rel oid, nspname text) RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM quillet.restrict_manual_call();
    UPDATE quillet.sharded_tables s SET nspname = update_sharded_table_schema.nspname
     WHERE s.rel = update_sharded_table_schema.rel;
END $$;
CREATE FUNCTION quillet.update_global_table_schema(rel oid, nspname text) RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM quillet.restrict_manual_call();
    UPDATE quillet.global_tables g SET nspname = update_global_table_schema.nspname
     WHERE g.relid = rel;
END $$;
CREATE FUNCTION quillet.update_sequences_schema(old_nspname text, new_nspname text) RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM quillet.restrict_manual_call();
    UPDATE quillet.sequence SET seqns = new_nspname WHERE seqns = old_nspname;
END $$;
-- Global sequences of a table's columns, before the table moves to another
-- schema (they move with it).
CREATE FUNCTION quillet.update_table_sequences_schema(rel oid, nspname text) RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM quillet.restrict_manual_call();
    UPDATE quillet.sequence s SET seqns = update_table_sequences_schema.nspname
      FROM pg_depend d JOIN pg_class c ON c.oid = d.objid
      JOIN pg_namespace n ON n.oid = c.relnamespace
     WHERE d.classid = 'pg_class'::regclass AND d.refclassid = 'pg_class'::regclass
       AND d.refobjid = rel AND c.relkind = 'S'
       AND s.seqname = c.relname AND s.seqns = n.nspname;
END $$;
REVOKE ALL ON FUNCTION quillet.drop_global_table_objects(oid),
                       quillet.recreate_global_table_objects(oid),
                       quillet.change_table_owner(text, text, text, bool),
                       quillet.make_table_local(oid), quillet.forget_global_table(text),
                       quillet.unrecord_global_table(oid),
                       quillet.update_sharded_table_name(oid, text),
                       quillet.update_global_table_name(oid, text),
                       quillet.update_sharded_table_schema(oid, text),
                       quillet.update_global_table_schema(oid, text),
                       quillet.update_sequences_schema(text, text),
                       quillet.update_table_sequences_schema(oid, text) FROM PUBLIC;

-- Global tablespaces: the record each group keeps of a tablespace made on
-- every group from one location template.  Called by the library inside
-- its own statements only.
CREATE FUNCTION quillet.register_global_tablespace(spcname text, location text) RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM quillet.restrict_manual_call();
    INSERT INTO quillet.tablespaces (spcname, location)
    VALUES (register_global_tablespace.spcname, register_global_tablespace.location);
END $$;
CREATE FUNCTION quillet.rename_global_tablespace(old_name text, new_name text) RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM quillet.restrict_manual_call();
    UPDATE quillet.tablespaces SET spcname = new_name WHERE spcname = old_name;
END $$;

-- Global users.  The session user may act on a role when it is a superuser,
-- the role itself, or a role with CREATEROLE and ADMIN OPTION on it.  No
-- role (NULL) is one it may act on.  Guards test IS NOT TRUE: a NULL
-- answer refuses.
CREATE FUNCTION quillet.may_manage_role(rolname text) RETURNS bool
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
    SELECT may_manage_role.rolname IS NOT NULL
           AND coalesce(r.rolsuper OR session_user::text = may_manage_role.rolname
                        OR (r.rolcreaterole AND pg_has_role(session_user, may_manage_role.rolname,
                                                            'MEMBER WITH ADMIN OPTION')), false)
      FROM pg_roles r WHERE r.rolname = session_user
$$;
-- A role's mapping for one server made anew from parse trees (user rolname,
-- and the password when not NULL): no statement text holds the password.
CREATE FUNCTION quillet.replace_user_mapping(rolname text, srvname text, password text)
    RETURNS void AS 'MODULE_PATHNAME', 'replace_user_mapping' LANGUAGE C;
REVOKE ALL ON FUNCTION quillet.replace_user_mapping(text, text, text) FROM PUBLIC;
-- The mappings of a global user to every other group's server: it connects
-- there as itself with its own password (NULL: none).
CREATE FUNCTION quillet.update_mappings_for_global_user_local(rolname text, password text)
    RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    srv name;
BEGIN
    IF quillet.may_manage_role(rolname) IS NOT TRUE
       OR NOT EXISTS (SELECT FROM quillet.users u
                       WHERE u.rolname = update_mappings_for_global_user_local.rolname) THEN
        RAISE EXCEPTION 'permission denied to change the mappings of role "%"', rolname
            USING ERRCODE = '42501';
    END IF;
    FOR srv IN SELECT s.srvname FROM quillet.repgroups g
                 JOIN pg_foreign_server s ON s.oid = g.srvid LOOP
        -- From parse trees: no statement text holds the password.
        PERFORM quillet.replace_user_mapping(rolname, srv, password);
    END LOOP;
EXCEPTION WHEN OTHERS THEN
    -- The password must not reach the error's context.
    RAISE EXCEPTION 'could not set the mappings of global user "%": %', rolname, SQLERRM
        USING ERRCODE = SQLSTATE;
END $$;
-- A new global user on this group: registered, with its mappings.
CREATE FUNCTION quillet.register_global_user_local(rolname text, password text) RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF NOT EXISTS (SELECT FROM quillet.users u WHERE u.rolname = session_user) THEN
        RAISE EXCEPTION 'cannot CREATE global role by non-global user' USING ERRCODE = '0A000';
    END IF;
    INSERT INTO quillet.users VALUES (rolname) ON CONFLICT DO NOTHING;
    PERFORM quillet.update_mappings_for_global_user_local(rolname, password);
END $$;
CREATE FUNCTION quillet.register_global_user(rolname text, password text) RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM quillet.restrict_manual_call();
    PERFORM quillet.register_global_user_local(rolname, password);
END $$;
CREATE FUNCTION quillet.deregister_global_user_local(rolname text) RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    srv name;
BEGIN
    IF quillet.may_manage_role(rolname) IS NOT TRUE THEN
        RAISE EXCEPTION 'permission denied to drop role "%"', rolname USING ERRCODE = '42501';
    END IF;
    FOR srv IN SELECT s.srvname FROM quillet.repgroups g
                 JOIN pg_foreign_server s ON s.oid = g.srvid LOOP
        EXECUTE format('DROP USER MAPPING IF EXISTS FOR %I SERVER %I', rolname, srv);
    END LOOP;
    DELETE FROM quillet.users u WHERE u.rolname = deregister_global_user_local.rolname;
END $$;
-- The other groups receive a global user's password as COPY data into
-- this view (neither logged nor shown in pg_stat_activity): the role gets
-- it, the user is registered if new, and its mappings are refreshed.  The
-- trigger runs with the rights of the session, so ALTER ROLE checks them.
-- ALTER ROLE ... PASSWORD from its parse tree, with the caller's rights:
-- no statement text holds the password.
CREATE FUNCTION quillet.set_global_user_password(rolname text, password text) RETURNS void
    AS 'MODULE_PATHNAME', 'set_global_user_password' LANGUAGE C;
CREATE VIEW quillet.global_user_passwords AS
    SELECT NULL::text AS rolname, NULL::text AS password WHERE false;
CREATE FUNCTION quillet.receive_global_user_password() RETURNS trigger
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    BEGIN
        PERFORM quillet.set_global_user_password(NEW.rolname, NEW.password);
    EXCEPTION WHEN OTHERS THEN
        RAISE EXCEPTION 'could not set the password of global user "%": %', NEW.rolname,
            SQLERRM USING ERRCODE = SQLSTATE;
    END;
    PERFORM quillet.register_global_user_local(NEW.rolname, NEW.password);
    RETURN NULL;
END $$;
CREATE TRIGGER receive_global_user_password INSTEAD OF INSERT ON quillet.global_user_passwords
    FOR EACH ROW EXECUTE FUNCTION quillet.receive_global_user_password();
GRANT INSERT ON quillet.global_user_passwords TO PUBLIC;
-- weft: this process's transport slot
CREATE FUNCTION quillet.get_backend_id() RETURNS int
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
-- weft: the plan caches of one executor worker of every other group
CREATE FUNCTION quillet.mp_plan_cache(OUT rgid int4, OUT worker int4, OUT query text,
    OUT generic_plans int8, OUT generic_replans int8, OUT custom_plans int8, OUT plan_bytes int8)
    RETURNS SETOF record AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
REVOKE ALL ON FUNCTION quillet.mp_plan_cache() FROM PUBLIC;
-- weft: tests and benchmarks
CREATE FUNCTION quillet.weft_execute_sql_at(query text, server text, wait bool DEFAULT false)
    RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION quillet.weft_test_closing_packet(server text) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION quillet.bench_any(query text, duration int4) RETURNS int4
    AS 'MODULE_PATHNAME' LANGUAGE C;
-- an echo benchmark with the executor workers of one or more servers' nodes:
-- messages per second
CREATE FUNCTION quillet.bench_ev(servers text, payload text DEFAULT '', duration int4 DEFAULT 0,
    burst int4 DEFAULT 1, count int4 DEFAULT 0, sleep int4 DEFAULT 0) RETURNS int4
    AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION quillet.bench_ev(servers text[], payload text DEFAULT '',
    duration int4 DEFAULT 0, burst int4 DEFAULT 1, count int4 DEFAULT 0, sleep int4 DEFAULT 0)
    RETURNS int4 AS 'MODULE_PATHNAME' LANGUAGE C;
REVOKE ALL ON FUNCTION quillet.weft_execute_sql_at(text, text, bool),
    quillet.weft_test_closing_packet(text), quillet.bench_any(text, int4),
    quillet.bench_ev(text, text, int4, int4, int4, int4),
    quillet.bench_ev(text[], text, int4, int4, int4, int4) FROM PUBLIC;

-- weft: the local router's state.  Routes, links, process channels and
-- waiting jobs show other sessions' streams and queries: the functions
-- return rows only to roles with the privileges of pg_read_all_stats (the
-- others get none).  A snapshot from weft_rbc_snap() can be decoded later
-- by weft_routes, weft_backends and weft_connects.  Resetting the
-- statistics is for the superuser unless granted, like pg_stat_reset.
CREATE FUNCTION quillet.weft_routes(snapshot bytea DEFAULT NULL)
    RETURNS TABLE (route_hash int, origin_ip inet, origin_port int, channel int, cn_index int,
                   backend_id int, pending_bytes int8, pending_messages int8, cn_refs int[])
    AS 'MODULE_PATHNAME' LANGUAGE C CALLED ON NULL INPUT;
CREATE FUNCTION quillet.weft_connects(snapshot bytea DEFAULT NULL)
    RETURNS TABLE (link int, reg_ip inet, reg_port int, reading bool, writing bool,
                   outgoing bool, state text, queued_bytes int8, queued_messages int8,
                   blocked_by int, blocks int[], route_hashes int[], read_age_us int8,
                   write_age_us int8)
    AS 'MODULE_PATHNAME' LANGUAGE C CALLED ON NULL INPUT;
CREATE FUNCTION quillet.weft_backends(snapshot bytea DEFAULT NULL)
    RETURNS TABLE (channel int, pid int, attached bool, reading bool, writing bool,
                   is_worker bool, backlog_bytes int8, backlog_messages int8, blocked_by int,
                   blocks int[], route_hashes int[], incoming_bytes int8, outgoing_bytes int8,
                   read_age_us int8, write_age_us int8)
    AS 'MODULE_PATHNAME' LANGUAGE C CALLED ON NULL INPUT;
CREATE FUNCTION quillet.weft_routing(snapshot bytea DEFAULT NULL)
    RETURNS TABLE (route_hash int, origin_ip inet, origin_port int, channel int, cn_index int,
                   backend_id int, pending_bytes int8, pending_messages int8, cn_refs int[],
                   bk_channel int, bk_pid int, bk_attached bool, bk_reading bool,
                   bk_writing bool, bk_is_worker bool, bk_backlog_bytes int8,
                   bk_backlog_messages int8, bk_blocked_by int, bk_blocks int[],
                   bk_route_hashes int[], bk_incoming_bytes int8, bk_outgoing_bytes int8,
                   bk_read_age_us int8, bk_write_age_us int8,
                   cn_link int, cn_reg_ip inet, cn_reg_port int, cn_reading bool,
                   cn_writing bool, cn_outgoing bool, cn_state text, cn_queued_bytes int8,
                   cn_queued_messages int8, cn_blocked_by int, cn_blocks int[],
                   cn_route_hashes int[], cn_read_age_us int8, cn_write_age_us int8)
    AS 'MODULE_PATHNAME' LANGUAGE C CALLED ON NULL INPUT;
CREATE FUNCTION quillet.weft_pending_jobs()
    RETURNS TABLE (job_hash int, origin_ip inet, origin_port int, channel int, cn_index int,
                   pending_bytes int8, pending_messages int8, description text)
    AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION quillet.weft_get_statinfo()
    RETURNS TABLE (router_pid int, registered timestamptz, bytes_by_type text,
                   messages_by_type text, largest_by_type text, context_bytes int8,
                   top_context_bytes int8, efd_wait_max_us int8, efd_signal_max_us int8,
                   efd_wait_total_us int8, efd_signal_total_us int8, efd_wait_count int8,
                   efd_signal_count int8, sort_max_us int8, sort_total_us int8,
                   sort_count int8)
    AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION quillet.weft_statinfo_reset() RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C;
REVOKE EXECUTE ON FUNCTION quillet.weft_statinfo_reset() FROM PUBLIC;
CREATE FUNCTION quillet.weft_rbc_snap() RETURNS bytea
    AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION quillet.weft_get_state() RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C;

-- Object checks across groups: each function returns this group's row of
-- properties of one object (all NULL but the group id when the object does
-- not exist here); the library runs it on every group in one broadcast
-- query and compares the rows.  Names arrive as parameters only; the
-- fixed search path keeps the texts of names the same on every group, and
-- the fixed output settings keep values (defaults, constraints, costs) from
-- reading differently in the caller's session, where the local group's row
-- is made, than on the other groups' connections.
-- A NULL ACL is written as the owner's default, so that a default ACL and
-- the same rights granted explicitly compare equal.
-- A name the checks may read back as a list: a name that itself begins
-- with "{" is written as a one-element array, so that it is read whole.
CREATE FUNCTION quillet.list_safe(name_text text) RETURNS text
    LANGUAGE sql IMMUTABLE AS $$
SELECT CASE WHEN left($1, 1) = '{' THEN ARRAY[$1]::text ELSE $1 END $$;

-- Besides the flags: the expiry, the settings ALTER ROLE ... SET gave the
-- role (for every database, or for this one, "in database: "), and the
-- roles it is a direct member of with the options of each grant (the
-- grantor, which differs with who ran the GRANT, is left out).  Passwords
-- are not compared: each group salts its own.
CREATE FUNCTION quillet.get_user_info(role_name text)
    RETURNS TABLE (rolcreatedb bool, rolsuper bool, rolreplication bool, rolbypassrls bool,
                   rolcanlogin bool, rolcreaterole bool, rolinherit bool, rolconnlimit int,
                   rolvaliduntil text, role_settings text, member_of text,
                   system bool, usename text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT r.rolcreatedb, r.rolsuper, r.rolreplication, r.rolbypassrls, r.rolcanlogin,
       r.rolcreaterole, r.rolinherit, r.rolconnlimit, r.rolvaliduntil::text,
       (SELECT array_agg(e.entry ORDER BY e.entry COLLATE "C")::text
          FROM pg_db_role_setting d
          CROSS JOIN LATERAL unnest(d.setconfig) c(setting)
          CROSS JOIN LATERAL (SELECT CASE WHEN d.setdatabase = 0 THEN c.setting
                                          ELSE 'in database: ' || c.setting END) e(entry)
         WHERE d.setrole = r.oid
           AND d.setdatabase IN (0, (SELECT b.oid FROM pg_database b
                                      WHERE b.datname = current_database()))),
       (SELECT array_agg(DISTINCT g.rolname::text
                         || CASE WHEN m.admin_option THEN ' with admin option' ELSE '' END
                         || CASE WHEN m.inherit_option THEN '' ELSE ' inherit false' END
                         || CASE WHEN m.set_option THEN '' ELSE ' set false' END
                         COLLATE "C")::text
          FROM pg_auth_members m JOIN pg_roles g ON g.oid = m.roleid
         WHERE m.member = r.oid),
       r.oid < 16384, u.rolname::text, current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN pg_roles r ON r.rolname = $1
  LEFT JOIN quillet.users u ON u.rolname = r.rolname $$;

CREATE FUNCTION quillet.get_schema_info(schema_name text)
    RETURNS TABLE (usename text, nspacl text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT pg_get_userbyid(n.nspowner)::text, coalesce(n.nspacl, acldefault('n', n.nspowner))::text,
       current_setting('quillet.rgid')::int
  FROM (SELECT) one LEFT JOIN pg_namespace n ON n.nspname = $1 $$;

CREATE FUNCTION quillet.get_access_method_info(am_name text)
    RETURNS TABLE (access_method_handler text, access_method_type text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT a.amhandler::regprocedure::text, a.amtype::text, current_setting('quillet.rgid')::int
  FROM (SELECT) one LEFT JOIN pg_am a ON a.amname = $1 $$;

CREATE FUNCTION quillet.get_language_info(language_name text)
    RETURNS TABLE (owner text, is_procedural text, is_trusted text, call_func text,
                   inline_func text, validator_func text, lanacl text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT pg_get_userbyid(l.lanowner)::text, l.lanispl::text, l.lanpltrusted::text,
       nullif(l.lanplcallfoid, 0)::regprocedure::text, nullif(l.laninline, 0)::regprocedure::text,
       nullif(l.lanvalidator, 0)::regprocedure::text,
       coalesce(l.lanacl, acldefault('l', l.lanowner))::text, current_setting('quillet.rgid')::int
  FROM (SELECT) one LEFT JOIN pg_language l ON l.lanname = $1 $$;

-- One collation of the name and schema; with an encoding, the one for it.
CREATE FUNCTION quillet.get_collation_info(coll_name text, coll_schema text, coll_encoding text)
    RETURNS TABLE (owner text, namespace text, provider text, is_deterministic text,
                   encoding text, c_collate text, ctype text, locale text, icu_rules text,
                   version text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT pg_get_userbyid(c.collowner)::text, quillet.list_safe(c.nspname), c.collprovider::text,
       c.collisdeterministic::text, c.collencoding::text, c.collcollate, c.collctype,
       c.colllocale, c.collicurules, c.collversion, current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN LATERAL (
      SELECT c.*, n.nspname FROM pg_collation c JOIN pg_namespace n ON n.oid = c.collnamespace
       WHERE c.collname = $1 AND n.nspname = $2
         AND ($3 IS NULL OR c.collencoding = $3::int)
       ORDER BY c.collencoding LIMIT 1) c ON true $$;

CREATE FUNCTION quillet.get_opfamily_info(family_name text, family_schema text)
    RETURNS TABLE (opfamily_members text, opfamily_namespace text, owner text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT f.members, quillet.list_safe(f.nspname), pg_get_userbyid(f.opfowner)::text,
       current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN LATERAL (
      SELECT ARRAY[a.amname::text]::text AS members, n.nspname, f.opfowner
        FROM pg_opfamily f JOIN pg_namespace n ON n.oid = f.opfnamespace
        JOIN pg_am a ON a.oid = f.opfmethod
       WHERE f.opfname = $1 AND n.nspname = $2
       ORDER BY a.amname LIMIT 1) f ON true $$;

-- Schema and name of a routine, for the support functions of types.
CREATE FUNCTION quillet.routine_schema(fn oid) RETURNS text
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
SELECT quillet.list_safe(n.nspname) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
 WHERE p.oid = $1 $$;
CREATE FUNCTION quillet.routine_name(fn oid) RETURNS text
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
SELECT quillet.list_safe(p.proname) FROM pg_proc p WHERE p.oid = $1 $$;

-- The type of this name and schema, whatever its kind.
CREATE FUNCTION quillet.type_by_name(type_name text, type_schema text) RETURNS oid
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
SELECT t.oid FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace
 WHERE t.typname = $1 AND n.nspname = $2 $$;

CREATE FUNCTION quillet.get_basetype_info(type_name text, type_schema text)
    RETURNS TABLE (owner text, basetype_namespace text, length text, by_value_or_by_link text,
                   type_of_type text, category_of_type text, is_preferred text,
                   is_defined text, delimiter text, input_func_nsp text, input text,
                   output_func_nsp text, output text, receive_func_nsp text, receive text,
                   send_func_nsp text, send text, mod_in_func_nsp text, mod_in text,
                   mod_out_func_nsp text, mod_out text, analyze_nsp_func_nsp text,
                   analyze_f text, align text, storage text, collnsp text, collenc text,
                   collation_f text, acl text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT pg_get_userbyid(t.typowner)::text, quillet.list_safe(n.nspname), t.typlen::text,
       t.typbyval::text,
       t.typtype::text, t.typcategory::text, t.typispreferred::text, t.typisdefined::text,
       t.typdelim::text,
       quillet.routine_schema(t.typinput), quillet.routine_name(t.typinput),
       quillet.routine_schema(t.typoutput), quillet.routine_name(t.typoutput),
       quillet.routine_schema(t.typreceive), quillet.routine_name(t.typreceive),
       quillet.routine_schema(t.typsend), quillet.routine_name(t.typsend),
       quillet.routine_schema(t.typmodin), quillet.routine_name(t.typmodin),
       quillet.routine_schema(t.typmodout), quillet.routine_name(t.typmodout),
       quillet.routine_schema(t.typanalyze), quillet.routine_name(t.typanalyze),
       t.typalign::text, t.typstorage::text, quillet.list_safe(cn.nspname), co.collencoding::text,
       quillet.list_safe(co.collname), coalesce(t.typacl, acldefault('T', t.typowner))::text,
       current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN pg_type t ON t.oid = quillet.type_by_name($1, $2)
  LEFT JOIN pg_namespace n ON n.oid = t.typnamespace
  LEFT JOIN pg_collation co ON co.oid = t.typcollation
  LEFT JOIN pg_namespace cn ON cn.oid = co.collnamespace $$;

CREATE FUNCTION quillet.get_enum_info(type_name text, type_schema text)
    RETURNS TABLE (emun_namespace text, emun_name text, emun_entry text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT CASE WHEN t.oid IS NOT NULL THEN
           (SELECT coalesce(array_agg(e.enumlabel::text ORDER BY e.enumsortorder), '{}')::text
              FROM pg_enum e WHERE e.enumtypid = t.oid) END,
       quillet.list_safe(n.nspname), quillet.list_safe(t.typname),
       current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN pg_type t ON t.oid = quillet.type_by_name($1, $2) AND t.typtype = 'e'
  LEFT JOIN pg_namespace n ON n.oid = t.typnamespace $$;

-- A column of a table or an attribute of a composite type.
CREATE FUNCTION quillet.get_attribute_info(rel_name text, rel_schema text, att_name text)
    RETURNS TABLE (namespace_of_type_of_attribute text, type_of_attribute text,
                   attribute_compression text, not_null text, has_default_value text,
                   has_missing_value text, generate_value_always_or_by_default text,
                   is_generated text, is_local text, collation_namespace text, collenc text,
                   collation_name text, target_statistics text, acl text, attmissingval text,
                   type_with_modifier text, default_value text, storage text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT quillet.list_safe(tn.nspname), quillet.list_safe(ty.typname), a.attcompression::text,
       a.attnotnull::text,
       a.atthasdef::text, a.atthasmissing::text, a.attidentity::text, a.attgenerated::text,
       a.attislocal::text, quillet.list_safe(cn.nspname), co.collencoding::text,
       quillet.list_safe(co.collname),
       a.attstattarget::text, a.attacl::text, a.attmissingval::text,
       format_type(a.atttypid, a.atttypmod), pg_get_expr(d.adbin, d.adrelid),
       a.attstorage::text, current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN LATERAL (
      SELECT a.* FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
        JOIN pg_attribute a ON a.attrelid = c.oid
       WHERE c.relname = $1 AND n.nspname = $2 AND a.attname = $3 AND a.attnum > 0
         AND NOT a.attisdropped) a ON true
  LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
  LEFT JOIN pg_type ty ON ty.oid = a.atttypid
  LEFT JOIN pg_namespace tn ON tn.oid = ty.typnamespace
  LEFT JOIN pg_collation co ON co.oid = a.attcollation
  LEFT JOIN pg_namespace cn ON cn.oid = co.collnamespace $$;

-- The attributes of a composite type as parallel arrays, in attribute
-- order (NULL elements for attributes without a collation).
CREATE FUNCTION quillet.get_composite_info(type_name text, type_schema text)
    RETURNS TABLE (deparsed text, attnames text, type_namespaces text, type_names text,
                   typetype text, collations_namespace text, collenc text,
                   collations_names text, typenamespace text, typename text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT format_type(t.oid, NULL), a.names, a.type_nsps, a.types, a.kinds, a.coll_nsps, a.encs,
       a.colls, quillet.list_safe(n.nspname), quillet.list_safe(t.typname),
       current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN pg_type t ON t.oid = quillet.type_by_name($1, $2) AND t.typtype = 'c'
  LEFT JOIN pg_namespace n ON n.oid = t.typnamespace
  LEFT JOIN LATERAL (
      SELECT coalesce(array_agg(a.attname::text ORDER BY a.attnum), '{}')::text AS names,
             coalesce(array_agg(tn.nspname::text ORDER BY a.attnum), '{}')::text AS type_nsps,
             coalesce(array_agg(ty.typname::text ORDER BY a.attnum), '{}')::text AS types,
             coalesce(array_agg(ty.typtype::text ORDER BY a.attnum), '{}')::text AS kinds,
             coalesce(array_agg(cn.nspname::text ORDER BY a.attnum), '{}')::text AS coll_nsps,
             coalesce(array_agg(co.collencoding::text ORDER BY a.attnum), '{}')::text AS encs,
             coalesce(array_agg(co.collname::text ORDER BY a.attnum), '{}')::text AS colls
        FROM pg_attribute a JOIN pg_type ty ON ty.oid = a.atttypid
        JOIN pg_namespace tn ON tn.oid = ty.typnamespace
        LEFT JOIN pg_collation co ON co.oid = a.attcollation
        LEFT JOIN pg_namespace cn ON cn.oid = co.collnamespace
       WHERE a.attrelid = t.typrelid AND a.attnum > 0 AND NOT a.attisdropped) a
    ON t.oid IS NOT NULL $$;

CREATE FUNCTION quillet.get_domain_info(type_name text, type_schema text)
    RETURNS TABLE (default_value text, d_constraint text, d_collation_namespace text,
                   collenc text, d_collation text, basetypename text, basetypenamespace text,
                   type_of_base_type text, domain_namespace text, domain_name text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT t.typdefault,
       (SELECT string_agg(c.conname || ' ' || pg_get_constraintdef(c.oid), ', '
                          ORDER BY c.conname)
          FROM pg_constraint c WHERE c.contypid = t.oid),
       quillet.list_safe(cn.nspname), co.collencoding::text, quillet.list_safe(co.collname),
       quillet.list_safe(bn.nspname),
       quillet.list_safe(bt.typname), bt.typtype::text, quillet.list_safe(n.nspname),
       quillet.list_safe(t.typname),
       current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN pg_type t ON t.oid = quillet.type_by_name($1, $2) AND t.typtype = 'd'
  LEFT JOIN pg_namespace n ON n.oid = t.typnamespace
  LEFT JOIN pg_type bt ON bt.oid = t.typbasetype
  LEFT JOIN pg_namespace bn ON bn.oid = bt.typnamespace
  LEFT JOIN pg_collation co ON co.oid = t.typcollation
  LEFT JOIN pg_namespace cn ON cn.oid = co.collnamespace $$;

-- An operator class as its identity ("schema.name USING method", names
-- quoted where they need it): a name alone may belong to several classes
-- of other methods or schemas.
CREATE FUNCTION quillet.opclass_identity(opclass oid) RETURNS text
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
SELECT quillet.list_safe((pg_identify_object('pg_opclass'::regclass, $1, 0)).identity)
 WHERE $1 IS NOT NULL $$;

-- A range type, or the multirange type over one, with its subtype, operator
-- class, collation and support functions.
CREATE FUNCTION quillet.range_row(range_type oid)
    RETURNS TABLE (range_nsp text, range_name text, subtype_nsp text, subtype_name text,
                   subtype_kind text, multi_nsp text, multi_name text, opc_nsp text,
                   opc_name text, coll_nsp text, coll_enc text, coll_name text,
                   canonical text, subdiff text)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
SELECT quillet.list_safe(rn.nspname), quillet.list_safe(rt.typname),
       quillet.list_safe(sn.nspname), quillet.list_safe(st.typname),
       st.typtype::text, quillet.list_safe(mn.nspname), quillet.list_safe(mt.typname),
       quillet.list_safe(opn.nspname),
       quillet.opclass_identity(opc.oid), quillet.list_safe(cn.nspname), co.collencoding::text,
       quillet.list_safe(co.collname),
       r.rngcanonical::text, r.rngsubdiff::text
  FROM pg_range r
  JOIN pg_type rt ON rt.oid = r.rngtypid JOIN pg_namespace rn ON rn.oid = rt.typnamespace
  JOIN pg_type st ON st.oid = r.rngsubtype JOIN pg_namespace sn ON sn.oid = st.typnamespace
  LEFT JOIN pg_type mt ON mt.oid = r.rngmultitypid
  LEFT JOIN pg_namespace mn ON mn.oid = mt.typnamespace
  LEFT JOIN pg_opclass opc ON opc.oid = r.rngsubopc
  LEFT JOIN pg_namespace opn ON opn.oid = opc.opcnamespace
  LEFT JOIN pg_collation co ON co.oid = r.rngcollation
  LEFT JOIN pg_namespace cn ON cn.oid = co.collnamespace
 WHERE r.rngtypid = $1 $$;

CREATE FUNCTION quillet.get_rangetype_info(type_name text, type_schema text)
    RETURNS TABLE (rngsubtype_nsp text, subtype_namespace text, subtype_name text,
                   subtype_type text, multirange_type_namespace text,
                   multirange_type_name text, operation_class_nspname text,
                   operation_class_name text, nspname text, collenc text, collname text,
                   rngcanonical text, rngsubdiff text, rngsubtype_namespace text,
                   rngsubtype_nm text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT r.range_nsp, r.subtype_nsp, r.subtype_name, r.subtype_kind, r.multi_nsp, r.multi_name,
       r.opc_nsp, r.opc_name, r.coll_nsp, r.coll_enc, r.coll_name, r.canonical, r.subdiff,
       r.range_nsp, r.range_name, current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN LATERAL quillet.range_row(quillet.type_by_name($1, $2)) r ON true $$;

CREATE FUNCTION quillet.get_multirange_type_info(type_name text, type_schema text)
    RETURNS TABLE (subtype_namespace text, subtype_name text, subtype_type text,
                   range_type_namespace text, range_type_name text,
                   operation_class_nspname text, operation_class_name text, nspname text,
                   collenc text, collname text, rngcanonical text, rngsubdiff text,
                   mrngsubtype_nsp text, mrngsubtype_nm text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT r.subtype_nsp, r.subtype_name, r.subtype_kind, r.range_nsp, r.range_name, r.opc_nsp,
       r.opc_name, r.coll_nsp, r.coll_enc, r.coll_name, r.canonical, r.subdiff, r.multi_nsp,
       r.multi_name, current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN LATERAL quillet.range_row(
      (SELECT rr.rngtypid FROM pg_range rr
        WHERE rr.rngmultitypid = quillet.type_by_name($1, $2))) r ON true $$;

-- Operator classes are named by their identity (quillet.opclass_identity)
-- or alone: of several of one name, the default one first, then by access
-- method and schema, the same on every group.
CREATE FUNCTION quillet.get_operation_class_info(opclass_name text)
    RETURNS TABLE (access_method_namespace text, access_method_name text,
                   opclass_owner_name text, opfamily_namespace text, opfamily_name text,
                   indexing_type_namespace text, indexing_type_name text, opcdefault text,
                   keep_indexing_type_namespace text, keep_indexing_type_name text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT o.*, current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN LATERAL (
      SELECT quillet.list_safe(n.nspname), quillet.list_safe(a.amname),
             pg_get_userbyid(c.opcowner)::text,
             quillet.list_safe(fn.nspname), f.opfname::text, quillet.list_safe(itn.nspname),
             quillet.list_safe(it.typname),
             c.opcdefault::text, quillet.list_safe(ktn.nspname), quillet.list_safe(kt.typname)
        FROM pg_opclass c JOIN pg_namespace n ON n.oid = c.opcnamespace
        JOIN pg_am a ON a.oid = c.opcmethod
        JOIN pg_opfamily f ON f.oid = c.opcfamily
        JOIN pg_namespace fn ON fn.oid = f.opfnamespace
        JOIN pg_type it ON it.oid = c.opcintype
        JOIN pg_namespace itn ON itn.oid = it.typnamespace
        LEFT JOIN pg_type kt ON kt.oid = c.opckeytype
        LEFT JOIN pg_namespace ktn ON ktn.oid = kt.typnamespace
       WHERE c.opcname = $1
          OR (pg_identify_object('pg_opclass'::regclass, c.oid, 0)).identity = $1
       ORDER BY (pg_identify_object('pg_opclass'::regclass, c.oid, 0)).identity = $1 DESC,
                c.opcdefault DESC, a.amname, n.nspname LIMIT 1) o ON true $$;

-- Signature, schema, name and argument list of a routine (NULL for none).
CREATE FUNCTION quillet.routine_row(fn oid)
    RETURNS TABLE (signature text, nsp text, name text, args text)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
SELECT p.oid::regprocedure::text, quillet.list_safe(n.nspname), quillet.list_safe(p.proname),
       pg_get_function_identity_arguments(p.oid)
  FROM (SELECT) one
  LEFT JOIN pg_proc p ON p.oid = $1
  LEFT JOIN pg_namespace n ON n.oid = p.pronamespace $$;

CREATE FUNCTION quillet.get_operator_info(op_name text, op_schema text, left_name text,
                                          left_schema text, right_name text,
                                          right_schema text)
    RETURNS TABLE (opname text, opnamespace text, opowenr text, oprkind text,
                   oprcanmerge text, oprcanhash text,
                   operator_source_code_func_signature text,
                   operator_source_code_namespace text, operator_source_code_name text,
                   operator_source_code_args text, rest_source_code_func_signature text,
                   rest_source_code_namespace text, rest_source_code_name text,
                   rest_source_code_args text, join_source_code_func_signature text,
                   join_source_code_namespace text, join_source_code_name text,
                   join_source_code_args text, negatorname_func_signature text,
                   negatornamespace text, commut_source_code_func_signature text,
                   comut_namespace text, result_typenamespace text, result_typename text,
                   result_type_type text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT o.oprname::text, quillet.list_safe(n.nspname), pg_get_userbyid(o.oprowner)::text,
       o.oprkind::text,
       o.oprcanmerge::text, o.oprcanhash::text,
       code.signature, code.nsp, code.name, code.args,
       rest.signature, rest.nsp, rest.name, rest.args,
       jn.signature, jn.nsp, jn.name, jn.args,
       nullif(o.oprnegate, 0)::regoperator::text, quillet.list_safe(negn.nspname),
       nullif(o.oprcom, 0)::regoperator::text, quillet.list_safe(comn.nspname),
       quillet.list_safe(rtn.nspname), quillet.list_safe(rt.typname), rt.typtype::text,
       current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN LATERAL (
      SELECT o.* FROM pg_operator o JOIN pg_namespace n ON n.oid = o.oprnamespace
       WHERE o.oprname = $1 AND n.nspname = $2
         AND o.oprleft = coalesce(quillet.type_by_name($3, $4), 0)
         AND o.oprright = coalesce(quillet.type_by_name($5, $6), 0)) o ON true
  LEFT JOIN pg_namespace n ON n.oid = o.oprnamespace
  LEFT JOIN LATERAL quillet.routine_row(nullif(o.oprcode, 0)) code ON o.oid IS NOT NULL
  LEFT JOIN LATERAL quillet.routine_row(nullif(o.oprrest, 0)) rest ON o.oid IS NOT NULL
  LEFT JOIN LATERAL quillet.routine_row(nullif(o.oprjoin, 0)) jn ON o.oid IS NOT NULL
  LEFT JOIN pg_operator neg ON neg.oid = o.oprnegate
  LEFT JOIN pg_namespace negn ON negn.oid = neg.oprnamespace
  LEFT JOIN pg_operator com ON com.oid = o.oprcom
  LEFT JOIN pg_namespace comn ON comn.oid = com.oprnamespace
  LEFT JOIN pg_type rt ON rt.oid = o.oprresult
  LEFT JOIN pg_namespace rtn ON rtn.oid = rt.typnamespace $$;

-- A routine by name, schema and identity argument list; its argument
-- types as parallel arrays (empty without arguments); its body (the source
-- text, or the parsed body of a standard SQL one) and its own settings.
CREATE FUNCTION quillet.get_function_info(fn_name text, fn_schema text, fn_args text)
    RETURNS TABLE (function_name text, function_namespace text, function_owner text,
                   language_name text, cost text, "rows" text, name_of_type text,
                   namespace_of_type text, planner_function_name text,
                   planner_function_namespace text, kind_of_function text, sec_def text,
                   leakproof text, isstrict text, retset text, volatile text, parallel text,
                   args_num text, defaults_num text, ret_type_namespace text,
                   ret_type_name text, ret_type_type text, function_args text,
                   argument_namespaces text, argument_names text, argument_types text,
                   body text, settings text, rights text, grid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT quillet.list_safe(p.proname), quillet.list_safe(n.nspname),
       pg_get_userbyid(p.proowner)::text, l.lanname::text,
       p.procost::text, p.prorows::text, quillet.list_safe(vt.typname),
       quillet.list_safe(vtn.nspname),
       quillet.routine_name(p.prosupport), quillet.routine_schema(p.prosupport),
       p.prokind::text, p.prosecdef::text, p.proleakproof::text, p.proisstrict::text,
       p.proretset::text, p.provolatile::text, p.proparallel::text, p.pronargs::text,
       p.pronargdefaults::text, quillet.list_safe(rtn.nspname), quillet.list_safe(rt.typname),
       rt.typtype::text,
       pg_get_function_arguments(p.oid), args.nsps, args.names, args.kinds,
       coalesce(pg_get_function_sqlbody(p.oid), p.prosrc), p.proconfig::text,
       coalesce(p.proacl, acldefault('f', p.proowner))::text,
       current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN LATERAL (
      SELECT p.* FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
       WHERE p.proname = $1 AND n.nspname = $2
         AND pg_get_function_identity_arguments(p.oid) = $3) p ON true
  LEFT JOIN pg_namespace n ON n.oid = p.pronamespace
  LEFT JOIN pg_language l ON l.oid = p.prolang
  LEFT JOIN pg_type vt ON vt.oid = p.provariadic
  LEFT JOIN pg_namespace vtn ON vtn.oid = vt.typnamespace
  LEFT JOIN pg_type rt ON rt.oid = p.prorettype
  LEFT JOIN pg_namespace rtn ON rtn.oid = rt.typnamespace
  LEFT JOIN LATERAL (
      SELECT coalesce(array_agg(tn.nspname::text ORDER BY a.i), '{}')::text AS nsps,
             coalesce(array_agg(t.typname::text ORDER BY a.i), '{}')::text AS names,
             coalesce(array_agg(t.typtype::text ORDER BY a.i), '{}')::text AS kinds
        FROM unnest(p.proargtypes::oid[]) WITH ORDINALITY a(typ, i)
        JOIN pg_type t ON t.oid = a.typ JOIN pg_namespace tn ON tn.oid = t.typnamespace) args
    ON p.oid IS NOT NULL $$;

-- A cast by its source and target types; a cast without a function shows
-- an empty schema and argument list.
CREATE FUNCTION quillet.get_cast_info(source_name text, source_schema text, target_name text,
                                      target_schema text)
    RETURNS TABLE (function_name text, function_namespace text, function_args text,
                   context text, method text, grid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT CASE WHEN c.oid IS NOT NULL THEN coalesce(f.nsp, '') END, f.name,
       CASE WHEN c.oid IS NOT NULL THEN coalesce(f.args, '') END, c.castcontext::text,
       c.castmethod::text, current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN pg_cast c ON c.castsource = quillet.type_by_name($1, $2)
                     AND c.casttarget = quillet.type_by_name($3, $4)
  LEFT JOIN LATERAL quillet.routine_row(nullif(c.castfunc, 0)) f ON c.oid IS NOT NULL $$;

-- Partitions of one relation compared inside this group: the text of the
-- first difference, empty when they agree.
CREATE FUNCTION quillet.check_partition_indexes(relname text, nspname text, definition text)
    RETURNS text AS 'MODULE_PATHNAME', 'check_partition_indexes' LANGUAGE C;
CREATE FUNCTION quillet.check_partition_table(relname text, nspname text) RETURNS text
    AS 'MODULE_PATHNAME', 'check_partition_table' LANGUAGE C;

-- The part of an index's definition after USING: the method, the keys and
-- the options, without the index's or the table's name, so that the same
-- index of two tables (or two partitions) reads the same.  The head is cut
-- by its own length, not searched for: a name may hold " USING " itself.
CREATE FUNCTION quillet.index_definition(idx oid) RETURNS text
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
SELECT CASE WHEN starts_with(d, h.head) THEN substr(d, length(h.head) + 1)
            ELSE substr(d, strpos(d, ' USING ') + 7) END
  FROM pg_get_indexdef($1) d
  LEFT JOIN (
      SELECT format('CREATE %sINDEX %I ON %s%I.%I USING ',
                    CASE WHEN x.indisunique THEN 'UNIQUE ' END, i.relname,
                    CASE WHEN i.relkind = 'I' THEN 'ONLY ' END, tn.nspname, t.relname) AS head
        FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid
        JOIN pg_class t ON t.oid = x.indrelid JOIN pg_namespace tn ON tn.oid = t.relnamespace
       WHERE x.indexrelid = $1) h ON true $$;

CREATE FUNCTION quillet.get_sequence_info(seq_name text, seq_schema text)
    RETURNS TABLE (sequence_namespace text, sequence_cicle text, sequence_increment text,
                   sequence_cache text, sequence_owner text, sequence_has_rules text,
                   sequence_has_trigges text, sequence_acl text, sequence_type_namespace text,
                   sequence_type_name text, sequence_seqname text, sequence_seqmin text,
                   sequence_seqmax text, sequence_seqblk text, sequence_seqend text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT quillet.list_safe(n.nspname), s.seqcycle::text, s.seqincrement::text, s.seqcache::text,
       pg_get_userbyid(c.relowner)::text, c.relhasrules::text, c.relhastriggers::text,
       coalesce(c.relacl, acldefault('s', c.relowner))::text, quillet.list_safe(tn.nspname),
       quillet.list_safe(t.typname), g.seqname::text, g.seqmin::text, g.seqmax::text,
       g.seqblk::text,
       -- The end of the interval the groups share (each group's block ends
       -- elsewhere: that is no difference).
       CASE WHEN g.seqname IS NOT NULL THEN s.seqmax::text END,
       current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN LATERAL (
      SELECT c.* FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
       WHERE c.relname = $1 AND n.nspname = $2 AND c.relkind = 'S') c ON true
  LEFT JOIN pg_namespace n ON n.oid = c.relnamespace
  LEFT JOIN pg_sequence s ON s.seqrelid = c.oid
  LEFT JOIN pg_type t ON t.oid = s.seqtypid
  LEFT JOIN pg_namespace tn ON tn.oid = t.typnamespace
  LEFT JOIN quillet.sequence g ON g.seqns = n.nspname AND g.seqname = c.relname $$;

CREATE FUNCTION quillet.get_tablespace_info(spc_name text)
    RETURNS TABLE (tablespace_name text, tablespace_options text, rolname text, acl text,
                   location text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT s.spcname::text, s.spcoptions::text, pg_get_userbyid(s.spcowner)::text,
       CASE WHEN s.oid IS NOT NULL THEN coalesce(s.spcacl, acldefault('t', s.spcowner))::text END,
       g.location, current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN pg_tablespace s ON s.spcname = $1
  LEFT JOIN quillet.tablespaces g ON g.spcname = s.spcname $$;

-- Operators of a constraint as parallel arrays: schema and name of each,
-- and schema and name of its left and right operand types.
CREATE FUNCTION quillet.operator_arrays(ops oid[])
    RETURNS TABLE (nsps text, names text, left_nsps text, left_names text, right_nsps text,
                   right_names text)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
SELECT array_agg(n.nspname::text ORDER BY u.i)::text, array_agg(o.oprname::text ORDER BY u.i)::text,
       array_agg(ln.nspname::text ORDER BY u.i)::text, array_agg(l.typname::text ORDER BY u.i)::text,
       array_agg(rn.nspname::text ORDER BY u.i)::text, array_agg(r.typname::text ORDER BY u.i)::text
  FROM unnest($1) WITH ORDINALITY u(op, i)
  JOIN pg_operator o ON o.oid = u.op JOIN pg_namespace n ON n.oid = o.oprnamespace
  LEFT JOIN pg_type l ON l.oid = o.oprleft LEFT JOIN pg_namespace ln ON ln.oid = l.typnamespace
  LEFT JOIN pg_type r ON r.oid = o.oprright LEFT JOIN pg_namespace rn ON rn.oid = r.typnamespace
 HAVING count(*) > 0 $$;

-- One index by name and schema.  Its key columns' collations and operator
-- classes, and the routines its expressions call, as parallel arrays; the
-- local state is what the partitions of a partitioned index disagree on.
CREATE FUNCTION quillet.get_index_info(idx_name text, idx_schema text, definition text)
    RETURNS TABLE (index_namespace text, rolname text, amname text, spcname text,
                   relnatts text, relhasrules text, relhastriggers text, relhassubclass text,
                   relrowsecurity text, relforcerowsecurity text, relispartition text,
                   indnkeyatts text, indisunique text, indnullsnotdistinct text,
                   indisprimary text, indisexclusion text, indimmediate text,
                   indisclustered text, indisvalid text, indisready text, indcheckxmin text,
                   indislive text, indisreplident text, acl text, collation_namspaces text,
                   collenc text, collations text, opclasse_namespaces text, opclasses text,
                   index_attribute_name text, index_attribute_type text, is_key text,
                   definition text, storage text, stattarget text, pronamespaces text,
                   pronames text, proargs text, check_local text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT quillet.list_safe(n.nspname), pg_get_userbyid(c.relowner)::text,
       quillet.list_safe(am.amname), quillet.list_safe(ts.spcname), c.relnatts::text,
       c.relhasrules::text, c.relhastriggers::text, c.relhassubclass::text,
       c.relrowsecurity::text, c.relforcerowsecurity::text, c.relispartition::text,
       i.indnkeyatts::text, i.indisunique::text, i.indnullsnotdistinct::text,
       i.indisprimary::text, i.indisexclusion::text, i.indimmediate::text,
       i.indisclustered::text, i.indisvalid::text, i.indisready::text, i.indcheckxmin::text,
       i.indislive::text, i.indisreplident::text, c.relacl::text,
       k.coll_nsps, k.encs, k.colls, k.opc_nsps, k.opcs, k.names, k.types, k.is_key,
       quillet.index_definition(c.oid), c.reloptions::text, k.stats,
       f.nsps, f.names, f.args,
       -- Of a partitioned index that is not itself a partition: the check
       -- of a parent walks its sub-partitions itself.
       CASE WHEN c.oid IS NULL THEN NULL
            WHEN $3 IS NOT NULL AND quillet.index_definition(c.oid) IS DISTINCT FROM $3 THEN
                format('Index definition is %L, expected %L', quillet.index_definition(c.oid), $3)
            WHEN c.relkind = 'I' AND NOT c.relispartition THEN
                coalesce(quillet.check_partition_indexes(c.relname::text, n.nspname::text,
                                                         quillet.index_definition(c.oid)), '')
            ELSE '' END,
       current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN LATERAL (
      SELECT c.* FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
       WHERE c.relname = $1 AND n.nspname = $2 AND c.relkind IN ('i', 'I')) c ON true
  LEFT JOIN pg_namespace n ON n.oid = c.relnamespace
  LEFT JOIN pg_index i ON i.indexrelid = c.oid
  LEFT JOIN pg_am am ON am.oid = c.relam
  LEFT JOIN pg_tablespace ts ON ts.oid = c.reltablespace
  LEFT JOIN LATERAL (
      SELECT array_agg(cn.nspname::text ORDER BY a.attnum)::text AS coll_nsps,
             array_agg(co.collencoding::text ORDER BY a.attnum)::text AS encs,
             array_agg(co.collname::text ORDER BY a.attnum)::text AS colls,
             array_agg(opn.nspname::text ORDER BY a.attnum)::text AS opc_nsps,
             array_agg(quillet.opclass_identity(opc.oid) ORDER BY a.attnum)::text AS opcs,
             array_agg(a.attname::text ORDER BY a.attnum)::text AS names,
             array_agg(format_type(a.atttypid, a.atttypmod) ORDER BY a.attnum)::text AS types,
             array_agg((a.attnum <= i.indnkeyatts)::text ORDER BY a.attnum)::text AS is_key,
             array_agg(a.attstattarget::text ORDER BY a.attnum)::text AS stats
        FROM pg_attribute a
        LEFT JOIN pg_collation co ON co.oid = i.indcollation[a.attnum - 1]
        LEFT JOIN pg_namespace cn ON cn.oid = co.collnamespace
        LEFT JOIN pg_opclass opc ON opc.oid = i.indclass[a.attnum - 1]
        LEFT JOIN pg_namespace opn ON opn.oid = opc.opcnamespace
       WHERE a.attrelid = c.oid AND a.attnum > 0) k ON c.oid IS NOT NULL
  LEFT JOIN LATERAL (
      SELECT array_agg(pn.nspname::text ORDER BY p.oid::regprocedure::text)::text AS nsps,
             array_agg(p.proname::text ORDER BY p.oid::regprocedure::text)::text AS names,
             array_agg(pg_get_function_identity_arguments(p.oid)
                       ORDER BY p.oid::regprocedure::text)::text AS args
        FROM pg_depend d JOIN pg_proc p ON p.oid = d.refobjid
        JOIN pg_namespace pn ON pn.oid = p.pronamespace
       WHERE d.classid = 'pg_class'::regclass AND d.objid = c.oid
         AND d.refclassid = 'pg_proc'::regclass) f ON c.oid IS NOT NULL $$;

-- One constraint of a table, found by its definition.
CREATE FUNCTION quillet.get_constraint_info(rel_name text, rel_schema text, definition text)
    RETURNS TABLE (constraint_name text, constraint_namesopace text, constrain_type text,
                   constrain_deferrable text, constrain_deferred text, constrain_validated text,
                   indx_namespace_nspname text, index_constraint_relname text,
                   index_deparsed text, parent_constraint_conname text,
                   parent_constraint_namespace text, f_key_table_rel_name text,
                   f_key_table_namespace_nspname text, con_f_upd_type text,
                   con_f_del_type text, con_match_type text, is_local text, inh_count text,
                   con_no_inherit text, table_constraint_attr text, type_constraint_attr text,
                   confkeys text, ext_fields text,
                   array_operators_PK_FK_count text, operators_PK_FK_sign text,
                   operators_PK_FK_op_namespaces text, operators_PK_FK_op_names text,
                   operators_PK_FK_ltype_namespaces text, operators_PK_FK_ltype_names text,
                   operators_PK_FK_rtype_namespaces text, operators_PK_FK_rtype_names text,
                   array_operators_PK_PK_count text, operators_PK_PK_sign text,
                   operators_PK_PK_op_namespaces text, operators_PK_PK_op_names text,
                   operators_PK_PK_ltype_namespaces text, operators_PK_PK_ltype_names text,
                   operators_PK_PK_rtype_namespaces text, operators_PK_PK_rtype_names text,
                   array_operators_FK_FK_count text, operators_FK_FK_sign text,
                   operators_FK_FK_op_namespaces text, operators_FK_FK_op_names text,
                   operators_FK_FK_ltype_namespaces text, operators_FK_FK_ltype_names text,
                   operators_FK_FK_rtype_namespaces text, operators_FK_FK_rtype_names text,
                   array_exclude_op_count text, exclude_op_sign text,
                   exclude_op_namespaces text, exclude_op_names text,
                   exclude_ltyp_namespaces text, exclude_ltyp_names text,
                   exclude_rtyp_namespaces text, exclude_rtyp_names text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT k.conname::text, quillet.list_safe(n.nspname), k.contype::text, k.condeferrable::text,
       k.condeferred::text, k.convalidated::text, quillet.list_safe(ixn.nspname),
       quillet.list_safe(ix.relname), quillet.index_definition(ix.oid), pk.conname::text,
       pkn.nspname::text, fr.relname::text, frn.nspname::text, k.confupdtype::text,
       k.confdeltype::text, k.confmatchtype::text, k.conislocal::text, k.coninhcount::text,
       k.connoinherit::text,
       (SELECT array_agg(a.attname::text ORDER BY u.i) FROM unnest(k.conkey) WITH ORDINALITY u(n, i)
          JOIN pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = u.n)::text,
       (SELECT array_agg(format_type(a.atttypid, a.atttypmod) ORDER BY u.i)
          FROM unnest(k.conkey) WITH ORDINALITY u(n, i)
          JOIN pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = u.n)::text,
       (SELECT array_agg(a.attname::text ORDER BY u.i) FROM unnest(k.confkey) WITH ORDINALITY u(n, i)
          JOIN pg_attribute a ON a.attrelid = k.confrelid AND a.attnum = u.n)::text,
       pg_get_constraintdef(k.oid),
       NULL, NULL, pf.nsps, pf.names, pf.left_nsps, pf.left_names, pf.right_nsps, pf.right_names,
       NULL, NULL, pp.nsps, pp.names, pp.left_nsps, pp.left_names, pp.right_nsps, pp.right_names,
       NULL, NULL, ff.nsps, ff.names, ff.left_nsps, ff.left_names, ff.right_nsps, ff.right_names,
       NULL, NULL, ex.nsps, ex.names, ex.left_nsps, ex.left_names, ex.right_nsps, ex.right_names,
       current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN LATERAL (
      SELECT k.* FROM pg_constraint k JOIN pg_class c ON c.oid = k.conrelid
        JOIN pg_namespace n ON n.oid = c.relnamespace
       WHERE c.relname = $1 AND n.nspname = $2 AND pg_get_constraintdef(k.oid) = $3
       ORDER BY k.conname LIMIT 1) k ON true
  LEFT JOIN pg_namespace n ON n.oid = k.connamespace
  LEFT JOIN pg_class ix ON ix.oid = nullif(k.conindid, 0)
  LEFT JOIN pg_namespace ixn ON ixn.oid = ix.relnamespace
  LEFT JOIN pg_constraint pk ON pk.oid = nullif(k.conparentid, 0)
  LEFT JOIN pg_namespace pkn ON pkn.oid = pk.connamespace
  LEFT JOIN pg_class fr ON fr.oid = nullif(k.confrelid, 0)
  LEFT JOIN pg_namespace frn ON frn.oid = fr.relnamespace
  LEFT JOIN LATERAL quillet.operator_arrays(k.conpfeqop) pf ON true
  LEFT JOIN LATERAL quillet.operator_arrays(k.conppeqop) pp ON true
  LEFT JOIN LATERAL quillet.operator_arrays(k.conffeqop) ff ON true
  LEFT JOIN LATERAL quillet.operator_arrays(k.conexclop) ex ON true $$;

-- What a global or sharded table's check reads of one table: its row type,
-- its keys, indexes and constraints (by definition), its owner and rights.
-- A partition of a sharded table is described by its partitioned table's
-- row type and without the keys that moved from its parent to the groups'
-- own partitions (a foreign partition cannot carry them), so that the
-- partitions of one table compare equal.
CREATE FUNCTION quillet.table_row(rel oid)
    RETURNS TABLE (table_has_checks text, kind_og_relation text, table_has_index text,
                   table_type_namespace text, table_type_name text, table_type_type text,
                   table_access_method text, pr_key text, table_indexes_namespaces text,
                   table_indexes_names text, table_indexes_definitions text,
                   table_constraint_namespaces text, table_constraint_definitions text,
                   tableowner text, relacl text)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
WITH t AS (
    SELECT c.*, EXISTS (SELECT 1 FROM quillet.parts p WHERE p.partrelid = c.oid) AS shard_part,
           coalesce((SELECT r.relid FROM pg_partition_ancestors(c.oid) r
                      JOIN pg_class rc ON rc.oid = r.relid AND NOT rc.relispartition), c.oid)
               AS root
      FROM pg_class c WHERE c.oid = $1)
SELECT t.relchecks::text, t.relkind::text, t.relhasindex::text,
       quillet.list_safe(tn.nspname), quillet.list_safe(ty.typname), ty.typtype::text,
       quillet.list_safe(am.amname),
       (SELECT pg_get_constraintdef(k.oid) FROM pg_constraint k
         WHERE k.conrelid = t.oid AND k.contype = 'p' AND NOT t.shard_part),
       ix.nsps, ix.names, ix.defs, ks.nsps, ks.defs,
       pg_get_userbyid(t.relowner)::text, coalesce(t.relacl, acldefault('r', t.relowner))::text
  FROM t
  JOIN pg_type ty ON ty.oid = (SELECT r.reltype FROM pg_class r WHERE r.oid = t.root)
  JOIN pg_namespace tn ON tn.oid = CASE WHEN t.root = t.oid THEN ty.typnamespace
                                        ELSE t.relnamespace END
  LEFT JOIN pg_am am ON am.oid = t.relam
  LEFT JOIN LATERAL (
      SELECT array_agg(n.nspname::text ORDER BY i.relname)::text AS nsps,
             array_agg(i.relname::text ORDER BY i.relname)::text AS names,
             array_agg(quillet.index_definition(i.oid) ORDER BY i.relname)::text AS defs
        FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid
        JOIN pg_namespace n ON n.oid = i.relnamespace
       WHERE x.indrelid = t.oid) ix ON true
  LEFT JOIN LATERAL (
      SELECT array_agg(n.nspname::text ORDER BY pg_get_constraintdef(k.oid))::text AS nsps,
             array_agg(pg_get_constraintdef(k.oid) ORDER BY pg_get_constraintdef(k.oid))::text
                 AS defs
        FROM pg_constraint k JOIN pg_namespace n ON n.oid = k.connamespace
       WHERE k.conrelid = t.oid AND NOT (t.shard_part AND k.contype IN ('p', 'u', 'f'))) ks
    ON true $$;

-- What can be set on a table after it was made, and is not part of its
-- structure: row security, the replica identity, the policies and the
-- triggers (enabled state included; internal ones and the shipping
-- triggers of a global table, checked on their own, are left out).
CREATE FUNCTION quillet.table_setup(rel oid)
    RETURNS TABLE (row_security text, force_row_security text, replica_identity text,
                   policies text, triggers text)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
SELECT c.relrowsecurity::text, c.relforcerowsecurity::text,
       c.relreplident::text || coalesce(' ' || quote_ident(
           (SELECT i.relname FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid
             WHERE x.indrelid = c.oid AND x.indisreplident)), ''),
       (SELECT array_agg(format('%I AS %s FOR %s TO %s', p.policyname, p.permissive, p.cmd,
                                p.roles)
                         || coalesce(' USING (' || p.qual || ')', '')
                         || coalesce(' WITH CHECK (' || p.with_check || ')', '')
                         ORDER BY p.policyname COLLATE "C")::text
          FROM pg_policies p WHERE p.schemaname = n.nspname AND p.tablename = c.relname),
       (SELECT array_agg(pg_get_triggerdef(t.oid) || ' (enabled ' || t.tgenabled::text || ')'
                         ORDER BY t.tgname COLLATE "C")::text
          FROM pg_trigger t
         WHERE t.tgrelid = c.oid AND NOT t.tgisinternal
           AND NOT (t.tgname IN ('quillet_gt_insert', 'quillet_gt_delete', 'quillet_gt_update',
                                 'quillet_gt_truncate', 'quillet_gt_constraints')
                    AND EXISTS (SELECT FROM pg_proc f
                                 WHERE f.oid = t.tgfoid
                                   AND f.pronamespace = 'quillet'::regnamespace)
                    AND EXISTS (SELECT FROM quillet.global_tables g WHERE g.relid = c.oid)))
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = $1 $$;

-- The rows of a table as one value: their number and a digest chained over
-- their texts in byte order, so that the same rows in another physical
-- order give the same value.  Only the digest leaves the group, and the
-- sort spills to disk past work_mem, so a big table costs time, not memory.
-- Row security is off so that a policy fails the check instead of hiding
-- rows from it.
CREATE FUNCTION quillet.rows_digest_step(state bytea, row_text text) RETURNS bytea
    LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$ SELECT sha256($1 || convert_to($2, 'UTF8')) $$;
CREATE AGGREGATE quillet.rows_digest(text) (
    SFUNC = quillet.rows_digest_step, STYPE = bytea, INITCOND = '');
CREATE FUNCTION quillet.table_rows(rel oid) RETURNS text
    LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp SET row_security = off AS $$
DECLARE
    result text;
BEGIN
    IF rel IS NULL THEN
        RETURN NULL;
    END IF;
    EXECUTE format('SELECT count(*) || '' rows '' || encode(sha256(quillet.rows_digest('
                   '(r.*)::text ORDER BY (r.*)::text COLLATE "C")), ''hex'') FROM %s r',
                   rel::regclass)
        INTO result;
    RETURN result;
END $$;

-- A table by name and schema (NULL for none).
CREATE FUNCTION quillet.table_by_name(rel_name text, rel_schema text) RETURNS oid
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
SELECT c.oid FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
 WHERE c.relname = $1 AND n.nspname = $2 AND c.relkind IN ('r', 'p', 'f') $$;

CREATE FUNCTION quillet.get_global_table_info(rel_name text, rel_schema text)
    RETURNS TABLE (table_has_checks text, kind_og_relation text, table_has_index text,
                   table_type_namespace text, table_type_name text, table_type_type text,
                   table_access_method text, pr_key text, table_indexes_namespaces text,
                   table_indexes_names text, table_indexes_definitions text,
                   table_constraint_namespaces text, table_constraint_definitions text,
                   tableowner text, relacl text, qlt_namespace text, qlt_relname text,
                   shipping_triggers text, row_security text, force_row_security text,
                   replica_identity text, policies text, triggers text, table_rows text,
                   rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT t.*, quillet.list_safe(g.nspname), quillet.list_safe(g.relname),
       -- A registered table's shipping triggers that are gone or disabled:
       -- its changes no longer reach the other groups.
       CASE WHEN g.relid IS NOT NULL THEN
           (SELECT coalesce('Shipping triggers missing or disabled: ' ||
                            string_agg(w.name, ', ' ORDER BY w.name), '')
              FROM unnest(ARRAY['quillet_gt_insert', 'quillet_gt_delete', 'quillet_gt_update',
                                'quillet_gt_truncate', 'quillet_gt_constraints']) w(name)
             WHERE NOT EXISTS (
                 SELECT FROM pg_trigger tg JOIN pg_proc p ON p.oid = tg.tgfoid
                  WHERE tg.tgrelid = g.relid AND tg.tgname = w.name AND tg.tgenabled <> 'D'
                    AND p.pronamespace = 'quillet'::regnamespace)) END,
       ts.*, quillet.table_rows(quillet.table_by_name($1, $2)),
       current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN LATERAL quillet.table_row(quillet.table_by_name($1, $2)) t ON true
  LEFT JOIN LATERAL quillet.table_setup(quillet.table_by_name($1, $2)) ts ON true
  LEFT JOIN quillet.global_tables g ON g.relid = quillet.table_by_name($1, $2) $$;

-- What a sharded table's partitions carry that is set on each one by itself:
-- triggers (a trigger cloned from the partitioned table sits on every
-- partition), and on partitions that hold rows here row security, replica
-- identity, policies and column storage (a foreign partition takes no row
-- security or policies, and its replica identity and storage mean nothing).
-- Each is written without the partition's own name, so that siblings, and
-- the same partition seen here as a table and elsewhere as a foreign table,
-- compare alike.  Per group: the distinct trigger lists, the distinct
-- settings of the partitions held here (NULL when none is), and a text
-- naming the partitions whenever siblings disagree.
CREATE FUNCTION quillet.partitions_setup(rel oid)
    RETURNS TABLE (partition_triggers text, partition_settings text, partitions_differ text)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
WITH parts AS (
    SELECT c.oid, c.relname, c.relkind,
           (SELECT coalesce(array_agg(
                        replace(pg_get_triggerdef(t.oid),
                                ' ON ' || format('%I.%I', n.nspname, c.relname) || ' ', ' ON ')
                        || ' (enabled ' || t.tgenabled::text || ')'
                        ORDER BY t.tgname COLLATE "C"), '{}')::text
              FROM pg_trigger t WHERE t.tgrelid = c.oid AND NOT t.tgisinternal) AS triggers,
           CASE WHEN c.relkind <> 'f' THEN
               concat_ws(' ', 'row security', c.relrowsecurity, 'force', c.relforcerowsecurity,
                   'replica identity', c.relreplident::text || coalesce(' ' ||
                       (SELECT array_agg(a.attname::text ORDER BY k.ord)::text
                          FROM pg_index x, unnest(x.indkey) WITH ORDINALITY k(attnum, ord)
                          JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum
                         WHERE x.indrelid = c.oid AND x.indisreplident), ''),
                   'policies', coalesce(
                       (SELECT array_agg(format('%I AS %s FOR %s TO %s', p.policyname,
                                                p.permissive, p.cmd, p.roles)
                                         || coalesce(' USING (' || p.qual || ')', '')
                                         || coalesce(' WITH CHECK (' || p.with_check || ')', '')
                                         ORDER BY p.policyname COLLATE "C")::text
                          FROM pg_policies p
                         WHERE p.schemaname = n.nspname AND p.tablename = c.relname), '{}'),
                   'storage', (SELECT array_agg(a.attname::text || ' ' || a.attstorage::text
                                                ORDER BY a.attname COLLATE "C")::text
                                 FROM pg_attribute a
                                WHERE a.attrelid = c.oid AND a.attnum > 0
                                  AND NOT a.attisdropped))
           END AS settings
      FROM pg_partition_tree($1) pt
      JOIN pg_class c ON c.oid = pt.relid
      JOIN pg_namespace n ON n.oid = c.relnamespace
     WHERE pt.level > 0),
alike AS (
    SELECT 'triggers' AS what, triggers AS value, string_agg(relname, ' ' ORDER BY relname) AS names
      FROM parts GROUP BY triggers
    UNION ALL
    SELECT 'settings', settings, string_agg(relname, ' ' ORDER BY relname)
      FROM parts WHERE settings IS NOT NULL GROUP BY settings),
differing AS (
    SELECT what, format('Partitions differ in their %s: %s.', what,
                        string_agg(format('%s on {%s}', value, names), '; ' ORDER BY names)) AS text
      FROM alike GROUP BY what HAVING count(*) > 1)
SELECT (SELECT array_agg(DISTINCT triggers ORDER BY triggers)::text FROM parts),
       (SELECT array_agg(DISTINCT settings ORDER BY settings)::text FROM parts
         WHERE settings IS NOT NULL),
       (SELECT string_agg(text, ' ' ORDER BY what DESC) FROM differing) $$;

-- The sharding entries of a sharded table: its partitions' bounds with the
-- group each lives on, and subpartition definitions, are the layout every
-- group must hold alike (a partition missing or placed elsewhere on one
-- group shows there); the local result is what the table's own partitions
-- disagree on.
CREATE FUNCTION quillet.get_sharded_table_info(rel_name text, rel_schema text)
    RETURNS TABLE (table_has_checks text, kind_og_relation text, table_has_index text,
                   table_type_namespace text, table_type_name text, table_type_type text,
                   pr_key text, table_indexes_namespaces text, table_indexes_name text,
                   table_indexes_definitions text, table_constraint_namespaces text,
                   table_constraint_definitions text, tableowner text, tableacl text,
                   qlt_sharded_nparts text, qlt_colocates text, qlt_sharded_relname text,
                   qlt_sharded_nspname text, qlt_sharded_options text, qlt_subprt text,
                   qlt_result text, row_security text, force_row_security text,
                   replica_identity text, policies text, triggers text,
                   partition_triggers text, partition_settings text,
                   partitions_differ text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT t.table_has_checks, t.kind_og_relation, t.table_has_index, t.table_type_namespace,
       t.table_type_name, t.table_type_type, t.pr_key, t.table_indexes_namespaces,
       t.table_indexes_names, t.table_indexes_definitions, t.table_constraint_namespaces,
       t.table_constraint_definitions, t.tableowner, t.relacl, s.nparts::text,
       (SELECT format('%I.%I', o.nspname, o.relname) FROM quillet.sharded_tables o
         WHERE o.rel = s.colocated_with),
       s.relname::text, s.nspname::text, c.reloptions::text,
       CASE WHEN s.rel IS NOT NULL THEN
           concat_ws(' ',
               (SELECT array_agg(concat_ws(' on group ', pg_get_expr(p.relpartbound, p.oid),
                                           pt.rgid)
                                 ORDER BY pg_get_expr(p.relpartbound, p.oid))::text
                  FROM pg_inherits h JOIN pg_class p ON p.oid = h.inhrelid
                  LEFT JOIN quillet.parts pt ON pt.rel = s.rel AND pt.partrelid = p.oid
                 WHERE h.inhparent = s.rel),
               (SELECT array_agg(sp.snum || ': ' || sp.definition ORDER BY sp.snum)::text
                  FROM quillet.subparts sp WHERE sp.rel = s.rel)) END,
       CASE WHEN s.rel IS NOT NULL AND c.relkind = 'p' THEN
           coalesce(quillet.check_partition_table(c.relname::text, n.nspname::text), '') END,
       ts.*, ps.*, current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN pg_class c ON c.oid = quillet.table_by_name($1, $2)
  LEFT JOIN pg_namespace n ON n.oid = c.relnamespace
  LEFT JOIN LATERAL quillet.table_row(c.oid) t ON true
  LEFT JOIN LATERAL quillet.table_setup(c.oid) ts ON true
  LEFT JOIN quillet.sharded_tables s ON s.rel = c.oid
  LEFT JOIN LATERAL quillet.partitions_setup(s.rel) ps ON true $$;

CREATE FUNCTION quillet.get_extension_info(ext_name text)
    RETURNS TABLE (owner text, namespace text, extrention_locatable text, extversion text,
                   extconfig text, extcondition text, rgid int)
    LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp SET jit = off
    SET DateStyle = ISO SET IntervalStyle = postgres SET extra_float_digits = 3
    SET TimeZone = 'UTC' SET bytea_output = hex SET lc_monetary = 'C' AS $$
SELECT pg_get_userbyid(e.extowner)::text, quillet.list_safe(n.nspname), e.extrelocatable::text,
       e.extversion,
       -- Configuration tables by name: their OIDs differ between groups.
       (SELECT array_agg(format('%I.%I', cn.nspname, c.relname) ORDER BY u.i)
          FROM unnest(e.extconfig) WITH ORDINALITY u(rel, i)
          JOIN pg_class c ON c.oid = u.rel JOIN pg_namespace cn ON cn.oid = c.relnamespace)::text,
       e.extcondition::text, current_setting('quillet.rgid')::int
  FROM (SELECT) one
  LEFT JOIN pg_extension e ON e.extname = $1
  LEFT JOIN pg_namespace n ON n.oid = e.extnamespace $$;

-- The checks run them as the library's own machinery (for superusers).
REVOKE ALL ON FUNCTION quillet.list_safe(text), quillet.get_user_info(text),
    quillet.get_schema_info(text), quillet.get_access_method_info(text), quillet.get_language_info(text),
    quillet.get_collation_info(text, text, text), quillet.get_opfamily_info(text, text),
    quillet.routine_schema(oid), quillet.routine_name(oid), quillet.type_by_name(text, text),
    quillet.get_basetype_info(text, text), quillet.get_enum_info(text, text),
    quillet.get_attribute_info(text, text, text), quillet.get_composite_info(text, text),
    quillet.get_domain_info(text, text), quillet.range_row(oid),
    quillet.get_rangetype_info(text, text), quillet.get_multirange_type_info(text, text),
    quillet.get_operation_class_info(text), quillet.routine_row(oid),
    quillet.get_operator_info(text, text, text, text, text, text),
    quillet.get_function_info(text, text, text), quillet.get_cast_info(text, text, text, text),
    quillet.opclass_identity(oid), quillet.index_definition(oid),
    quillet.get_sequence_info(text, text), quillet.get_tablespace_info(text),
    quillet.operator_arrays(oid[]), quillet.get_index_info(text, text, text),
    quillet.get_constraint_info(text, text, text), quillet.table_row(oid),
    quillet.table_by_name(text, text), quillet.table_setup(oid), quillet.partitions_setup(oid),
    quillet.rows_digest_step(bytea, text), quillet.rows_digest(text), quillet.table_rows(oid),
    quillet.get_global_table_info(text, text),
    quillet.get_sharded_table_info(text, text), quillet.get_extension_info(text)
    FROM PUBLIC;
-- Checks of one object across the groups: the plain functions raise the
-- differences as an error, the _json ones return them.  Superusers only
-- (the functions check); a NULL argument is refused.
CREATE FUNCTION quillet.check_user_attributes(name text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_user_attributes' LANGUAGE C;
CREATE FUNCTION quillet.check_user_attributes_json(name text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_user_attributes_json' LANGUAGE C;
CREATE FUNCTION quillet.check_schema_attributes(name text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_schema_attributes' LANGUAGE C;
CREATE FUNCTION quillet.check_schema_attributes_json(name text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_schema_attributes_json' LANGUAGE C;
CREATE FUNCTION quillet.check_access_method_attributes(name text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_access_method_attributes' LANGUAGE C;
CREATE FUNCTION quillet.check_access_method_attributes_json(name text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_access_method_attributes_json' LANGUAGE C;
CREATE FUNCTION quillet.check_language_attributes(name text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_language_attributes' LANGUAGE C;
CREATE FUNCTION quillet.check_language_attributes_json(name text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_language_attributes_json' LANGUAGE C;
CREATE FUNCTION quillet.check_collation_attributes(name text, nspname text, encoding int) RETURNS void
    AS 'MODULE_PATHNAME', 'check_collation_attributes' LANGUAGE C;
CREATE FUNCTION quillet.check_collation_attributes_json(name text, nspname text, encoding int) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_collation_attributes_json' LANGUAGE C;
CREATE FUNCTION quillet.check_operation_family_attributes(name text, nspname text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_operation_family_attributes' LANGUAGE C;
CREATE FUNCTION quillet.check_operation_family_attributes_json(name text, nspname text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_operation_family_attributes_json' LANGUAGE C;
CREATE FUNCTION quillet.check_base_type_attributes(name text, nspname text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_base_type_attributes' LANGUAGE C;
CREATE FUNCTION quillet.check_base_type_attributes_json(name text, nspname text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_base_type_attributes_json' LANGUAGE C;
CREATE FUNCTION quillet.check_enum_attributes(name text, nspname text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_enum_attributes' LANGUAGE C;
CREATE FUNCTION quillet.check_enum_attributes_json(name text, nspname text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_enum_attributes_json' LANGUAGE C;
CREATE FUNCTION quillet.check_composite_type_attributes(name text, nspname text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_composite_type_attributes' LANGUAGE C;
CREATE FUNCTION quillet.check_composite_type_attributes_json(name text, nspname text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_composite_type_attributes_json' LANGUAGE C;
CREATE FUNCTION quillet.check_domain_attributes(name text, nspname text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_domain_attributes' LANGUAGE C;
CREATE FUNCTION quillet.check_domain_attributes_json(name text, nspname text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_domain_attributes_json' LANGUAGE C;
CREATE FUNCTION quillet.check_range_type_attributes(name text, nspname text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_range_type_attributes' LANGUAGE C;
CREATE FUNCTION quillet.check_range_type_attributes_json(name text, nspname text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_range_type_attributes_json' LANGUAGE C;
CREATE FUNCTION quillet.check_multirange_type_attributes(name text, nspname text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_multirange_type_attributes' LANGUAGE C;
CREATE FUNCTION quillet.check_multirange_type_attributes_json(name text, nspname text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_multirange_type_attributes_json' LANGUAGE C;
CREATE FUNCTION quillet.check_operation_class_attributes(name text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_operation_class_attributes' LANGUAGE C;
CREATE FUNCTION quillet.check_operation_class_attributes_json(name text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_operation_class_attributes_json' LANGUAGE C;
CREATE FUNCTION quillet.check_operator_attributes(name text, nspname text, left_type text, left_nspname text, right_type text, right_nspname text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_operator_attributes' LANGUAGE C;
CREATE FUNCTION quillet.check_operator_attributes_json(name text, nspname text, left_type text, left_nspname text, right_type text, right_nspname text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_operator_attributes_json' LANGUAGE C;
CREATE FUNCTION quillet.check_function_props_attributes(name text, nspname text, args text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_function_props_attributes' LANGUAGE C;
CREATE FUNCTION quillet.check_function_props_attributes_json(name text, nspname text, args text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_function_props_attributes_json' LANGUAGE C;
CREATE FUNCTION quillet.check_cast_attributes(source_type text, source_nspname text, target_type text, target_nspname text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_cast_attributes' LANGUAGE C;
CREATE FUNCTION quillet.check_cast_attributes_json(source_type text, source_nspname text, target_type text, target_nspname text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_cast_attributes_json' LANGUAGE C;
CREATE FUNCTION quillet.check_sequence(name text, nspname text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_sequence' LANGUAGE C;
CREATE FUNCTION quillet.check_sequence_json(name text, nspname text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_sequence_json' LANGUAGE C;
CREATE FUNCTION quillet.check_tablespace(name text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_tablespace' LANGUAGE C;
CREATE FUNCTION quillet.check_tablespace_json(name text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_tablespace_json' LANGUAGE C;
CREATE FUNCTION quillet.check_index(name text, nspname text, definition text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_index' LANGUAGE C;
CREATE FUNCTION quillet.check_index_json(name text, nspname text, definition text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_index_json' LANGUAGE C;
CREATE FUNCTION quillet.check_constraint(relname text, nspname text, definition text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_constraint' LANGUAGE C;
CREATE FUNCTION quillet.check_constraint_json(relname text, nspname text, definition text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_constraint_json' LANGUAGE C;
CREATE FUNCTION quillet.check_global_tables(name text, nspname text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_global_tables' LANGUAGE C;
CREATE FUNCTION quillet.check_global_tables_json(name text, nspname text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_global_tables_json' LANGUAGE C;
CREATE FUNCTION quillet.check_sharded_tables(name text, nspname text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_sharded_tables' LANGUAGE C;
CREATE FUNCTION quillet.check_sharded_tables_json(name text, nspname text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_sharded_tables_json' LANGUAGE C;
CREATE FUNCTION quillet.check_extension_attributes(name text) RETURNS void
    AS 'MODULE_PATHNAME', 'check_extension_attributes' LANGUAGE C;
CREATE FUNCTION quillet.check_extension_attributes_json(name text) RETURNS jsonb
    AS 'MODULE_PATHNAME', 'check_extension_attributes_json' LANGUAGE C;

-- The server's settings as a YAML list: name, kind, limits or values,
-- context and unit of each.
CREATE FUNCTION quillet.describe_config_yaml() RETURNS text
    AS 'MODULE_PATHNAME', 'describe_config_yaml' LANGUAGE C STABLE;

