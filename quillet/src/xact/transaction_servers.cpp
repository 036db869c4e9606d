// Per-transaction record of the foreign servers a transaction relies on.
//
// A transaction that reached a replication group through its foreign server
// must not commit when that server's address changed meanwhile: its remote
// work went to the old address.  ValidateForeignServer records each server
// the transaction uses; the foreign-server invalidation marks a recorded
// server whose host, port or weft port now differ; the next validation or
// the pre-commit check then fails the transaction.
#include "quillet.hpp"
#include "foreign_servers/foreign.hpp"
#include "catalog/meta.hpp"
#include "xact/transaction_servers.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "utils/hsearch.h"
#include "utils/inval.h"
#include "utils/syscache.h"
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

// Before the options are read.
constexpr int kDefaultPort = 5432;
constexpr int kDefaultWeftPort = 8000;

struct InvolvedServer {
    uint32 hashvalue;  // key: FOREIGNSERVEROID syscache hash of the server
    Oid server;
    char *host;  // in TransactionServersCacheContext
    int32 port;
    int32 weft_port;
    // Read with the address, so the invalidation callback needs no catalog
    // read of its own to name the group.
    int32 rgid;
};

// Both live in TransactionServersCacheContext and go with its reset.
HTAB *TransactionInvolvedServers = nullptr;
HTAB *TransactionInvalidatedServers = nullptr;

HTAB *make_hash(const char *name, Size entrysize) {
    HASHCTL ctl;
    memset(&ctl, 0, sizeof(ctl));
    ctl.keysize = sizeof(uint32);
    ctl.entrysize = entrysize;
    ctl.hcxt = TransactionServersCacheContext;
    return hash_create(name, 32, &ctl, HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
}

bool invalidated(uint32 hashvalue) {
    if (TransactionInvalidatedServers == nullptr)
        return false;
    bool found;
    (void)hash_search(TransactionInvalidatedServers, &hashvalue, HASH_FIND, &found);
    return found;
}

void fail_changed(const InvolvedServer *entry) {
    ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                    errmsg("current transaction is aborted due address of foreign server was "
                           "changed for replication group %d",
                           entry->rgid)));
}

}  // namespace

void ValidateForeignServer(Oid serverid) {
    uint32 hashvalue = GetSysCacheHashValue1(FOREIGNSERVEROID, ObjectIdGetDatum(serverid));
    if (MyRgid == -1 || !IsExtensionInstalled() || !ServerIsExtended(serverid))
        return;

    if (TransactionInvolvedServers == nullptr)
        TransactionInvolvedServers =
            make_hash("TransactionInvolvedServers", sizeof(InvolvedServer));
    bool found;
    auto *entry = static_cast<InvolvedServer *>(
        hash_search(TransactionInvolvedServers, &hashvalue, HASH_FIND, &found));
    if (!found) {
        // Read the address before the entry exists: a failed read caught by
        // a subtransaction must not leave the defaults recorded as the
        // server's address for the rest of the transaction.
        char *host = const_cast<char *>("");
        int port = kDefaultPort;
        int weft_port = kDefaultWeftPort;
        (void)GetForeignServerOpts(serverid, &host, &port, &weft_port, false);
        char *recorded_host = MemoryContextStrdup(TransactionServersCacheContext, host);
        int rgid = RgidByServerId(serverid);
        entry = static_cast<InvolvedServer *>(
            hash_search(TransactionInvolvedServers, &hashvalue, HASH_ENTER, &found));
        entry->server = serverid;
        entry->host = recorded_host;
        entry->port = port;
        entry->weft_port = weft_port;
        entry->rgid = rgid;
    }

    AcceptInvalidationMessages();
    if (invalidated(hashvalue))
        fail_changed(entry);
}

void FailIfInvolvedServerChanged() {
    if (TransactionInvolvedServers == nullptr || TransactionInvalidatedServers == nullptr)
        return;
    HASH_SEQ_STATUS scan;
    hash_seq_init(&scan, TransactionInvolvedServers);
    while (auto *entry = static_cast<InvolvedServer *>(hash_seq_search(&scan))) {
        if (invalidated(entry->hashvalue)) {
            hash_seq_term(&scan);
            fail_changed(entry);
        }
    }
}

namespace {

void mark_invalidated(uint32 hashvalue) {
    if (TransactionInvalidatedServers == nullptr)
        TransactionInvalidatedServers = make_hash("TransactionInvalidatedServers", sizeof(uint32));
    (void)hash_search(TransactionInvalidatedServers, &hashvalue, HASH_ENTER, nullptr);
}

// Compares a recorded server with its options now.  This runs inside an
// invalidation callback, where an error would fail whatever statement of
// this session happens to process the message: nothing here raises.
void recheck_server(InvolvedServer *entry) {
    char *host = const_cast<char *>("");
    int port = kDefaultPort;
    int weft_port = kDefaultWeftPort;
    bool unreadable = false;
    if (!GetForeignServerOptsNoError(entry->server, &host, &port, &weft_port, &unreadable)) {
        // Options that no longer read cannot be the address the
        // transaction used; a server that is gone fails elsewhere.
        if (unreadable)
            mark_invalidated(entry->hashvalue);
        return;
    }
    const char *old_host = entry->host != nullptr ? entry->host : "";
    if (port == entry->port && weft_port == entry->weft_port && strcmp(host, old_host) == 0)
        return;

    if (message_level_is_interesting(DEBUG3))
        ereport(DEBUG3,
                (errhidestmt(true), errhidecontext(true),
                 errmsg_internal("invalidate foreign server %d (rg=%d), changes: port (%d %s %d), "
                                 "weft_port (%d %s %d), host (%s %s %s)",
                                 entry->server, entry->rgid, entry->port,
                                 entry->port == port ? "==" : "!=", port, entry->weft_port,
                                 entry->weft_port == weft_port ? "==" : "!=", weft_port, old_host,
                                 strcmp(host, old_host) == 0 ? "==" : "!=", host)));
    mark_invalidated(entry->hashvalue);
}

}  // namespace

void NoteForeignServerInvalidation(uint32 hashvalue) {
    if (!IsTransactionState() || TransactionInvolvedServers == nullptr)
        return;
    if (hashvalue != 0) {
        auto *entry = static_cast<InvolvedServer *>(
            hash_search(TransactionInvolvedServers, &hashvalue, HASH_FIND, nullptr));
        if (entry != nullptr)
            recheck_server(entry);
        return;
    }
    // A full invalidation (the message queue overflowed) names no server:
    // any of them may have changed.
    HASH_SEQ_STATUS scan;
    hash_seq_init(&scan, TransactionInvolvedServers);
    while (auto *entry = static_cast<InvolvedServer *>(hash_seq_search(&scan)))
        recheck_server(entry);
}

void ForgetTransactionServers() {
    if (TransactionServersCacheContext != nullptr)
        MemoryContextReset(TransactionServersCacheContext);
    TransactionInvolvedServers = nullptr;
    TransactionInvalidatedServers = nullptr;
}

}  // namespace quillet
