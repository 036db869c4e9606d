\echo Use "CREATE EXTENSION crv_queue" to load this file. \quit

-- Consumers register a message while they work on it; if that transaction
-- level aborts, the message is retried after the delay.  The queue tables
-- live in schema crv_queue_data, one per queue, named <queue>_qt, with
-- columns msgid bigint, next_try_at timestamptz, remaining_retries integer
-- and state integer (1 waiting for a retry, 0 ready).

CREATE FUNCTION queue_retry_pending(queue_table oid, msgid bigint) RETURNS boolean
    AS 'MODULE_PATHNAME', 'queue_retry_pending'
    LANGUAGE C STRICT;

CREATE FUNCTION queue_retry_on_abort(queue_table oid, msgid bigint, remaining_retries integer,
                                     delay_seconds integer) RETURNS void
    AS 'MODULE_PATHNAME', 'queue_retry_on_abort'
    LANGUAGE C STRICT;

CREATE FUNCTION queue_reject_retry(queue_table oid, msgid bigint) RETURNS void
    AS 'MODULE_PATHNAME', 'queue_reject_retry'
    LANGUAGE C STRICT;

CREATE FUNCTION queue_check_consistency() RETURNS boolean
    AS 'MODULE_PATHNAME', 'queue_check_consistency'
    LANGUAGE C STRICT;
