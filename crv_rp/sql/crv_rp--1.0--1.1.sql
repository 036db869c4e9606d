\echo Use "ALTER EXTENSION crv_rp UPDATE TO '1.1'" to load this file. \quit

-- Interface 1.1: role plans belong to groups, one of which is active.  Rows
-- of 1.0 go to the group "default", which becomes the active one.
CREATE TABLE crv_rp_groups (
    group_id bigint NOT NULL,
    group_name text NOT NULL
);
CREATE INDEX crv_rp_groups_group_name_idx ON crv_rp_groups (group_name);
INSERT INTO crv_rp_groups VALUES (1, 'default');

ALTER TABLE crv_rp_roles_plans ADD COLUMN group_id bigint NOT NULL DEFAULT 1;
ALTER TABLE crv_rp_roles_plans ALTER COLUMN group_id DROP DEFAULT;
CREATE INDEX crv_rp_roles_plans_group_id_role_id_idx ON crv_rp_roles_plans (group_id, role_id);

-- Row 2: the active group.
INSERT INTO crv_rp_options VALUES (2, 'default');

CREATE OR REPLACE FUNCTION crv_rp_create_role_plan(role_name text, plan_name text) RETURNS void
    AS 'MODULE_PATHNAME', 'crv_rp_create_role_plan_1_1' LANGUAGE C;
CREATE OR REPLACE FUNCTION crv_rp_update_role_plan(role_name text, plan_name text) RETURNS void
    AS 'MODULE_PATHNAME', 'crv_rp_update_role_plan_1_1' LANGUAGE C;
CREATE OR REPLACE FUNCTION crv_rp_delete_role_plan(role_name text) RETURNS void
    AS 'MODULE_PATHNAME', 'crv_rp_delete_role_plan_1_1' LANGUAGE C;

DROP FUNCTION crv_rp_on_login_proc();
CREATE FUNCTION crv_rp_on_login_proc_1_1() RETURNS void
    AS 'MODULE_PATHNAME', 'crv_rp_on_login_proc_1_1' LANGUAGE C;
CREATE OR REPLACE FUNCTION crv_rp_login_event() RETURNS event_trigger
    AS 'MODULE_PATHNAME', 'crv_rp_on_login_proc_1_1' LANGUAGE C;
