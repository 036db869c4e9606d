\echo Use "ALTER EXTENSION crv_bfile UPDATE TO '1.1'" to load this file. \quit

-- Rights name roles by name from 1.1 on; a row of a dropped role is dropped.
ALTER TABLE bfile_directory_roles ALTER COLUMN role TYPE name USING coalesce(pg_get_userbyid(role), '')::name;
DELETE FROM bfile_directory_roles WHERE role = '';

CREATE OR REPLACE FUNCTION bfile_open(f bfile) RETURNS int4
    AS 'MODULE_PATHNAME', 'bfile_open_1_1' LANGUAGE C VOLATILE;
CREATE OR REPLACE FUNCTION bfile_open(f bfile, mode int4) RETURNS int4
    AS 'MODULE_PATHNAME', 'bfile_open_1_1' LANGUAGE C VOLATILE;
CREATE OR REPLACE FUNCTION bfile_length_direct(f bfile) RETURNS int8
    AS 'MODULE_PATHNAME', 'bfile_length_direct_1_1' LANGUAGE C VOLATILE;
CREATE OR REPLACE FUNCTION bfile_read_direct(f bfile) RETURNS bytea
    AS 'MODULE_PATHNAME', 'bfile_read_direct_1_1' LANGUAGE C VOLATILE;
CREATE OR REPLACE FUNCTION bfile_read_direct(f bfile, "offset" int8, amount int8) RETURNS bytea
    AS 'MODULE_PATHNAME', 'bfile_read_direct_1_1' LANGUAGE C VOLATILE;
CREATE OR REPLACE FUNCTION bfile_fileexists(f bfile) RETURNS boolean
    AS 'MODULE_PATHNAME', 'bfile_fileexists_1_1' LANGUAGE C VOLATILE;
CREATE OR REPLACE FUNCTION bfile_compare(f1 bfile, f2 bfile) RETURNS int4
    AS 'MODULE_PATHNAME', 'bfile_compare_1_1' LANGUAGE C VOLATILE;
CREATE OR REPLACE FUNCTION bfile_compare(f1 bfile, f2 bfile, amount int8) RETURNS int4
    AS 'MODULE_PATHNAME', 'bfile_compare_1_1' LANGUAGE C VOLATILE;
CREATE OR REPLACE FUNCTION bfile_compare(f1 bfile, f2 bfile, amount int8, offset1 int8, offset2 int8)
    RETURNS int4 AS 'MODULE_PATHNAME', 'bfile_compare_1_1' LANGUAGE C VOLATILE;
CREATE OR REPLACE FUNCTION bfile_write_direct(f bfile, bytes bytea) RETURNS void
    AS 'MODULE_PATHNAME', 'bfile_write_direct_1_1' LANGUAGE C VOLATILE;
CREATE OR REPLACE FUNCTION bfile_delete(f bfile) RETURNS void
    AS 'MODULE_PATHNAME', 'bfile_delete_1_1' LANGUAGE C VOLATILE;
CREATE FUNCTION bfile_md5(f bfile) RETURNS text AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
