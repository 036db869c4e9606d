\echo Use "CREATE EXTENSION crv_bfile" to load this file. \quit

-- Registered directories and the rights of roles on them (1 read, 2 write).
-- Only superusers register directories and grant rights: the tables are not
-- writable by anyone else.
CREATE TABLE bfile_directories (
    dir_id int4 PRIMARY KEY,
    alias name NOT NULL UNIQUE,
    path text NOT NULL);
CREATE TABLE bfile_directory_roles (
    dir_id int4 NOT NULL REFERENCES bfile_directories ON DELETE CASCADE,
    role oid NOT NULL,
    rights int4 NOT NULL CHECK (rights BETWEEN 0 AND 3),
    PRIMARY KEY (dir_id, role));
REVOKE ALL ON bfile_directories, bfile_directory_roles FROM PUBLIC;
GRANT SELECT ON bfile_directories, bfile_directory_roles TO PUBLIC;

CREATE TYPE bfile AS (dir_id int4, file_name text);

-- The functions handle NULL arguments themselves: none is strict.
CREATE FUNCTION bfile_directory_get_path_by_id(dir_id int4) RETURNS text AS 'MODULE_PATHNAME' LANGUAGE C STABLE;
CREATE FUNCTION bfile_make(alias text, file_name text) RETURNS bfile AS 'MODULE_PATHNAME' LANGUAGE C STABLE;
CREATE FUNCTION bfile_make_dir_id(dir_id int4, file_name text) RETURNS bfile
    AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE;
CREATE FUNCTION bfile_open(f bfile) RETURNS int4 AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION bfile_open(f bfile, mode int4) RETURNS int4 AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION bfile_close(handle int4) RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION bfile_close_all() RETURNS int4 AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION bfile_length(handle int4) RETURNS int8 AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION bfile_read(handle int4) RETURNS bytea AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION bfile_read(handle int4, "offset" int8, amount int8) RETURNS bytea
    AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION bfile_write(handle int4, bytes bytea) RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION bfile_write(handle int4, bytes bytea, "offset" int8) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION bfile_length_direct(f bfile) RETURNS int8 AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION bfile_read_direct(f bfile) RETURNS bytea AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION bfile_read_direct(f bfile, "offset" int8, amount int8) RETURNS bytea
    AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION bfile_fileexists(f bfile) RETURNS boolean AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION bfile_compare(f1 bfile, f2 bfile) RETURNS int4 AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION bfile_compare(f1 bfile, f2 bfile, amount int8) RETURNS int4
    AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION bfile_compare(f1 bfile, f2 bfile, amount int8, offset1 int8, offset2 int8) RETURNS int4
    AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION bfile_write_direct(f bfile, bytes bytea) RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION bfile_delete(f bfile) RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
