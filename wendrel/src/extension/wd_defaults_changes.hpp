// The server side of the epoch of role and database defaults: a counter in
// shared memory that a session moves on when it commits ALTER ROLE / ALTER
// DATABASE ... SET or RESET, read by the pooler at each login.
#pragma once

// Its part of the library's shared-memory request and start-up hooks.
void wd_defaults_changes_shmem_request();
void wd_defaults_changes_shmem_startup();
// In _PG_init: the statement hook and the transaction callback of every
// session of the server.
void wd_defaults_changes_install();
