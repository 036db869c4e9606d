\echo Use "CREATE EXTENSION crv_rp" to load this file. \quit

-- The tables are read and changed only through the functions below; they are
-- not granted to anyone.
CREATE SEQUENCE crv_rp_plans_plan_id_seq;

CREATE TABLE crv_rp_plans (
    plan_id bigint NOT NULL,
    name text NOT NULL,
    options jsonb NOT NULL
);

CREATE TABLE crv_rp_options (
    opt_id bigint NOT NULL,
    opt_value text
);

CREATE TABLE crv_rp_roles_plans (
    role_id oid NOT NULL,
    plan_id bigint NOT NULL
);

-- Row 1: the plan selection function (NULL: none).
INSERT INTO crv_rp_options VALUES (1, NULL);

CREATE FUNCTION crv_rp_get_plan_id_by_name(plan_name text) RETURNS bigint
    AS 'MODULE_PATHNAME', 'crv_rp_get_plan_id_by_name' LANGUAGE C;
CREATE FUNCTION crv_rp_create_plan(plan_name text, options jsonb) RETURNS bigint
    AS 'MODULE_PATHNAME', 'crv_rp_create_plan' LANGUAGE C;
CREATE FUNCTION crv_rp_create_plan_weights(plan_name text, cpu_weight int, ioread_weight int,
                                           iowrite_weight int) RETURNS bigint
    AS 'MODULE_PATHNAME', 'crv_rp_create_plan_weights' LANGUAGE C;
CREATE FUNCTION crv_rp_update_plan(plan_name text, options jsonb) RETURNS void
    AS 'MODULE_PATHNAME', 'crv_rp_update_plan' LANGUAGE C;
CREATE FUNCTION crv_rp_rename_plan(old_name text, new_name text) RETURNS void
    AS 'MODULE_PATHNAME', 'crv_rp_rename_plan' LANGUAGE C;
CREATE FUNCTION crv_rp_delete_plan(plan_name text) RETURNS void
    AS 'MODULE_PATHNAME', 'crv_rp_delete_plan' LANGUAGE C;
CREATE FUNCTION crv_rp_cleanup_roles_plans() RETURNS void
    AS 'MODULE_PATHNAME', 'crv_rp_cleanup_roles_plans' LANGUAGE C;
CREATE FUNCTION crv_rp_set_plan_selection_function(function_name text) RETURNS text
    AS 'MODULE_PATHNAME', 'crv_rp_set_plan_selection_function' LANGUAGE C;
CREATE FUNCTION crv_rp_get_plan_selection_function() RETURNS text
    AS 'MODULE_PATHNAME', 'crv_rp_get_plan_selection_function' LANGUAGE C;
CREATE FUNCTION crv_rp_backend_set_plan(backend_pid int, plan_name text) RETURNS void
    AS 'MODULE_PATHNAME', 'crv_rp_backend_set_plan' LANGUAGE C;
CREATE FUNCTION crv_rp_invalidate_cache() RETURNS void
    AS 'MODULE_PATHNAME', 'crv_rp_invalidate_cache' LANGUAGE C;
CREATE FUNCTION _crv_rp_mark_cache_invalid() RETURNS void
    AS 'MODULE_PATHNAME', '_crv_rp_mark_cache_invalid' LANGUAGE C;

CREATE FUNCTION crv_rp_create_role_plan(role_name text, plan_name text) RETURNS void
    AS 'MODULE_PATHNAME', 'crv_rp_create_role_plan' LANGUAGE C;
CREATE FUNCTION crv_rp_update_role_plan(role_name text, plan_name text) RETURNS void
    AS 'MODULE_PATHNAME', 'crv_rp_update_role_plan' LANGUAGE C;
CREATE FUNCTION crv_rp_delete_role_plan(role_name text) RETURNS void
    AS 'MODULE_PATHNAME', 'crv_rp_delete_role_plan' LANGUAGE C;

-- The login procedure, and the same code bound as the function of the login
-- event trigger.  Both are C functions, so no search_path is involved.
CREATE FUNCTION crv_rp_on_login_proc() RETURNS void
    AS 'MODULE_PATHNAME', 'crv_rp_on_login_proc' LANGUAGE C;
CREATE FUNCTION crv_rp_login_event() RETURNS event_trigger
    AS 'MODULE_PATHNAME', 'crv_rp_on_login_proc' LANGUAGE C;
CREATE EVENT TRIGGER crv_rp_login ON login EXECUTE FUNCTION crv_rp_login_event();
