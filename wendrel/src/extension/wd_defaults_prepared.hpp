// The changes of role and database defaults made by transactions that
// PREPARE TRANSACTION made ready, kept in shared memory by transaction name
// until COMMIT PREPARED (which counts them) or ROLLBACK PREPARED, in
// whichever session runs it.
#pragma once

#include "extension/wd_defaults_pending.hpp"

// Its part of the library's shared-memory request and start-up hooks.
void wd_defaults_prepared_shmem_request();
void wd_defaults_prepared_shmem_startup();
// Keeps the changes of the transaction prepared as `gid`.
void wd_defaults_prepared_keep(const char *gid, const wd_defaults_pending *changes);
// Takes the changes kept for `gid` out and adds them to `into` (nothing
// when none were kept).
void wd_defaults_prepared_take(const char *gid, wd_defaults_pending *into);
