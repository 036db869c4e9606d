\echo Use "CREATE EXTENSION crv_bindump" to load this file. \quit

-- Entered once on a replication connection (replication=database); from
-- then on the connection takes backup commands until the client ends it.
CREATE PROCEDURE crv_bindump_serve()
LANGUAGE C AS 'MODULE_PATHNAME', 'crv_bindump_serve';
