// Whether logins are bound by a connection limit in this node's catalog:
// the server counts the pool's idle sessions of such a login against it as
// it counts a direct login.  A limit replayed from the leader moves no
// counter here (pool/wd_defaults_epoch.hpp), so the purge asks the catalog.
#pragma once

#include <stddef.h>

struct wd_limits_login {
    const char *user;
    const char *database;
    bool limited;  // set by the reader
};

// Reads a batch on the calling (system) thread, in one transaction; NULL
// uninstalls.
using wd_limits_reader = void (*)(wd_limits_login *logins, size_t count);
void wd_limits_reader_install(wd_limits_reader reader);

// False when no reader is installed (nothing set).
bool wd_limits_reader_read(wd_limits_login *logins, size_t count);
