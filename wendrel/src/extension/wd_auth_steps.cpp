// The host steps of client authentication, run on the system thread on its
// own stack (wd_host_call), each inside one transaction.  What they read is
// copied into the pooler's memory before the transaction ends.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "access/xlog.h"
#include "catalog/pg_authid.h"
#include "catalog/pg_database.h"
#include "commands/dbcommands.h"
#include "commands/user.h"
#include "libpq/crypt.h"
#include "libpq/hba.h"
#include "libpq/scram.h"
#include "postmaster/postmaster.h"
#include "utils/acl.h"
#include "utils/memutils.h"
#include "utils/syscache.h"
CRV_PG_END

#include <string.h>

#include "auth/wd_auth.hpp"
#include "auth/wd_auth_host.hpp"
#include "coroutines/wd_io.hpp"
#include "extension/wd_auth_steps.hpp"
#include "extension/wd_defaults_catalog.hpp"
#include "extension/wd_hba_match.hpp"
#include "extension/wd_host_call.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_string.hpp"

namespace {

// The table of steps handed to wd_auth_host_install(). It has static storage, so it stays valid
// while it is installed.
wd_auth_host g_host;
// A SCRAM secret of a random password: a role that does not exist, or has
// no password, is checked against it so that it costs what a real check
// costs.  Made at the first use.
char *g_mock_scram_secret = NULL;
constexpr char k_mock_md5_secret[] =
    "md5"
    "00000000000000000000000000000000";
// The shape of a real MD5 secret: 3 characters of prefix, 32 hex digits and the terminator make
// 36.
static_assert(sizeof k_mock_md5_secret == 36);

// Runs fn inside one transaction; an error is reported, the transaction
// rolled back, and the step's verdict stays unset.
template <typename Body>
void internal__in_transaction(wd_auth_context *context, Body body) {
    // Starting and ending a transaction both change the current memory context, and an error
    // leaves yet another one current, so the caller's is kept here and put back on both paths.
    MemoryContext caller = CurrentMemoryContext;
    PG_TRY();
    {
        StartTransactionCommand();
        body(context);
        CommitTransactionCommand();
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(caller);
        EmitErrorReport();
        FlushErrorState();
        AbortCurrentTransaction();
        // The body may have set this to 1 before the commit failed, so it is taken back here.
        context->done = 0;
    }
    PG_END_TRY();
    MemoryContextSwitchTo(caller);
}

// The server's own login checks, in its order: LOGIN, then whether the
// database takes connections, then CONNECT.
wd_auth_login_refusal internal__login_refusal(Form_pg_authid role, Oid database) {
    if (!role->rolcanlogin)
        return WD_AUTH_LOGIN_ROLE_CANNOT_LOGIN;
    HeapTuple tuple = SearchSysCache1(DATABASEOID, ObjectIdGetDatum(database));
    if (!HeapTupleIsValid(tuple))
        return WD_AUTH_LOGIN_DATABASE_CLOSED;  // dropped meanwhile
    // Copied out first: the tuple must not be read once it is released.
    bool open = ((Form_pg_database)GETSTRUCT(tuple))->datallowconn;
    ReleaseSysCache(tuple);
    if (!open)
        return WD_AUTH_LOGIN_DATABASE_CLOSED;
    if (object_aclcheck(DatabaseRelationId, database, role->oid, ACL_CONNECT) != ACLCHECK_OK)
        return WD_AUTH_LOGIN_NO_CONNECT_PRIVILEGE;
    return WD_AUTH_LOGIN_ALLOWED;
}

// Collects what is known of the role and the database, then picks the authentication method. An
// unknown role or database is no error here: it is recorded in the two exists flags, and the step
// goes on to the HBA rules as for a known one.
void internal__lookup_method_body(wd_auth_context *context) {
    const char *user = context->connection.user;
    // With true, a missing database gives InvalidOid instead of raising an error.
    Oid database = get_database_oid(context->connection.database, true);
    context->database_exists = OidIsValid(database);
    HeapTuple role = SearchSysCache1(AUTHNAME, CStringGetDatum(user));
    context->role_exists = HeapTupleIsValid(role);
    // These values stand when the role or the database is missing: no refusal, and -1, which the
    // server takes as no limit. The exists flags must therefore be read along with them.
    context->login_refusal = WD_AUTH_LOGIN_ALLOWED;
    context->role_connection_limit = -1;
    context->database_connection_limit = -1;
    if (HeapTupleIsValid(role)) {
        auto *form = (Form_pg_authid)GETSTRUCT(role);
        context->role_connection_limit = form->rolconnlimit;
        context->superuser = form->rolsuper;
        if (context->database_exists)
            context->login_refusal = internal__login_refusal(form, database);
        // `form` points into this tuple, so the release comes after its last use.
        ReleaseSysCache(role);
    }
    if (context->database_exists) {
        HeapTuple tuple = SearchSysCache1(DATABASEOID, ObjectIdGetDatum(database));
        // The database can vanish between the two lookups; its limit then stays at -1.
        if (HeapTupleIsValid(tuple)) {
            context->database_connection_limit = ((Form_pg_database)GETSTRUCT(tuple))->datconnlimit;
            ReleaseSysCache(tuple);
        }
        if (context->role_exists)
            context->defaults_version =
                wd_defaults_catalog_version(user, context->connection.database);
    }
    // A connection that carries no address is matched against the HBA rules as IPv4 0.0.0.0.
    struct sockaddr_storage address;
    memset(&address, 0, sizeof address);
    if (context->connection.address)
        address = context->connection.address->address;
    else
        address.ss_family = AF_INET;
    int method = wd_hba_method_for(user, context->connection.database, &address, context->tls);
    // No usable method: `done` is not set, so the step counts as failed although the fields above
    // are filled.
    if (method < 0)
        return;
    context->method = wd_auth_method_from_host(method);
    context->done = 1;
}

// Copies the secret into the pooler's memory, as the server's copy goes with the transaction. When
// memory runs out, stored_secret is null, which the caller has to check.
void internal__copy_secret(wd_auth_context *context, const char *secret) {
    context->stored_secret = wd_strdup(secret);
    if (!context->stored_secret) {
        wd_auth_set_log_detail(context, "Out of memory.");
        return;
    }
    context->stored_secret_type = wd_auth_secret_type_of(context->stored_secret);
}

void internal__lookup_role_password_body(wd_auth_context *context) {
    const char *detail = NULL;
    char *secret = get_role_password(context->connection.user, &detail);
    // Passed on before the transaction ends, since the server may have built the text in the
    // transaction's memory.
    wd_auth_set_log_detail(context, detail);
    if (secret) {
        internal__copy_secret(context, secret);
        // Wiped before it is freed, so that the secret does not linger in memory that is used
        // again.
        explicit_bzero(secret, strlen(secret));
        pfree(secret);
        if (!context->stored_secret)
            return;
    } else if (Password_encryption == PASSWORD_TYPE_MD5) {
        // Without a password the step still succeeds, with only a secret type, chosen as
        // password_encryption would for a new password. The exchange can then go on as it would
        // for a real role, and the client does not learn here that there is no secret.
        context->stored_secret_type = WD_AUTH_SECRET_MD5;
    } else {
        context->stored_secret_type =
            Password_encryption ? WD_AUTH_SECRET_SCRAM_SHA256 : WD_AUTH_SECRET_PLAIN;
    }
    context->done = 1;
}

// Gives the mock secret, or NULL when random bytes or memory cannot be had; nothing is stored
// then, so the next call tries again.
const char *internal__mock_scram_secret() {
    if (!g_mock_scram_secret) {
        char password[33];
        uint8_t random[16];
        if (!pg_strong_random(random, sizeof random))
            return NULL;
        // Two hex digits a byte: 0x0a becomes "0a", and the 16 bytes fill 32 characters. The last
        // call writes at offset 30 and puts the terminator at 32, the end of the 33-byte buffer.
        for (size_t i = 0; i < sizeof random; ++i)
            snprintf(password + 2 * i, 3, "%02x", random[i]);
        char *secret = pg_be_scram_build_secret(password);
        // Later transactions use it too, so it is kept in the pooler's memory and not in the
        // server's.
        g_mock_scram_secret = wd_strdup(secret);
        pfree(secret);
    }
    return g_mock_scram_secret;
}

// Compares the clear password the client sent with the role's secret, whichever form that is
// stored in. `done` is 1 only on a match; a wrong password, a missing secret and a lack of memory
// all give 0.
void internal__verify_clear_password_body(wd_auth_context *context) {
    const char *user = context->connection.user;
    const char *detail = NULL;
    char *secret = get_role_password(user, &detail);
    wd_auth_set_log_detail(context, detail);
    bool verdict = false;
    if (secret) {
        char *copy = wd_strdup(secret);
        if (!copy) {
            wd_auth_set_log_detail(context, "Out of memory.");
        } else {
            // Reset, so that only a detail from the check itself replaces the one recorded above.
            detail = NULL;
            verdict =
                plain_crypt_verify(user, copy, context->client_password, &detail) == STATUS_OK;
            if (detail)
                wd_auth_set_log_detail(context, detail);
            explicit_bzero(copy, strlen(copy));
            wd_free(copy);
        }
        explicit_bzero(secret, strlen(secret));
        pfree(secret);
    } else if (const char *mock = internal__mock_scram_secret()) {
        // The same work as for a real role; the verdict stays false.
        const char *ignored = NULL;
        (void)plain_crypt_verify(user, mock, context->client_password, &ignored);
    }
    context->done = verdict ? 1 : 0;
}

void internal__verify_md5_password_body(wd_auth_context *context) {
    const char *detail = NULL;
    bool verdict = false;
    // A role without a secret goes through the same hashing against the mock one.
    const char *secret = context->stored_secret ? context->stored_secret : k_mock_md5_secret;
    int status = md5_crypt_verify(context->connection.user, secret, context->client_password,
                                  reinterpret_cast<const char *>(context->salt),
                                  (int)context->salt_length, &detail);
    // Needs a real stored secret as well, so an answer that fits the mock secret still does not
    // log in. The detail is dropped in that case too, as it would speak of the mock.
    verdict = context->stored_secret && status == STATUS_OK;
    if (detail && context->stored_secret)
        wd_auth_set_log_detail(context, detail);
    context->done = verdict ? 1 : 0;
}

// Makes a step of the plain function type that wd_auth_host holds from a body. The body is a
// template argument because only a lambda without captures converts to the function pointer
// wd_host_call() takes.
template <void (*Body)(wd_auth_context *)>
void internal__host_step(wd_auth_context *context) {
    auto run = [](void *argument) {
        internal__in_transaction(static_cast<wd_auth_context *>(argument), Body);
    };
    // The host did not run the step, so nothing else has set a verdict.
    if (!wd_host_call(run, context))
        context->done = 0;
}

// Carries the results back from the host thread, as a host call takes a single pointer.
struct internal__install_read {
    uint8_t nonce[WD_AUTH_MOCK_NONCE_LENGTH];
    int timeout;
};

void internal__read_install(void *argument) {
    auto *read = static_cast<internal__install_read *>(argument);
    memcpy(read->nonce, GetMockAuthenticationNonce(), WD_AUTH_MOCK_NONCE_LENGTH);
    read->timeout = AuthenticationTimeout;
}

}  // namespace

