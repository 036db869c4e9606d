// Host-name resolution for the weft transport.  Nodes are known by IPv4
// address and port; names from settings and server options are resolved once
// per process and kept in a cache in the transport's long-lived context.
#include "quillet.hpp"
#include "weft/link/net.hpp"
#include "weft/tracelog.hpp"

CRV_PG_BEGIN
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "common/ip.h"
#include "miscadmin.h"
#include "utils/hsearch.h"
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

struct ResolvedHostname {
    char name[kHostnameKeySize];  // key: raw bytes, zero padded
    int32 address;                // network byte order
};
static_assert(sizeof(ResolvedHostname) == 1032);

constexpr const char *kCacheName = "resolved hostnames cache";
constexpr long kCacheInitialSize = 32;

HTAB *resolved_hostnames = nullptr;
char my_server_name[256];

HTAB *resolved_hostnames_cache() {
    if (resolved_hostnames != nullptr)
        return resolved_hostnames;
    // Processes that did not run start-up (a module loaded for tests) have
    // no transport context yet.
    if (DPGMemoryContext == nullptr)
        CreateExchangeMemoryContext();
    HASHCTL ctl;
    memset(&ctl, 0, sizeof(ctl));
    ctl.keysize = kHostnameKeySize;
    ctl.entrysize = sizeof(ResolvedHostname);
    ctl.hcxt = DPGMemoryContext;
    if (message_level_is_interesting(DEBUG5))
        ereport(DEBUG5,
                (errhidestmt(true), errhidecontext(true),
                 errmsg_internal("create HTAB '%s' sizes %zu/%zu (initial %zu) in %s.", kCacheName,
                                 ctl.keysize, ctl.entrysize, static_cast<size_t>(kCacheInitialSize),
                                 DPGMemoryContext->name)));
    resolved_hostnames =
        hash_create(kCacheName, kCacheInitialSize, &ctl, HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
    return resolved_hostnames;
}

}  // namespace

int TryResolveHostname(const char *hostname, int32 *address) {
    if (hostname == nullptr)
        elog(ERROR, "Failed \"hostname\": invalid argument; File: \"%s\", Line: %d, PID: %d",
             __FILE__, __LINE__, MyProcPid);

    HTAB *cache = resolved_hostnames_cache();
    char key[kHostnameKeySize];
    memset(key, 0, sizeof(key));
    strlcpy(key, hostname, sizeof(key));

    bool found;
    auto *entry = static_cast<ResolvedHostname *>(hash_search(cache, key, HASH_FIND, &found));
    if (found) {
        WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] dns cache hit: %s -> %d ", hostname, entry->address);
        *address = entry->address;
        return 0;
    }

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_V4MAPPED;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    struct addrinfo *result = nullptr;
    int rc = pg_getaddrinfo_all(hostname, nullptr, &hints, &result);
    if (rc != 0 || result == nullptr) {
        if (result != nullptr)
            pg_freeaddrinfo_all(AF_INET, result);
        return rc != 0 ? rc : EAI_NONAME;
    }

    // Copy the answer before the cache can raise (out of memory), so the
    // address list is freed on every path.
    *address = static_cast<int32>(
        reinterpret_cast<struct sockaddr_in *>(result->ai_addr)->sin_addr.s_addr);
    pg_freeaddrinfo_all(AF_INET, result);

    entry = static_cast<ResolvedHostname *>(hash_search(cache, key, HASH_ENTER, &found));
    entry->address = *address;
    return 0;
}

int32 resolve_hostname(const char *hostname, const char *setting) {
    int32 address = 0;
    int rc = TryResolveHostname(hostname, &address);
    if (rc != 0)
        ereport(ERROR,
                (errmsg("cannot resolve network address %s: %s", hostname, gai_strerror(rc)),
                 setting != nullptr
                     ? errhint("Set \"%s\" to an address of this machine that resolves.", setting)
                     : 0));
    return address;
}

const char *GetMyServerName() {
    if (my_server_name[0] == '\0') {
        if (gethostname(my_server_name, sizeof(my_server_name) - 1) != 0) {
            my_server_name[0] = '\0';
            ereport(ERROR, (errmsg("cannot resolve local hostname")));
        }
    }
    return my_server_name;
}

}  // namespace quillet
