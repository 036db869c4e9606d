// The session parameters of a login whose server session runs login event
// triggers.  The server applies a client's start-up settings first and runs
// the triggers after them, so what a trigger sets is what the session ends
// with.  Such a login's server sessions therefore start with the client's
// settings in their startup packet (its pool bucket is keyed by them, so no
// other client inherits them, not even through RESET), and the client
// takes the values its own login session ended with.
//
// Any login's start-up values become the defaults of the server sessions it
// is handed, so that RESET brings them back as at a direct login.
#pragma once

#include <stdint.h>

struct wd_varcache;

// Adds the client's settings in the synchronised slots (session_authorization
// aside: the server keeps the login role) to its pass-through variables;
// `application_name` is the one a login without it shows.  Bit i of
// `carried` is set for each slot i added.
bool wd_login_session_carry(wd_varcache *client, const char *application_name, uint32_t *carried);
// The client's start-up values in the synchronised slots, to become the
// defaults of each server session it is handed (as a startup packet's are):
// the slots it set (session_authorization aside) and application_name, the
// one a login without it shows.  NULL when out of memory.
wd_varcache *wd_login_client_defaults(const wd_varcache *client, const char *application_name);
// The client's carried slots take the login session's values (those it
// reported).
bool wd_login_session_take(wd_varcache *client, const wd_varcache *own, uint32_t carried);
