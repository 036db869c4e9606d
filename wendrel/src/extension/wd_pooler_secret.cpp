// Login check of the pooler's sessions.  A startup packet that carries the
// pooler-secret parameter is the pooler's only when it came over a UNIX
// socket and the value matches the secret of this postmaster; anything else
// ends the login.  The parameter is taken out of the session's options
// before they are applied, so it never becomes a visible setting.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "libpq/auth.h"
#include "libpq/libpq-be.h"
#include "miscadmin.h"
#include "nodes/pg_list.h"
#include "postmaster/postmaster.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
#include "utils/guc.h"
#include "utils/varlena.h"
CRV_PG_END

#include <string.h>

#include "host/hex_digest.hpp"
#include <sys/socket.h>

#include "extension/wd_pooler_secret.hpp"

bool wd_session_opened_by_pooler = false;

namespace {

struct pooler_secret_shared {
    bool ready;
    uint8_t secret[WD_POOLER_SECRET_SIZE];
};

pooler_secret_shared *g_shared = nullptr;
ClientAuthentication_hook_type prev_client_authentication = nullptr;

}  // namespace

void wd_pooler_secret_shmem_request() { RequestAddinShmemSpace(sizeof(pooler_secret_shared)); }

void wd_pooler_secret_shmem_startup() {
    LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
    bool found = false;
    g_shared = static_cast<pooler_secret_shared *>(
        ShmemInitStruct("wendrel pooler secret", sizeof(pooler_secret_shared), &found));
    if (!found) {
        // Without a strong secret nobody is admitted as the pooler.
        g_shared->ready = pg_strong_random(g_shared->secret, sizeof g_shared->secret);
        if (!g_shared->ready)
            ereport(LOG, errmsg("[WENDREL:E] could not generate the pooler secret"));
    }
    LWLockRelease(AddinShmemInitLock);
}

namespace {

int internal__hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// True when `text` is the secret, compared in constant time.
bool internal__secret_matches(const char *text) {
    if (g_shared == nullptr || !g_shared->ready || strlen(text) != 2 * WD_POOLER_SECRET_SIZE)
        return false;
    uint8_t given[WD_POOLER_SECRET_SIZE];
    bool well_formed = true;
    for (size_t i = 0; i < WD_POOLER_SECRET_SIZE; ++i) {
        int hi = internal__hex_value(text[2 * i]);
        int lo = internal__hex_value(text[2 * i + 1]);
        well_formed &= hi >= 0 && lo >= 0;
        given[i] = static_cast<uint8_t>((hi & 15) << 4 | (lo & 15));
    }
    bool equal = timingsafe_bcmp(given, g_shared->secret, sizeof given) == 0;
    explicit_bzero(given, sizeof given);
    return well_formed && equal;
}

// Takes the secret's name/value pair out of the startup options; returns
// whether it was there and whether its value matched.
void internal__take_secret(Port *port, bool *present, bool *matches) {
    *present = false;
    *matches = false;
    List *kept = NIL;
    ListCell *cell = list_head(port->guc_options);
    while (cell != nullptr) {
        char *name = static_cast<char *>(lfirst(cell));
        cell = lnext(port->guc_options, cell);
        if (cell == nullptr)
            break;  // the server builds the list in pairs
        char *value = static_cast<char *>(lfirst(cell));
        cell = lnext(port->guc_options, cell);
        if (strcmp(name, WD_POOLER_SECRET_PARAMETER) == 0) {
            // A second copy cannot make a session the pooler's.
            *matches = !*present && internal__secret_matches(value);
            *present = true;
            explicit_bzero(value, strlen(value));
            continue;
        }
        kept = lappend(lappend(kept, name), value);
    }
    port->guc_options = kept;
}

void internal__client_authentication(Port *port, int status) {
    if (prev_client_authentication)
        prev_client_authentication(port, status);
    bool present = false, matches = false;
    internal__take_secret(port, &present, &matches);
    if (!present)
        return;
    // A login the server's own authentication refused (pg_hba.conf's
    // method, a wrong password) fails with the server's own message, which
    // names the real cause; it never becomes the pooler's.
    if (status != STATUS_OK)
        return;
    bool local_socket = port->raddr.addr.ss_family == AF_UNIX;
    if (!local_socket || !matches)
        ereport(FATAL, errcode(ERRCODE_INVALID_AUTHORIZATION_SPECIFICATION),
                errmsg("wendrel: pooler session refused"),
                errdetail_log(
                    "%s", !local_socket ? "not over a UNIX socket" : "the secret does not match"));
    wd_session_opened_by_pooler = true;
    ereport(DEBUG1, errmsg("wendrel: session opened by the pooler"));
}

void internal__first_socket_directory(wd_local_backend_target *target, bool *found) {
    *found = false;
    char *copy = pstrdup(Unix_socket_directories ? Unix_socket_directories : "");
    List *directories = NIL;
    if (SplitDirectoriesString(copy, ',', &directories) && directories != NIL) {
        const char *directory = static_cast<const char *>(linitial(directories));
        int n = snprintf(target->address, sizeof target->address, "%s/.s.PGSQL.%d", directory,
                         PostPortNumber);
        *found = directory[0] != '\0' && n > 0 && static_cast<size_t>(n) < sizeof target->address;
    }
    list_free_deep(directories);
    pfree(copy);
}

}  // namespace

void wd_pooler_secret_install_hooks() {
    prev_client_authentication = ClientAuthentication_hook;
    ClientAuthentication_hook = internal__client_authentication;
}

bool wd_pooler_secret_attach() {
    if (g_shared != nullptr)
        return g_shared->ready;
    bool found = false;
    LWLockAcquire(AddinShmemInitLock, LW_SHARED);
    void *shared = ShmemInitStruct("wendrel pooler secret", sizeof(pooler_secret_shared), &found);
    LWLockRelease(AddinShmemInitLock);
    if (!found)
        return false;
    g_shared = static_cast<pooler_secret_shared *>(shared);
    return g_shared->ready;
}

bool wd_pooler_secret_fill_target(wd_local_backend_target *target) {
    memset(target, 0, sizeof *target);
    target->family = AF_UNIX;
    target->port = static_cast<uint16_t>(PostPortNumber);
    bool found = false;
    internal__first_socket_directory(target, &found);
    if (!found || g_shared == nullptr || !g_shared->ready)
        return false;
    char *hex = crv::host::hex_digest(g_shared->secret, WD_POOLER_SECRET_SIZE);
    memcpy(target->secret_hex, hex, sizeof target->secret_hex);
    explicit_bzero(hex, sizeof target->secret_hex);
    pfree(hex);
    target->has_secret = true;
    return true;
}
