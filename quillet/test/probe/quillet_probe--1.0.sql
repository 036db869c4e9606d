\echo Use "CREATE EXTENSION quillet_probe" to load this file. \quit

CREATE FUNCTION break_distributed_deadlock(pid int) RETURNS bool
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION deadlock_victims() RETURNS int
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION check_deadlock_cancelation(cancel_pending bool, holdoff bool) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION tracelog_mask(categories text) RETURNS int
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION sync_list_keys(list text) RETURNS int
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION mark_self_victim() RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION mark_stale_victim(pid int) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION clear_victims() RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
