\echo Use "CREATE EXTENSION wendrel_probe" to load this file. \quit

-- Opens a local backend the way the pooler does (its own copy of the
-- runtime, on a pooler thread of this session's process), runs each query
-- through the backend-side traffic parser and reports what it saw; with
-- terminate, the server backend is then ended and the local backend's view
-- of it reported.  With pass_markers the dedicated-session markers are passed
-- on like any other message and each report line ends with the bytes passed
-- on, in hex.
CREATE FUNCTION local_backend_session(queries text[], terminate bool,
                                      pass_markers bool DEFAULT false) RETURNS text[]
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- Many pooler threads borrow local backends from one backend pool with the
-- given limits and run the query on each; then one idle server session is
-- ended and the borrowing runs once more.  Reports what the borrowers saw.
CREATE FUNCTION local_pool_borrow(threads int, per_thread int, rounds int, total_limit int,
                                  bucket_limit int, query text) RETURNS text[]
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- The pooler's HBA match for a client, and its authentication steps run in
-- this session (call inside a transaction block).
CREATE FUNCTION hba_method(username text, database text, address text) RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION auth_step(step text, username text, database text, password text, salt text) RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
