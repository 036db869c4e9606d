// Test-only: the pooler's authentication steps run against this server, in
// this session (inside the caller's transaction block), and the pooler's
// HBA matching of the rules in pg_hba.conf.
#include "host/pg.hpp"

// Exposes two SQL functions that call the pooler's authentication code inside the current session.
// One reloads the HBA rules and names the method matched for a user, database and address. The
// other installs the host authentication steps, runs the one chosen by name on a freshly zeroed
// context, and returns the resulting fields as text. Both share the address parser, and both load
// the HBA rules before using them.
CRV_PG_BEGIN
#include "fmgr.h"
#include "utils/builtins.h"
PGDLLEXPORT Datum auth_step(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(auth_step);
PGDLLEXPORT Datum hba_method(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(hba_method);
CRV_PG_END

#include <arpa/inet.h>
#include <string.h>
#include <sys/un.h>

#include <string>

#include "auth/wd_auth.hpp"
#include "auth/wd_auth_host.hpp"
#include "coroutines/wd_io.hpp"
#include "extension/wd_auth_steps.hpp"
#include "extension/wd_hba_match.hpp"
#include "extension/wd_host_call.hpp"
#include "extension/wd_host_glue.hpp"
#include "memory/wd_allocator.hpp"

namespace {

wd_io_peer_address internal__address(const char *text) {
    wd_io_peer_address out;
    memset(&out, 0, sizeof out);
    if (strcmp(text, "local") == 0) {
        out.address.ss_family = AF_UNIX;
        return out;
    }
    // Both pointers view the same storage, so the family is set only once the matching parse has
    // succeeded.
    auto *v4 = reinterpret_cast<sockaddr_in *>(&out.address);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out.address);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1)
        v4->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1)
        v6->sin6_family = AF_INET6;
    else
        ereport(ERROR, errmsg("not an address: %s", text));
    return out;
}

}  // namespace

// hba_method(user, database, address): the method of the rule the pooler
// matches, after reading pg_hba.conf again.
Datum hba_method(PG_FUNCTION_ARGS) {
    char *user = text_to_cstring(PG_GETARG_TEXT_PP(0));
    char *database = text_to_cstring(PG_GETARG_TEXT_PP(1));
    wd_io_peer_address address = internal__address(text_to_cstring(PG_GETARG_TEXT_PP(2)));
    if (!wd_hba_load())
        ereport(ERROR, errmsg("pg_hba.conf could not be read"));
    int method = wd_hba_method_for(user, database, &address.address, false);
    // A negative result has no method to translate, so it gets its own word instead of going
    // through the name lookup.
    const char *name =
        method < 0 ? "UNCHECKABLE" : wd_auth_method_name(wd_auth_method_from_host(method));
    PG_RETURN_TEXT_P(cstring_to_text(name));
}

// auth_step(step, user, database, password, salt): runs the host steps as
// wd_auth would and reports what they found.
Datum auth_step(PG_FUNCTION_ARGS) {
    std::string step = text_to_cstring(PG_GETARG_TEXT_PP(0));
    char *user = text_to_cstring(PG_GETARG_TEXT_PP(1));
    char *database = text_to_cstring(PG_GETARG_TEXT_PP(2));
    char *password = text_to_cstring(PG_GETARG_TEXT_PP(3));
    char *salt = text_to_cstring(PG_GETARG_TEXT_PP(4));
    wd_host_thread_enter();
    // The order matters: the rules are loaded first, and the steps are not installed when that
    // load fails.
    if (!wd_hba_load() || !wd_auth_steps_install(nullptr))
        ereport(ERROR, errmsg("cannot install the authentication steps"));
    const wd_auth_host *host = wd_auth_host_get();
    wd_io_peer_address address = internal__address("127.0.0.1");
    wd_auth_context context;
    memset(&context, 0, sizeof context);
    // The context keeps the address of a local, so that local has to live until the last step has
    // run.
    context.connection = {user, database, &address};
    context.client_password = password;
    // snprintf cuts a longer text to 511 characters plus the terminator.
    char result[512];
    if (step == "method") {
        host->lookup_method(&context);
        snprintf(result, sizeof result, "done=%d method=%s role=%d database=%d", context.done,
                 wd_auth_method_name(context.method), context.role_exists, context.database_exists);
    } else if (step == "secret") {
        host->lookup_role_password(&context);
        // Only whether a secret was found is printed, as 0 or 1, never its content.
        snprintf(result, sizeof result, "done=%d type=%d secret=%d", context.done,
                 context.stored_secret_type, context.stored_secret != NULL);
    } else if (step == "clear") {
        host->verify_clear_password(&context);
        snprintf(result, sizeof result, "verdict=%d detail=%s", context.done,
                 context.log_detail ? context.log_detail : "");
    } else if (step == "md5") {
        // The stored secret has to be in the context before the md5 check, so this step does the
        // lookup first; the clear step above goes straight to its check.
        host->lookup_role_password(&context);
        context.salt = reinterpret_cast<uint8_t *>(salt);
        // The salt arrives as text and its length is counted in bytes, so "abcd" gives 4.
        context.salt_length = strlen(salt);
        host->verify_md5_password(&context);
        context.salt = NULL;
        snprintf(result, sizeof result, "verdict=%d detail=%s", context.done,
                 context.log_detail ? context.log_detail : "");
    } else {
        ereport(ERROR, errmsg("unknown step"));
    }
    // The result buffer already holds a copy of the detail text, so the context's strings can be
    // released before the reply is built.
    wd_free(context.log_detail);
    wd_free(context.stored_secret);
    wd_auth_steps_uninstall();
    PG_RETURN_TEXT_P(cstring_to_text(result));
}
