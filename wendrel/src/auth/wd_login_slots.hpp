// The pooled clients of each role and each database, counted against the
// role's and the database's CONNECTION LIMIT as the server counts its own
// sessions: a client that would make the count pass the limit is refused.
#pragma once

#include <stdint.h>

enum class wd_login_slot_result { taken, role_full, database_full, no_memory };

// Counts one more client of role and database unless a limit (-1: none)
// would be passed; a superuser passes any limit.  Nothing is counted unless
// the result is `taken`.
wd_login_slot_result wd_login_slot_take(const char *role, int32_t role_limit, const char *database,
                                        int32_t database_limit, bool superuser);
// Gives back what a `taken` counted.
void wd_login_slot_give(const char *role, const char *database);
// The pooled clients of role in database now: each keeps a slot at the
// server, so as many of the login's server sessions stay open for them.
uint32_t wd_login_slot_clients(const char *role, const char *database);
