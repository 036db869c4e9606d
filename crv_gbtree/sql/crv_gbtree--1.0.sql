\echo Use "CREATE EXTENSION crv_gbtree" to load this file. \quit

-- An index of this method on a partitioned table is a B-tree on every
-- partition.  With unique = on, a key may appear in one live row of the
-- whole table:
--   CREATE INDEX ON t USING gbtree (k) WITH (unique = on);

CREATE FUNCTION gbthandler(internal) RETURNS index_am_handler
    AS 'MODULE_PATHNAME', 'gbthandler'
    LANGUAGE C STRICT;

CREATE ACCESS METHOD gbtree TYPE INDEX HANDLER gbthandler;

-- Rows that come together under a unique index (a new index, an attached
-- partition or index) are checked against each other; a new partition
-- keeps other inserters out until its transaction ends.
CREATE FUNCTION gbt_ddl_check() RETURNS event_trigger
    AS 'MODULE_PATHNAME', 'gbt_ddl_check'
    LANGUAGE C;

CREATE EVENT TRIGGER gbt_ddl_check ON ddl_command_end
    WHEN TAG IN ('CREATE INDEX', 'CREATE TABLE', 'ALTER TABLE', 'ALTER INDEX')
    EXECUTE FUNCTION gbt_ddl_check();

-- Operator classes: those of the stock B-tree for the common key types.

CREATE OPERATOR CLASS gbt_int2_ops DEFAULT FOR TYPE int2 USING gbtree AS
    OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >,
    FUNCTION 1 btint2cmp(int2, int2),
    FUNCTION 4 btequalimage(oid);

CREATE OPERATOR CLASS gbt_int4_ops DEFAULT FOR TYPE int4 USING gbtree AS
    OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >,
    FUNCTION 1 btint4cmp(int4, int4),
    FUNCTION 4 btequalimage(oid);

CREATE OPERATOR CLASS gbt_int8_ops DEFAULT FOR TYPE int8 USING gbtree AS
    OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >,
    FUNCTION 1 btint8cmp(int8, int8),
    FUNCTION 4 btequalimage(oid);

CREATE OPERATOR CLASS gbt_numeric_ops DEFAULT FOR TYPE numeric USING gbtree AS
    OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >,
    FUNCTION 1 numeric_cmp(numeric, numeric);

CREATE OPERATOR CLASS gbt_float4_ops DEFAULT FOR TYPE float4 USING gbtree AS
    OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >,
    FUNCTION 1 btfloat4cmp(float4, float4);

CREATE OPERATOR CLASS gbt_float8_ops DEFAULT FOR TYPE float8 USING gbtree AS
    OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >,
    FUNCTION 1 btfloat8cmp(float8, float8);

CREATE OPERATOR CLASS gbt_bool_ops DEFAULT FOR TYPE bool USING gbtree AS
    OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >,
    FUNCTION 1 btboolcmp(bool, bool),
    FUNCTION 4 btequalimage(oid);

CREATE OPERATOR CLASS gbt_oid_ops DEFAULT FOR TYPE oid USING gbtree AS
    OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >,
    FUNCTION 1 btoidcmp(oid, oid),
    FUNCTION 4 btequalimage(oid);

CREATE OPERATOR CLASS gbt_text_ops DEFAULT FOR TYPE text USING gbtree AS
    OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >,
    FUNCTION 1 bttextcmp(text, text),
    FUNCTION 4 btvarstrequalimage(oid);

CREATE OPERATOR CLASS gbt_bpchar_ops DEFAULT FOR TYPE bpchar USING gbtree AS
    OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >,
    FUNCTION 1 bpcharcmp(bpchar, bpchar),
    FUNCTION 4 btvarstrequalimage(oid);

CREATE OPERATOR CLASS gbt_bytea_ops DEFAULT FOR TYPE bytea USING gbtree AS
    OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >,
    FUNCTION 1 byteacmp(bytea, bytea),
    FUNCTION 4 btequalimage(oid);

CREATE OPERATOR CLASS gbt_date_ops DEFAULT FOR TYPE date USING gbtree AS
    OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >,
    FUNCTION 1 date_cmp(date, date),
    FUNCTION 4 btequalimage(oid);

CREATE OPERATOR CLASS gbt_timestamp_ops DEFAULT FOR TYPE timestamp USING gbtree AS
    OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >,
    FUNCTION 1 timestamp_cmp(timestamp, timestamp),
    FUNCTION 4 btequalimage(oid);

CREATE OPERATOR CLASS gbt_timestamptz_ops DEFAULT FOR TYPE timestamptz USING gbtree AS
    OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >,
    FUNCTION 1 timestamptz_cmp(timestamptz, timestamptz),
    FUNCTION 4 btequalimage(oid);

CREATE OPERATOR CLASS gbt_uuid_ops DEFAULT FOR TYPE uuid USING gbtree AS
    OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >,
    FUNCTION 1 uuid_cmp(uuid, uuid),
    FUNCTION 4 btequalimage(oid);
