// The epoch of role and database defaults: how many changes of ALTER ROLE /
// ALTER DATABASE ... SET (or RESET) the server has committed.  A server
// session takes those defaults when it starts, so clients that log in
// after a change are pooled apart from the sessions started before it.
// Changes are counted by role name and by database name (in slots a name
// hashes to), so a role that changes its own defaults moves only the epoch
// of its own logins (and of names sharing its slot).
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t WD_DEFAULTS_EPOCH_SLOTS = 256;

// The counters, in the server's shared memory.
struct wd_defaults_epochs {
    uint64_t all;  // ALTER ROLE ALL ... SET without a database
    uint64_t roles[WD_DEFAULTS_EPOCH_SLOTS];
    uint64_t databases[WD_DEFAULTS_EPOCH_SLOTS];
    // ALTER ROLE / ALTER DATABASE ... CONNECTION LIMIT: the server counts
    // the pool's idle sessions against the limit as it counts a direct
    // login, so the ones started before it go.
    uint64_t limit_roles[WD_DEFAULTS_EPOCH_SLOTS];
    uint64_t limit_databases[WD_DEFAULTS_EPOCH_SLOTS];
};

// The slot of a role or database name.
size_t wd_defaults_epoch_slot(const char *name);
// Where the server keeps the counters; NULL: none, every epoch stays 0.
// Set before the pooler's threads run.
void wd_defaults_epoch_set_source(const wd_defaults_epochs *counters);
// The epoch of the defaults of a login of user to database now; any
// thread may read it.  It only grows.
uint64_t wd_defaults_epoch_now(const char *user, const char *database);
// Likewise for the connection limits of the role and the database.
uint64_t wd_limits_epoch_now(const char *user, const char *database);
