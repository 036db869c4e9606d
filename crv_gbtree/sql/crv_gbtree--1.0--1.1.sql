\echo Use "ALTER EXTENSION crv_gbtree UPDATE TO '1.1'" to load this file. \quit

-- The check also hears CREATE FOREIGN TABLE, so that a foreign partition of
-- a table under a unique index is refused.
DROP EVENT TRIGGER gbt_ddl_check;
CREATE EVENT TRIGGER gbt_ddl_check ON ddl_command_end
    WHEN TAG IN ('CREATE INDEX', 'CREATE TABLE', 'CREATE FOREIGN TABLE', 'ALTER TABLE',
                 'ALTER INDEX')
    EXECUTE FUNCTION gbt_ddl_check();
