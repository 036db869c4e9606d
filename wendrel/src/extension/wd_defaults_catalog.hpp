// The server's side of the version of a login's defaults
// (pool/wd_defaults_version.hpp): read from this node's catalog, so a
// follower sees the leader's changes once they are replayed.
#pragma once

#include <stdint.h>

struct wd_scheduler;

// The fingerprint of what a direct login of user to database takes now: the
// role's and the database's oids (a name dropped and given again is
// another) and the setconfig of the four pg_db_role_setting rows a login
// applies.  Inside a transaction; may raise an error.
uint64_t wd_defaults_catalog_version(const char *user, const char *database);

// Installs the reader of the pooler's runtime, run on `system` in a
// transaction of its own.  On the host thread.
void wd_defaults_catalog_install(wd_scheduler *system);
void wd_defaults_catalog_uninstall();
