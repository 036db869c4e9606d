// The nodes a router accepts links from (see peers.hpp).
#include "host/pg.hpp"

// Keeps a table of address and port pairs in shared memory and answers whether a given pair is in
// it. weft_read_peers gathers the pairs from the catalog into a private list, then replaces the
// table under state->lock; weft_peer_is_known scans it under the same lock in shared mode.
// weft_request_peer_refresh starts a background worker whose entry point, Weftroad_peers_main,
// connects to the database, does one such read and exits. get_weft_address stands apart: it works
// out one server's address directly from its options.
CRV_PG_BEGIN
#include "access/xact.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "postmaster/bgworker.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "utils/snapmgr.h"
#include "utils/timestamp.h"
PGDLLEXPORT void Weftroad_peers_main(Datum arg);
CRV_PG_END

#include "foreign_servers/foreign.hpp"
#include "catalog/meta.hpp"
#include "quillet.hpp"
#include "weft/link/net.hpp"
#include "weft/link/peers.hpp"
#include "weft/shm/weft_state.hpp"

#include <netdb.h>

namespace quillet {

namespace {

// Time of this process's last attempt to start a reader; 0 until the first, which is therefore not
// throttled.
TimestampTz last_request = 0;
BackgroundWorkerHandle *reader = nullptr;

// Private buffer for one read, so that slow name lookups happen without holding the shared lock.
// count never passes WEFT_MAX_KNOWN_PEERS.
struct PeerList {
    int32 count;
    WeftPeer peers[WEFT_MAX_KNOWN_PEERS];
};

// A server may name several hosts, as libpq takes them ("a,b,c"): each is
// a node of that group that may link to this one, on the one weft_port.  A
// name that does not resolve is passed over, as libpq passes it over: the
// other hosts and groups still link.
void collect_peer(int rgid, Oid srvid, void *arg) {
    auto *list = static_cast<PeerList *>(arg);
    if (srvid == InvalidOid)
        return;
    char *hosts = nullptr;
    int pgport = 0;
    int weft_port = 8000;
    GetForeignServerOpts(srvid, &hosts, &pgport, &weft_port, false);
    // The loop below writes NULs over the commas, so it works on a copy and leaves the option
    // string and the setting intact.
    char *copy = pstrdup(hosts != nullptr ? hosts : weft_use_ip);
    char *next = copy;
    // Once the list is full, the remaining hosts are left out without a warning.
    while (next != nullptr && list->count < WEFT_MAX_KNOWN_PEERS) {
        char *host = next;
        // "a,,b" gives "a", then an empty name that is skipped, then "b"; after the last name
        // strchr returns null and ends the loop.
        next = strchr(next, ',');
        if (next != nullptr)
            *next++ = '\0';
        if (host[0] == '\0')
            continue;
        int32 ip = 0;
        int rc = TryResolveHostname(host, &ip);
        if (rc != 0) {
            ereport(WARNING, (errmsg("weft takes no links from host \"%s\" of replication group "
                                     "%d: the name does not resolve (%s)",
                                     host, rgid, gai_strerror(rc))));
            continue;
        }
        // The address stays in network byte order, while the port is the plain option value with
        // no swap; lookups must pass both the same way.
        list->peers[list->count++] = {static_cast<uint32_t>(ip), static_cast<uint16_t>(weft_port)};
    }
    pfree(copy);
}

}  // namespace

// Raises an error for a name that does not resolve, where collect_peer only warns. Neither output
// is written unless the address was found.
void get_weft_address(uint32_t srvid, uint32_t *ipn, uint16_t *port) {
    if (ipn == nullptr || port == nullptr)
        ereport(ERROR, (errmsg_internal("Failed \"ipn != NULL && port != NULL\": provide correct "
                                        "placeholders for get_weft_address(); File: \"%s\", "
                                        "Line: %d, PID: %d",
                                        __FILE__, __LINE__, MyProcPid)));
    char *host = nullptr;
    int pgport = 0;
    int weft_port = 8000;
    GetForeignServerOpts(srvid, &host, &pgport, &weft_port, false);
    // Which of several hosts serves is libpq's choice: the transport has
    // none to make.
    if (ServerNamesSeveralHosts(host))
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("foreign server %u names several hosts (%s)", srvid, host),
                        errdetail("The transport reaches a single node; such a server is "
                                  "read over libpq.")));
    *ipn = static_cast<uint32_t>(resolve_hostname(host != nullptr ? host : weft_use_ip));
    *port = static_cast<uint16_t>(weft_port);
}

