// The epoch of role and database defaults: how many changes of ALTER ROLE /
// ALTER DATABASE ... SET (or RESET) the server has committed.  A server
// session takes those defaults when it starts, so clients that log in
// after a change are pooled apart from the sessions started before it.
#pragma once

#include <stdint.h>

// Where the server keeps the count (shared memory); NULL: none, the epoch
// stays 0.  Set before the pooler's threads run.
void wd_defaults_epoch_set_source(const uint64_t *counter);
// The count now; any thread may read it.
uint64_t wd_defaults_epoch_now();
