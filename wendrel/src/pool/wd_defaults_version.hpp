// The version of a login's defaults as this node's catalog holds them: a
// fingerprint of what a direct login of a user to a database would take
// (the role's and the database's identity and their ALTER ROLE / ALTER
// DATABASE ... SET rows).  The epoch (wd_defaults_epoch.hpp) counts the
// changes made by statements run on this node; a follower takes the
// leader's changes by replay, where no statement runs, so its pool splits
// by this fingerprint too.  Only the system thread reads the catalog.
#pragma once

#include <stdint.h>

struct wd_scheduler;

// What computes the fingerprint on the system thread (the server's side);
// NULL uninstalls.  `system` NULL runs it on the calling thread.
using wd_defaults_version_reader = uint64_t (*)(const char *user, const char *database);
void wd_defaults_version_install(wd_defaults_version_reader reader, wd_scheduler *system);

// The fingerprint now; the calling coroutine moves to the system thread and
// back.  0 when no reader is installed or the catalog could not be read.
uint64_t wd_defaults_version_now(const char *user, const char *database);
