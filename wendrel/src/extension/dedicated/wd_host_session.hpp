// The server's session interface for the pooler's dedicated sessions: the
// session hooks the dedicated-session tracking installs, the raise function
// pointer and host-numbered transaction levels.  Stock PostgreSQL has none of
// them, so this layer drives them from stock mechanisms (object access,
// ProcessUtility, transaction callbacks, a wrapper of the communication
// methods that sees each ReadyForQuery).  It reports only in sessions the
// pooler opened.
#pragma once

#include <stdint.h>

namespace wd_host {

using void_hook = void (*)();
using count_hook = void (*)(int64_t count);
using name_hook = void (*)(const char *name);
using raise_function = void (*)(uint64_t bits);
using xact_callback = void (*)(int event, void *arg);

// Called just before a ReadyForQuery goes to the pooler.
extern void_hook before_emit_ready_for_query_hook;
extern void_hook temporary_rel_created_hook;
extern void_hook temporary_rel_deleted_hook;
extern void_hook after_listen_commit_hook;
extern count_hook after_unlisten_commit_hook;
extern void_hook after_store_prepared_statement_hook;
extern void_hook after_drop_prepared_statement_hook;
extern void_hook after_session_advisory_lock_hook;
extern count_hook after_session_advisory_unlock_hook;
extern void_hook after_hold_portal_hook;
extern void_hook after_drop_hold_portal_hook;
// Connections the session opened of its own (dblink's, a foreign server's):
// what the first client logged in with must not pass to the next.
extern void_hook after_open_own_connection_hook;
extern count_hook after_close_own_connection_hook;
// Replication state the session holds (a replication origin set up, a
// temporary slot, a backup started): the next client's writes would carry
// the origin, the slot and the backup would be the first client's.
extern void_hook after_take_replication_state_hook;
extern count_hook after_give_back_replication_state_hook;
extern name_hook after_set_session_command_hook;
extern name_hook after_reset_one_iteration_hook;
extern void_hook discard_all_command_hook;
// Set by the tracking; nothing on a stock server raises a reason.
extern raise_function dedicated_raise_flag_impl_fptr;

// Transaction-level events: 0 a level opens, 1 commit, 2 parallel commit,
// 3 abort, 4 parallel abort, 5 prepare, 6-8 the pre-commit/prepare events.
// Stock servers report no transaction start: a level is opened lazily, the
// first time a pooler session's transaction changes session state, starts a
// subtransaction or reaches a ReadyForQuery inside a block; it is closed by
// that transaction's end.  Every open is paired with exactly one close.
// One callback may register.
void CrvRegisterXactCallback(xact_callback callback, void *arg, int level);

// A variable name in lower case (palloc'd).  Variable names compare
// case-insensitively in ASCII, so this lowers ASCII letters only.
char *lowerstr(const char *name);

// The host flag: this session was opened by the pooler.
bool isWendrel();

// In _PG_init: the stock hooks that drive the interface.
void install();

}  // namespace wd_host