void weft_request_peer_refresh() {
    TimestampTz now = GetCurrentTimestamp();
    // A handle is kept until its worker is seen to have stopped, which limits this process to one
    // reader at a time, whether starting or running.
    if (reader != nullptr) {
        pid_t pid;
        if (GetBackgroundWorkerPid(reader, &pid) != BGWH_STOPPED)
            return;
        pfree(reader);
        reader = nullptr;
    }
    // After a start at 10.0 s, a request at 10.4 s is dropped and one at 11.0 s goes through.
    if (last_request != 0 && !TimestampDifferenceExceeds(last_request, now, 1000))
        return;
    // Set before registering, so a failed attempt also counts towards the one-second pause.
    last_request = now;
    BackgroundWorker worker{};
    snprintf(worker.bgw_name, BGW_MAXLEN, "weftroad peers");
    snprintf(worker.bgw_type, BGW_MAXLEN, "weftroad peers");
    snprintf(worker.bgw_library_name, MAXPGPATH, "quillet");
    // The function is looked up by this string in the library, so it must match the exported name
    // exactly.
    snprintf(worker.bgw_function_name, BGW_MAXLEN, "Weftroad_peers_main");
    worker.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
    worker.bgw_start_time = BgWorkerStart_RecoveryFinished;
    worker.bgw_restart_time = BGW_NEVER_RESTART;
    // No process is signalled when the worker starts or stops; the next request polls the handle
    // instead.
    worker.bgw_notify_pid = 0;
    // The handle outlives the link callback that may have asked for it.
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    // Registration fails when no worker slot is free; the table then stays as it was until a later
    // request succeeds.
    if (!RegisterDynamicBackgroundWorker(&worker, &reader))
        reader = nullptr;
    MemoryContextSwitchTo(old);
}

bool weft_peer_is_known(uint32_t ip, uint16_t port) {
    WeftState *state = weft_state();
    bool known = false;
    LWLockAcquire(state->lock, LW_SHARED);
    for (int32_t i = 0; i < state->known_peer_count; i++)
        if (state->known_peers[i].ip == ip && state->known_peers[i].port == port) {
            known = true;
            break;
        }
    LWLockRelease(state->lock);
    return known;
}

void weft_read_peers() {
    // Allocated before the transaction starts, because the list is still needed after the commit
    // has freed the transaction's memory.
    auto *list = static_cast<PeerList *>(palloc0(sizeof(PeerList)));
    StartTransactionCommand();
    PushActiveSnapshot(GetTransactionSnapshot());
    if (IsExtensionInstalled())
        ForEachRepgroup(false, collect_peer, list);
    PopActiveSnapshot();
    CommitTransactionCommand();
    WeftState *state = weft_state();
    // The old table is replaced as a whole, so readers never see a mix of two reads. Without the
    // extension the count is 0 and no peer is known.
    LWLockAcquire(state->lock, LW_EXCLUSIVE);
    memcpy(state->known_peers, list->peers, sizeof(WeftPeer) * list->count);
    state->known_peer_count = list->count;
    LWLockRelease(state->lock);
    pfree(list);
}

}  // namespace quillet

using namespace quillet;

// Signals arrive blocked in a new worker, and the connection must exist before weft_read_peers can
// open its transaction.
void Weftroad_peers_main(Datum) {
    BackgroundWorkerUnblockSignals();
    BackgroundWorkerInitializeConnection(quillet_dbname, nullptr, 0);
    weft_read_peers();
    proc_exit(0);
}
