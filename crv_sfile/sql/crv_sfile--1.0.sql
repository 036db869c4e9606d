\echo Use "CREATE EXTENSION crv_sfile" to load this file. \quit

-- Storage of the objects.  Page tables crv_sfile_data.sf_page_<n> are made by
-- the library as the owner of sf_partition; they take the default privileges
-- below, so whoever may use the descriptor tables may use the pages.
CREATE SCHEMA crv_sfile_data;

CREATE SEQUENCE crv_sfile_data.pg_sf_id_seq MINVALUE 1;
CREATE SEQUENCE crv_sfile_data.pg_sf_part_seq MINVALUE 1 MAXVALUE 2147483647;

CREATE TABLE crv_sfile_data.sf_descriptor (
    sf_id int8 NOT NULL,
    sf_name name NOT NULL,
    persistence int2 NOT NULL,
    state int2 NOT NULL,
    sys_creation_date timestamptz NOT NULL,
    sys_update_date timestamptz,
    json_options text,
    sf_type text,
    tablespace text NOT NULL);
CREATE UNIQUE INDEX sf_descriptor_sf_id_idx ON crv_sfile_data.sf_descriptor (sf_id);
-- Names are unique through the index, not only through a look-up.
CREATE UNIQUE INDEX sf_descriptor_sf_name_idx ON crv_sfile_data.sf_descriptor (sf_name);

CREATE TABLE crv_sfile_data.sf_block (
    sf_id int8 NOT NULL,
    block_id int8 NOT NULL,
    part_id int4 NOT NULL,
    size int4 NOT NULL,
    first_page int4 NOT NULL,
    last_page int4 NOT NULL,
    sys_creation_date timestamptz NOT NULL,
    sys_update_date timestamptz);
CREATE UNIQUE INDEX sf_block_sf_id_block_id_idx ON crv_sfile_data.sf_block (sf_id, block_id);

CREATE TABLE crv_sfile_data.sf_partition (
    part_id int4 NOT NULL,
    page_count int8 NOT NULL,
    persistence int2 NOT NULL,
    identity text,
    tablespace text);
CREATE UNIQUE INDEX sf_partition_part_id_idx ON crv_sfile_data.sf_partition (part_id);

CREATE TABLE crv_sfile_data.sf_option (
    opt_type int2 NOT NULL,
    opt_name name NOT NULL,
    opt_value name NOT NULL);
CREATE UNIQUE INDEX sf_option_opt_name_idx ON crv_sfile_data.sf_option (opt_name);

GRANT USAGE ON SCHEMA crv_sfile_data TO PUBLIC;
GRANT SELECT, INSERT, UPDATE, DELETE ON crv_sfile_data.sf_descriptor, crv_sfile_data.sf_block,
    crv_sfile_data.sf_partition TO PUBLIC;
-- Options are global settings: only the owner (or whom it grants) changes them.
GRANT SELECT ON crv_sfile_data.sf_option TO PUBLIC;
GRANT USAGE ON SEQUENCE crv_sfile_data.pg_sf_id_seq, crv_sfile_data.pg_sf_part_seq TO PUBLIC;
ALTER DEFAULT PRIVILEGES IN SCHEMA crv_sfile_data GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO PUBLIC;

CREATE TYPE sfile;
CREATE FUNCTION sfile_in(cstring) RETURNS sfile AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT;
CREATE FUNCTION sfile_out(sfile) RETURNS cstring AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT;
CREATE FUNCTION sfile_recv(internal) RETURNS sfile AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT;
CREATE FUNCTION sfile_send(sfile) RETURNS bytea AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT;
CREATE TYPE sfile (INPUT = sfile_in, OUTPUT = sfile_out, RECEIVE = sfile_recv, SEND = sfile_send,
                   INTERNALLENGTH = 8, PASSEDBYVALUE, ALIGNMENT = double);
CREATE CAST (sfile AS int8) WITHOUT FUNCTION;
CREATE CAST (int8 AS sfile) WITHOUT FUNCTION;

-- The functions handle NULL arguments themselves: none is strict.
CREATE FUNCTION sf_create(name text, persistence text, options text) RETURNS sfile
    AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_create(name text, persistence text, options text, tablespace text) RETURNS sfile
    AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_create_empty() RETURNS sfile AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_create_empty(tablespace text) RETURNS sfile AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_read(id sfile) RETURNS bytea AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_read(id sfile, "offset" int8, length int4) RETURNS bytea
    AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_write(id sfile, data bytea) RETURNS integer AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_write(id sfile, data bytea, block_index int8) RETURNS integer
    AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_truncate(id sfile) RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_delete(id sfile) RETURNS int8 AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_describe(id sfile) RETURNS cstring AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_size(id sfile) RETURNS int8 AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_is_empty(id sfile) RETURNS boolean AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_is_valid(id sfile) RETURNS boolean AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_is_logged(id sfile) RETURNS boolean AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_find(name text) RETURNS sfile AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_find_by_id(id sfile) RETURNS sfile AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_get_json_options(id sfile) RETURNS cstring AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_get_type(id sfile) RETURNS cstring AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_set_type(id sfile, type text) RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_trim(id sfile, size int8) RETURNS int8 AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_md5(id sfile) RETURNS text AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_set_option(name text, value text) RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_set_option(name text, value text, type text) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_get_option(name text) RETURNS cstring AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION sf_delete_option(name text) RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;

