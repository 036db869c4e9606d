// The session interface's hook variables, its host flag and its installation.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "libpq/auth.h"
CRV_PG_END

#include "extension/dedicated/wd_host_session.hpp"
#include "extension/dedicated/wd_host_session_internal.hpp"
#include "extension/wd_pooler_secret.hpp"

namespace wd_host {

void_hook before_emit_ready_for_query_hook = nullptr;
void_hook temporary_rel_created_hook = nullptr;
void_hook temporary_rel_deleted_hook = nullptr;
void_hook after_listen_commit_hook = nullptr;
count_hook after_unlisten_commit_hook = nullptr;
void_hook after_store_prepared_statement_hook = nullptr;
void_hook after_drop_prepared_statement_hook = nullptr;
void_hook after_session_advisory_lock_hook = nullptr;
count_hook after_session_advisory_unlock_hook = nullptr;
void_hook after_hold_portal_hook = nullptr;
void_hook after_drop_hold_portal_hook = nullptr;
void_hook after_open_own_connection_hook = nullptr;
count_hook after_close_own_connection_hook = nullptr;
void_hook after_take_replication_state_hook = nullptr;
count_hook after_give_back_replication_state_hook = nullptr;
name_hook after_set_session_command_hook = nullptr;
name_hook after_reset_one_iteration_hook = nullptr;
void_hook discard_all_command_hook = nullptr;
raise_function dedicated_raise_flag_impl_fptr = nullptr;

namespace {

ClientAuthentication_hook_type prev_client_authentication = nullptr;

// Runs after the login check that sets the pooler flag: only the pooler's
// sessions get the wrapped communication methods, every other session keeps
// the server's own.
void internal__client_authentication(Port *port, int status) {
    if (prev_client_authentication)
        prev_client_authentication(port, status);
    if (isWendrel())
        wrap_communication();
}

}  // namespace

char *lowerstr(const char *name) {
    char *lowered = pstrdup(name);
    for (char *c = lowered; *c; ++c)
        *c = pg_ascii_tolower(static_cast<unsigned char>(*c));
    return lowered;
}

bool isWendrel() { return wd_session_opened_by_pooler; }

void install() {
    install_statement_hooks();
    install_connection_marks();
    prev_client_authentication = ClientAuthentication_hook;
    ClientAuthentication_hook = internal__client_authentication;
}

}  // namespace wd_host