bool wd_auth_steps_install(wd_scheduler *system) {
    internal__install_read read;
    memset(&read, 0, sizeof read);
    // Read before g_host is touched: on failure nothing is installed.
    if (!wd_host_call(internal__read_install, &read)) {
        wd_log_error("wd_auth_steps_install(): cannot read the server's authentication settings");
        return false;
    }
    memset(&g_host, 0, sizeof g_host);
    g_host.lookup_method = internal__host_step<internal__lookup_method_body>;
    g_host.lookup_role_password = internal__host_step<internal__lookup_role_password_body>;
    g_host.verify_clear_password = internal__host_step<internal__verify_clear_password_body>;
    g_host.verify_md5_password = internal__host_step<internal__verify_md5_password_body>;
    memcpy(g_host.mock_nonce, read.nonce, sizeof g_host.mock_nonce);
    // The server gives its own clients authentication_timeout to log in.
    g_host.deadline_seconds = read.timeout > 0 ? read.timeout : 60;
    // Installed last, once the table is complete. The nonce and the timeout are the values read
    // above; a later change of authentication_timeout is not picked up until the next install.
    wd_auth_host_install(&g_host, system);
    return true;
}

// Withdraws the table before freeing the mock secret its steps use. The pointer is cleared so that
// a later install makes a new secret.
void wd_auth_steps_uninstall() {
    wd_auth_host_install(nullptr, nullptr);
    wd_free(g_mock_scram_secret);
    g_mock_scram_secret = NULL;
}
