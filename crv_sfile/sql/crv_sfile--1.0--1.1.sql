\echo Use "ALTER EXTENSION crv_sfile UPDATE TO '1.1'" to load this file. \quit

-- From 1.1 on the storage tables are reached only through the functions,
-- which check the rights of the calling role on each object and then work
-- on the tables as their owner.  An object belongs to the role that created
-- it; like a large object it may be granted SELECT (read) and UPDATE (write,
-- trim, truncate, type) to other roles; its owner deletes it and grants.
ALTER TABLE crv_sfile_data.sf_descriptor ADD COLUMN owner oid, ADD COLUMN acl aclitem[];
-- Who created an older object is not known: its owner is the tables' owner,
-- who may grant it on.
UPDATE crv_sfile_data.sf_descriptor SET owner = c.relowner
    FROM pg_catalog.pg_class c WHERE c.oid = 'crv_sfile_data.sf_descriptor'::pg_catalog.regclass;
ALTER TABLE crv_sfile_data.sf_descriptor ALTER COLUMN owner SET NOT NULL;

REVOKE ALL ON crv_sfile_data.sf_descriptor, crv_sfile_data.sf_block, crv_sfile_data.sf_partition,
    crv_sfile_data.sf_option FROM PUBLIC;
REVOKE ALL ON SEQUENCE crv_sfile_data.pg_sf_id_seq, crv_sfile_data.pg_sf_part_seq FROM PUBLIC;
REVOKE ALL ON SCHEMA crv_sfile_data FROM PUBLIC;
DO $$
DECLARE page regclass;
BEGIN
    -- Page tables are made by the owner of sf_partition, whoever updates.
    EXECUTE pg_catalog.format(
        'ALTER DEFAULT PRIVILEGES FOR ROLE %s IN SCHEMA crv_sfile_data REVOKE ALL ON TABLES FROM PUBLIC',
        (SELECT c.relowner::pg_catalog.regrole::pg_catalog.text FROM pg_catalog.pg_class c
         WHERE c.oid = 'crv_sfile_data.sf_partition'::pg_catalog.regclass));
    FOR page IN SELECT c.oid FROM pg_catalog.pg_class c
                WHERE c.relnamespace = 'crv_sfile_data'::pg_catalog.regnamespace
                  AND c.relkind = 'r' AND c.relname LIKE 'sf\_page\_%'
    LOOP
        EXECUTE pg_catalog.format('REVOKE ALL ON %s FROM PUBLIC', page);
    END LOOP;
END $$;

CREATE FUNCTION sf_grant(id sfile, grantee name, privileges text) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_revoke(id sfile, grantee name, privileges text) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;

-- The functions run their statements as the tables' owner: nothing they
-- resolve may come from a schema the caller controls.
DO $$
DECLARE f regprocedure;
BEGIN
    FOR f IN SELECT p.oid FROM pg_catalog.pg_proc p
             JOIN pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass
                  AND d.objid = p.oid AND d.deptype = 'e'
             JOIN pg_catalog.pg_extension e ON e.oid = d.refobjid AND e.extname = 'crv_sfile'
             WHERE p.proname LIKE 'sf\_%'
    LOOP
        EXECUTE pg_catalog.format('ALTER FUNCTION %s SET search_path = pg_catalog, pg_temp', f);
    END LOOP;
END $$;
