\echo Use "ALTER EXTENSION crv_gbtree UPDATE TO '1.1'" to load this file. \quit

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
