\echo Use "CREATE EXTENSION pg_crvaudit" to load this file. \quit

-- Audit rules.  Every text argument may be NULL or left out: that counts as
-- empty (any database, every event, any object, any role).
CREATE FUNCTION pg_crvaudit_set_rule(
    database text DEFAULT NULL,
    event_type text DEFAULT NULL,
    object_type text DEFAULT NULL,
    object_name text DEFAULT NULL,
    role_name text DEFAULT NULL,
    comment text DEFAULT NULL)
RETURNS bool
AS 'MODULE_PATHNAME', 'pg_crvaudit_set_rule'
LANGUAGE C VOLATILE;

CREATE FUNCTION pg_crvaudit_remove_rule(
    database text DEFAULT NULL,
    event_type text DEFAULT NULL,
    object_type text DEFAULT NULL,
    object_name text DEFAULT NULL,
    role_name text DEFAULT NULL)
RETURNS bool
AS 'MODULE_PATHNAME', 'pg_crvaudit_remove_rule'
LANGUAGE C VOLATILE;

CREATE FUNCTION pg_crvaudit_show_conf(
    OUT database text,
    OUT event text,
    OUT object_type text,
    OUT object_name text,
    OUT role_name text,
    OUT comment text)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'pg_crvaudit_show_conf'
LANGUAGE C VOLATILE;

CREATE FUNCTION pg_crvaudit_reload_conf() RETURNS void
AS 'MODULE_PATHNAME', 'pg_crvaudit_reload_conf'
LANGUAGE C VOLATILE;

CREATE FUNCTION pg_crvaudit_reset_conf() RETURNS void
AS 'MODULE_PATHNAME', 'pg_crvaudit_reset_conf'
LANGUAGE C VOLATILE;

CREATE FUNCTION pg_crvaudit_save_conf() RETURNS void
AS 'MODULE_PATHNAME', 'pg_crvaudit_save_conf'
LANGUAGE C VOLATILE;

-- Retired per-object and per-role functions: they only say what replaced them.
CREATE FUNCTION pg_crvaudit_set_object_type(VARIADIC "any") RETURNS void
AS 'MODULE_PATHNAME', 'pg_crvaudit_set_object_type' LANGUAGE C VOLATILE;
CREATE FUNCTION pg_crvaudit_set_object_oid(VARIADIC "any") RETURNS void
AS 'MODULE_PATHNAME', 'pg_crvaudit_set_object_oid' LANGUAGE C VOLATILE;
CREATE FUNCTION pg_crvaudit_reset_object_type(VARIADIC "any") RETURNS void
AS 'MODULE_PATHNAME', 'pg_crvaudit_reset_object_type' LANGUAGE C VOLATILE;
CREATE FUNCTION pg_crvaudit_reset_object_oid(VARIADIC "any") RETURNS void
AS 'MODULE_PATHNAME', 'pg_crvaudit_reset_object_oid' LANGUAGE C VOLATILE;
CREATE FUNCTION pg_crvaudit_set_role(VARIADIC "any") RETURNS void
AS 'MODULE_PATHNAME', 'pg_crvaudit_set_role' LANGUAGE C VOLATILE;
CREATE FUNCTION pg_crvaudit_reset_role(VARIADIC "any") RETURNS void
AS 'MODULE_PATHNAME', 'pg_crvaudit_reset_role' LANGUAGE C VOLATILE;

-- Whoever manages the rules decides what is audited, so only superusers
-- (and roles they grant it to) may.
REVOKE ALL ON FUNCTION
    pg_crvaudit_set_rule(text, text, text, text, text, text),
    pg_crvaudit_remove_rule(text, text, text, text, text),
    pg_crvaudit_show_conf(),
    pg_crvaudit_reload_conf(),
    pg_crvaudit_reset_conf(),
    pg_crvaudit_save_conf(),
    pg_crvaudit_set_object_type("any"),
    pg_crvaudit_set_object_oid("any"),
    pg_crvaudit_reset_object_type("any"),
    pg_crvaudit_reset_object_oid("any"),
    pg_crvaudit_set_role("any"),
    pg_crvaudit_reset_role("any")
FROM PUBLIC;

-- Schema changes and dropped objects are recorded from event triggers.
CREATE FUNCTION audit_end_ddl() RETURNS event_trigger
AS 'MODULE_PATHNAME', 'audit_end_ddl'
LANGUAGE C;

CREATE FUNCTION audit_drop_sql() RETURNS event_trigger
AS 'MODULE_PATHNAME', 'audit_drop_sql'
LANGUAGE C;

REVOKE ALL ON FUNCTION audit_end_ddl(), audit_drop_sql() FROM PUBLIC;

CREATE EVENT TRIGGER pg_crvaudit_ddl_command_end ON ddl_command_end
    EXECUTE FUNCTION audit_end_ddl();

CREATE EVENT TRIGGER pg_crvaudit_sql_drop ON sql_drop
    EXECUTE FUNCTION audit_drop_sql();
