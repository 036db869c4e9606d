// Commands sent without waiting: at most one per user mapping (so per group
// and user) is outstanding; its text is kept to name it in errors.  The
// table lives in the transaction's memory and goes with the transaction or
// an aborted subtransaction.
#include "quillet.hpp"
#include "seams.hpp"
#include "sql_runner/sql.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "miscadmin.h"
#include "utils/hsearch.h"
#include "utils/memutils.h"
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

struct AsyncRequest {
    Oid umid;       // key
    char *command;  // in CurTransactionContext
};

HTAB *QuilletAsyncRequests = nullptr;
// Callers that await every request they send before they return.
int awaited_sends_depth = 0;

AsyncRequest *find_request(Oid umid) {
    if (!OidIsValid(umid))
        elog(ERROR,
             "Failed \"OidIsValid(umid)\": invalid argument, user mapping should exist; File: "
             "\"%s\", Line: %d, PID: %d",
             __FILE__, __LINE__, MyProcPid);
    if (QuilletAsyncRequests == nullptr)
        return nullptr;
    return static_cast<AsyncRequest *>(
        hash_search(QuilletAsyncRequests, &umid, HASH_FIND, nullptr));
}

}  // namespace

void async_execution_sanity_checks(FunctionCallInfo fcinfo, bool transactional) {
    if (!transactional)
        ereport(ERROR, (errmsg("non-transactional async execution is not supported")));
    // A statement nested in a function, utility code and DDL broadcasts may
    // send without waiting outside a transaction block: the statement's own
    // end awaits the result.
    if (GetExecutorNestingLevel() == 1 && !IsTransactionBlock() && !IsBroadcastInProgress() &&
        awaited_sends_depth == 0)
        ereport(ERROR, (errmsg("async execution can only be used in transaction blocks")));
    if (fcinfo != nullptr)
        ereport(ERROR, (errmsg("async execution is not supported when result is needed")));
}

void register_async_request(Oid umid, const char *command) {
    if (QuilletAsyncRequests == nullptr) {
        HASHCTL ctl;
        memset(&ctl, 0, sizeof(ctl));
        ctl.keysize = sizeof(Oid);
        ctl.entrysize = sizeof(AsyncRequest);
        ctl.hcxt = CurTransactionContext;
        QuilletAsyncRequests =
            hash_create("QuilletAsyncRequests", 1024, &ctl, HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
    }
    bool found;
    auto *request =
        static_cast<AsyncRequest *>(hash_search(QuilletAsyncRequests, &umid, HASH_ENTER, &found));
    if (found)
        ereport(ERROR, (errmsg("async request \"%s\" is already registered for the specified "
                               "user mapping",
                               request->command)));
    request->command = MemoryContextStrdup(CurTransactionContext, command);
}

void error_if_async_request_exists(Oid umid) {
    AsyncRequest *request = find_request(umid);
    if (request != nullptr)
        ereport(ERROR, (errmsg("%s: async request \"%s\" is already registered for the "
                               "specified user mapping",
                               "cannot execute query", request->command)));
}

char *take_async_request(Oid umid) {
    AsyncRequest *request = find_request(umid);
    if (request == nullptr)
        ereport(ERROR, (errmsg("async request is not registered for the specified user mapping")));
    char *command = pstrdup(request->command);
    (void)hash_search(QuilletAsyncRequests, &umid, HASH_REMOVE, nullptr);
    return command;
}

void BeginAwaitedSends() { awaited_sends_depth++; }
void EndAwaitedSends() { awaited_sends_depth--; }

void ResetAsyncRequests() {
    awaited_sends_depth = 0;
    if (QuilletAsyncRequests != nullptr)
        hash_destroy(QuilletAsyncRequests);
    QuilletAsyncRequests = nullptr;
}

}  // namespace quillet
