// Transaction and subtransaction callbacks: they end the per-transaction
// state of the library's parts (server records, streams, DDL routing flags,
// asynchronous requests) at commit, abort and prepare, and fail a commit
// whose foreign servers changed address underneath it.
#include "quillet.hpp"
#include "xact/callbacks.hpp"
#include "host/quillet_host.hpp"
#include "seams.hpp"
#include "sql_runner/sql.hpp"
#include "weft/tracelog.hpp"
#include "xact/transaction_servers.hpp"

CRV_PG_BEGIN
#include "utils/inval.h"
CRV_PG_END

namespace quillet {

namespace {

// Phase of the host's transaction-time statistics spent in abort processing.
constexpr int kAbortPhase = 6;

const char *xact_event_name(XactEvent event) {
    switch (event) {
    case XACT_EVENT_COMMIT: return "XACT_EVENT_COMMIT";
    case XACT_EVENT_PARALLEL_COMMIT: return "XACT_EVENT_PARALLEL_COMMIT";
    case XACT_EVENT_ABORT: return "XACT_EVENT_ABORT";
    case XACT_EVENT_PARALLEL_ABORT: return "XACT_EVENT_PARALLEL_ABORT";
    case XACT_EVENT_PREPARE: return "XACT_EVENT_PREPARE";
    case XACT_EVENT_PRE_COMMIT: return "XACT_EVENT_PRE_COMMIT";
    case XACT_EVENT_PARALLEL_PRE_COMMIT: return "XACT_EVENT_PARALLEL_PRE_COMMIT";
    case XACT_EVENT_PRE_PREPARE: return "XACT_EVENT_PRE_PREPARE";
    }
    return "UNKNOWN (Assert)";
}

const char *subxact_event_name(SubXactEvent event) {
    switch (event) {
    case SUBXACT_EVENT_START_SUB: return "SUBXACT_EVENT_START_SUB";
    case SUBXACT_EVENT_COMMIT_SUB: return "SUBXACT_EVENT_COMMIT_SUB";
    case SUBXACT_EVENT_ABORT_SUB: return "SUBXACT_EVENT_ABORT_SUB";
    case SUBXACT_EVENT_PRE_COMMIT_SUB: return "SUBXACT_EVENT_PRE_COMMIT_SUB";
    }
    return "UNKNOWN (Assert)";
}

void on_abort() {
    crv::host::pgstat_xact_time_start_phase(kAbortPhase);
    ResetBroadcastInProgress();
    ClearRemoteDDLProcessing();
    ResetUtilityScript();
    ereport(DEBUG3, (errhidestmt(true), errhidecontext(true),
                     errmsg_internal("fdw_scripted RESET, in_utility_script RESET (on abort)")));
    ResetRoutingState();
    ResetAsyncRequests();
    crv::host::postgres_fdw_clear_csn();
    StreamXactAbortCallback();
    crv::host::pgstat_xact_time_end_phase(kAbortPhase);
}

}  // namespace

void quillet_xact_callback(XactEvent event, void *) {
    if (message_level_is_interesting(DEBUG1))
        ereport(DEBUG1, (errhidestmt(true), errhidecontext(true),
                         errmsg_internal("Trace XactEvent = %s", xact_event_name(event))));

    switch (event) {
    case XACT_EVENT_PRE_COMMIT:
    case XACT_EVENT_PARALLEL_PRE_COMMIT:
        AcceptInvalidationMessages();
        FailIfInvolvedServerChanged();
        break;
    case XACT_EVENT_COMMIT:
    case XACT_EVENT_PARALLEL_COMMIT:
    case XACT_EVENT_ABORT:
    case XACT_EVENT_PARALLEL_ABORT:
    case XACT_EVENT_PREPARE:
        ForgetTransactionServers();
        if (event != XACT_EVENT_PREPARE)
            ResetStreamLevel();
        if (event == XACT_EVENT_ABORT || event == XACT_EVENT_PARALLEL_ABORT) {
            on_abort();
        } else {
            crv::host::postgres_fdw_clear_csn();
            ResetAsyncRequests();
            // The flag lets a coordinator's script calls pass within its
            // transaction, never beyond it.
            ClearRemoteDDLProcessing();
        }
        if (event == XACT_EVENT_COMMIT || event == XACT_EVENT_PARALLEL_COMMIT)
            StreamWarnIfSubscribed();
        break;
    case XACT_EVENT_PRE_PREPARE: break;
    }
}

void quillet_subxact_callback(SubXactEvent event, SubTransactionId, SubTransactionId, void *) {
    if (message_level_is_interesting(DEBUG1))
        ereport(DEBUG1, (errhidestmt(true), errhidecontext(true),
                         errmsg_internal("trace SubXactEvent = %s", subxact_event_name(event))));

    switch (event) {
    case SUBXACT_EVENT_START_SUB: IncrementStreamLevel(); break;
    case SUBXACT_EVENT_COMMIT_SUB: DecrementStreamLevel(); break;
    case SUBXACT_EVENT_ABORT_SUB:
        ResetBroadcastInProgress();
        ClearRemoteDDLProcessing();
        ResetUtilityScript();
        WEFT_TRACE(TRACE_STREAMS,
                   "[%s%s%s] fdw_scripted RESET, in_utility_script RESET (on sub abort)");
        ResetRoutingState();
        ResetAsyncRequests();
        StreamXactAbortCallback();
        DecrementStreamLevel();
        break;
    case SUBXACT_EVENT_PRE_COMMIT_SUB: break;
    }
}

void RegisterTransactionCallbacks() {
    RegisterXactCallback(quillet_xact_callback, nullptr);
    RegisterSubXactCallback(quillet_subxact_callback, nullptr);
    // A module loaded inside a subtransaction (the first call of one of its
    // functions after a SAVEPOINT) sees the ends of subtransactions whose
    // starts it never saw: its count starts at the current depth.
    SetStreamLevel(GetCurrentTransactionNestLevel() > 1
                       ? static_cast<unsigned>(GetCurrentTransactionNestLevel() - 1)
                       : 0);
}

}  // namespace quillet
