\echo Use "ALTER EXTENSION crv_gbtree UPDATE TO '1.1'" to load this file. \quit

-- A foreign partition already under a unique index holds rows no leaf index
-- sees; the update stops until it is detached, as the check below would
-- refuse it from now on.
DO $$
DECLARE
    hit record;
BEGIN
    SELECT t.relname AS tab, f.relname AS ftab INTO hit
      FROM pg_index x
      JOIN pg_class i ON i.oid = x.indexrelid
      JOIN pg_am a ON a.oid = i.relam AND a.amname = 'gbtree'
      JOIN pg_class t ON t.oid = x.indrelid
      CROSS JOIN LATERAL pg_partition_tree(t.oid) p
      JOIN pg_class f ON f.oid = p.relid AND f.relkind = 'f'
     WHERE EXISTS (SELECT FROM pg_options_to_table(i.reloptions) o
                    WHERE o.option_name = 'unique' AND o.option_value::bool)
     LIMIT 1;
    IF FOUND THEN
        RAISE EXCEPTION USING ERRCODE = 'wrong_object_type',
            MESSAGE = format('cannot attach foreign table "%s" as partition of partitioned table "%s"',
                             hit.ftab, hit.tab),
            DETAIL = format('Partitioned table "%s" contains unique indexes.', hit.tab),
            HINT = 'Detach the foreign table, then update the extension.';
    END IF;
END
$$;

-- The check also hears CREATE FOREIGN TABLE, so that a foreign partition of
-- a table under a unique index is refused, and ALTER TYPE, whose CASCADE
-- rebuilds the indexes of typed tables.  It fires whatever
-- session_replication_role says, as a stock unique index holds in every role.
DROP EVENT TRIGGER gbt_ddl_check;
CREATE EVENT TRIGGER gbt_ddl_check ON ddl_command_end
    WHEN TAG IN ('CREATE INDEX', 'CREATE TABLE', 'CREATE FOREIGN TABLE', 'ALTER TABLE',
                 'ALTER INDEX', 'ALTER TYPE')
    EXECUTE FUNCTION gbt_ddl_check();
ALTER EVENT TRIGGER gbt_ddl_check ENABLE ALWAYS;
