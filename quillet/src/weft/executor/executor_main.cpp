// The executor worker "weftworm": registration, start-up, waiting for the
// router, and the request loop that cleans the session, reads one request,
// hands it to its handler and answers errors on the request's stream.
#include "host/pg.hpp"

// Runs a background worker that serves one request at a time for other nodes. Start-up connects to
// the database, waits for the router and enters the endless loop. Each pass there has two guarded
// halves: the first cleans the session and blocks for a request, the second dispatches it by type.
// An error in the first half has no request to answer, so the pass starts over; one in the second
// is answered from the saved header copy. Both halves leave the process outside a transaction
// after an error, and a detached queue makes a later pass attach again before it reads.
CRV_PG_BEGIN
#include "access/xact.h"
#include "catalog/namespace.h"
#include "commands/async.h"
#include "commands/prepare.h"
#include "commands/sequence.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "postmaster/bgworker.h"
#include "postmaster/interrupt.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "storage/lock.h"
#include "storage/proc.h"
#include "tcop/tcopprot.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/portal.h"
#include "utils/timeout.h"
#include "utils/timestamp.h"

PGDLLEXPORT void Weftworm_main(Datum arg);
CRV_PG_END

#include <cstring>

#include "mpcache/mpcache.hpp"
#include "quillet.hpp"
#include "seams.hpp"
#include "weft/tracelog.hpp"
#include "weft/shm/attach.hpp"
#include "weft/message/msgformat_server.hpp"
#include "weft/sched.hpp"
#include "weft/stream/stream.hpp"
#include "weft/shm/weft_state.hpp"
#include "weft/executor/executor.hpp"
#include "weft/link/peers.hpp"

extern "C" {
// Null unless some loaded code sets it; crv_stats then drops the message without an error.
PGDLLEXPORT weftworm_mt_crv_stats_hook_type weftworm_mt_crv_stats_hook = nullptr;
}

namespace quillet {

namespace {

constexpr int kSchedulerFifo = 1;
// The longest single wait, so a waiting worker looks at the router's flag again about ten times a
// second.
constexpr long kRouterWaitMs = 100;

// Reset at the top of each pass, so nothing allocated here may be kept from one job to the next.
MemoryContext message_context = nullptr;
// The isolation level to put back after a job, or -1 when none was recorded.
int remembered_isolation = -1;

void error_context_line(void *arg) { errcontext("%s", static_cast<const char *>(arg)); }

// One line of error context. The callback node lives in this object and is linked into
// error_context_stack, so pop must run before the object goes out of scope, innermost first. An
// error jumps past pop; the catch blocks of the main loop then put the saved stack back. The text
// is kept by pointer and must outlive the step.
struct StepContext {
    ErrorContextCallback callback;
    void push(const char *text) {
        callback.callback = error_context_line;
        callback.arg = const_cast<char *>(text);
        callback.previous = error_context_stack;
        error_context_stack = &callback;
    }
    void pop() { error_context_stack = callback.previous; }
};

void reload_if_pending(int index) {
    if (!ConfigReloadPending)
        return;
    // Cleared before the file is read, so a SIGHUP that arrives during the reload sets it again
    // and is not lost.
    ConfigReloadPending = false;
    ProcessConfigFile(PGC_SIGHUP);
    WEFT_TRACE(TRACE_ALL, "[%s%s%s] weftworm #%d (bk: %d) config updated", index, MyProcNumber);
}

// The session as the previous request left it goes: portals, settings (and
// with them the role), prepared statements, LISTEN, advisory locks,
// temporary tables, sequence caches.
void clean_up_session() {
    // Dropping temporary tables changes the catalogs, which needs a transaction; the cleanup has
    // one of its own, apart from the job's.
    StartTransactionCommand();
    PortalHashTableDeleteAll();
    ExecutorRestoreIdentity();
    ResetAllOptions();
    DropAllPreparedStatements();
    Async_UnlistenAll();
    // The true asks for session-level locks too, which the end of a transaction does not release.
    LockReleaseAll(USER_LOCKMETHOD, true);
    ResetTempTableNamespace();
    ResetSequenceCaches();
    CommitTransactionCommand();
    if (remembered_isolation >= 0) {
        XactIsoLevel = remembered_isolation;
        // Back to -1, so that the next job's first call of ExecutorRememberIsolation records a
        // level again.
        remembered_isolation = -1;
    }
    XactReadOnly = DefaultXactReadOnly;
}

// The answer to a request that failed: its error on the request's stream.
void send_error(const char *header_copy, ErrorData *error) {
    MpMessage request;
    memcpy(&request, header_copy, sizeof(request));
    const char *message = error->message != nullptr ? error->message : "";
    const char *detail = error->detail != nullptr ? error->detail : "";
    const char *context = error->context != nullptr ? error->context : "";
    size_t size = weftmsg_error_size(message, detail, context);
    // A reply over the limit loses detail and context together first, since the message matters
    // most; if the message alone is still too long, a fixed short text takes its place. The
    // SQLSTATE goes out in each case.
    if (size > static_cast<size_t>(weft_max_message)) {
        detail = context = "";
        size = weftmsg_error_size(message, detail, context);
        if (size > static_cast<size_t>(weft_max_message)) {
            message = "error message too long";
            size = weftmsg_error_size(message, detail, context);
        }
    }
    // Not taken from message_context, whose reset at the top of the next pass would free a reply
    // still queued.
    auto *err = static_cast<MpErrorMessage *>(MemoryContextAllocZero(DPGMemoryContext, size));
    // Header fields not set below keep the request's values, which ties the reply to the request's
    // stream.
    memcpy(reinterpret_cast<char *>(err) + 4, header_copy + 4, 28);
    err->header.magic = MP_MAGIC;
    err->header.len = static_cast<uint32_t>(size);
    // The request's tracepoints flag must go, because this message is sized for its texts alone
    // and carries none. MpFlag_Closing marks it as the last one on the stream.
    err->header.flags =
        static_cast<uint16_t>((request.header.flags & ~(MpFlag_WithTracepoints | MpFlag_Error)) |
                              MpFlag_Urgent | MpFlag_Closing | MpFlag_Reuse);
    err->header.target_ip = request.header.origin_ip;
    err->header.target_port = request.header.origin_port;
    err->MT_TYPE = MT_ERROR;
    weftmsg_fill_error_body(err, MyProcPid, WeftIdentityAddress,
                            static_cast<uint16_t>(weft_use_port), error->sqlerrcode, message,
                            detail, context);
    enqueueUserMessage(reinterpret_cast<MpMessage *>(err));
}

// Sends count replies, the last one marked closing: a count of 3 sends two in the loop and one
// after it, while 0 or 1 sends just the closing one. With -1 the loop has no end of its own, so it
// takes an error raised inside it to stop.
void echo(const MpMessage &request, const StringInfoData &body) {
    StepContext step;
    step.push("while processing MT_ECHO_WORM message");
    pgstat_report_activity(STATE_RUNNING, "sending echo response");
    if (request.header.flags & MpFlag_WithTracepoints)
        ereport(ERROR, (errmsg_internal("Failed \"(msg.header.flags & MpFlag_WithTracepoints) == "
                                        "0\": cannot push the message with tracepoints; File: "
                                        "\"%s\", Line: %d, PID: %d",
                                        __FILE__, __LINE__, MyProcPid)));
    // Stands when the body is too short to hold a count.
    int32 count = 1;
    if (body.len >= 4)
        memcpy(&count, body.data, 4);
    MpMessage head = request;
    head.header.target_ip = request.header.origin_ip;
    head.header.target_port = request.header.origin_port;
    shm_mqe_iovec iov[2] = {{reinterpret_cast<const char *>(&head), MP_TYPED_SIZE},
                            {body.data, static_cast<size_t>(body.len)}};
    head.header.flags = MpFlag_Reuse;
    // The requester's abort (or its link's end) on this stream stops an
    // endless echo too.
    StreamSubscribeForMessage(&request);
    for (int64 i = 1; count == -1 || i < count; i++) {
        CHECK_FOR_INTERRUPTS();
        StreamReceiverPoll();
        forcePushVector(iov, body.len > 0 ? 2 : 1);
    }
    // The first iov element points at head, so changing the flags here changes what the next push
    // sends.
    head.header.flags = MpFlag_Reuse | MpFlag_Closing;
    forcePushVector(iov, body.len > 0 ? 2 : 1);
    step.pop();
}

void crv_stats(const StringInfoData &body) {
    StepContext step;
    step.push("while processing MT_CRV_STATS message");
    pgstat_report_activity(STATE_RUNNING, "processing \"crv_stats\" statistics");
    if (weftworm_mt_crv_stats_hook != nullptr)
        weftworm_mt_crv_stats_hook(body.data, body.len);
    step.pop();
}

// Handlers report failure by raising an error, which the main loop catches and answers. A type
// that does nothing here, such as MT_EOS, still passes through the loop's steps after a job.
void dispatch(int index, const MpMessage &request, StringInfoData *body) {
    SetCurrentStatementStartTimestamp();
    switch (request.MT_TYPE) {
    case MT_ECHO_WORM: echo(request, *body); break;
    case MT_SPI: ExecutorExecuteQuery(request, body); break;
    case MT_EOS: break;
    case MT_CRV_STATS: crv_stats(*body); break;
    case MT_GET_RELATION_STATS: ExecutorGetRelationStats(request, body); break;
    case MT_SET_RELATION_STATS: ExecutorSetRelationStats(request, body); break;
    case MT_PLANCACHE_REQUEST: {
        StepContext step;
        step.push("MT_PLANCACHE_REQUEST");
        plc_query_send(&request);
        step.pop();
        break;
    }
    default:
        // An unknown type is traced and skipped rather than raised, so the sender gets no error
        // reply.
        WEFT_TRACE(TRACE_STREAMS,
                   "[%s%s%s] weftworm #%d (bk: %d) main loop: got unexpected packet type %s, "
                   "skipping",
                   index, MyProcNumber, weftmsg_type_name(request.MT_TYPE));
    }
}

bool queues_attached() {
    return weft_attachment.incoming != nullptr && weft_attachment.outgoing != nullptr;
}

void forget_incoming() {
    if (weft_attachment.incoming != nullptr)
        shm_mqe_detach(weft_attachment.incoming);
    // With this null, queues_attached is false and the next pass attaches anew.
    weft_attachment.incoming = nullptr;
}

}  // namespace

void ExecutorRememberIsolation(int level) {
    // The first level recorded in a job wins; a later call would otherwise replace the original
    // with one the job itself had set.
    if (remembered_isolation < 0)
        remembered_isolation = level;
}

// Waits once, for 100 ms at most, and may return with the router still not ready, so callers test
// router_ready again in a loop. Postmaster death or a pending SIGTERM ends the process here.
void sleep_waiting_for_weftroad(int index) {
    WEFT_TRACE(TRACE_ALL, "[%s%s%s] weftworm #%d is waiting for sync...", index);
    int rc = WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_POSTMASTER_DEATH, kRouterWaitMs,
                       PG_WAIT_EXTENSION);
    if ((rc & WL_POSTMASTER_DEATH) || ProcDiePending)
        ereport(FATAL, (errmsg("SW #%d (bk: %d) exit on shutdown request", index, MyProcNumber)));
    ResetLatch(MyLatch);
}

[[noreturn]] void Weftworm_process_messages(int index) {
    // Declared outside the guarded blocks, so the request's header is still at hand when its job
    // has failed.
    char header_copy[36];
    for (;;) {
        reload_if_pending(index);
        if (!queues_attached()) {
            StepContext step;
            step.push("while attaching Weftworm");
            // Tested again although start-up has waited for it, since a detached queue can bring
            // the loop back here at a later time.
            if (weft_state()->router_ready == 0) {
                sleep_waiting_for_weftroad(index);
                step.pop();
                continue;
            }
            ensure_backend_attached();
            StreamSendReadyNotice();
            step.pop();
            ereport(LOG, (errmsg("weftworm #%d (bk: %d) is ready to serve", index, MyProcNumber)));
        }
        // Frees what the last job left in this context, so body below starts from zero instead of
        // pointing at freed memory.
        MemoryContextReset(message_context);
        MemoryContextSwitchTo(message_context);
        pgstat_report_xact_timestamp(0);
        SetCurrentStatementStartTimestamp();
        pgstat_report_activity(STATE_IDLE, "Waiting for new messages");

        StringInfoData body{};
        // Volatile because it is set inside PG_TRY and read after a possible jump.
        volatile bool have_request = false;
        ErrorContextCallback *saved_stack = error_context_stack;
        PG_TRY();
        {
            // A cancel still pending here was meant for the job just ended.
            CHECK_FOR_INTERRUPTS();
            StepContext step;
            step.push("while running Weftworm main loop: cleaning up worm state");
            clean_up_session();
            step.pop();
            step.push("while running Weftworm main loop: flushing queue");
            // Comes before the blocking read, so messages still held locally need not wait for the
            // next request to arrive.
            flush_local_queue(false);
            step.pop();
            step.push("while running Weftworm main loop: reading");
            popUserMessage(header_copy, &body);
            step.pop();
            have_request = true;
        }
        PG_CATCH();
        {
            error_context_stack = saved_stack;
            MemoryContextSwitchTo(message_context);
            ErrorData *error = CopyErrorData();
            // A cancel between jobs is dropped quietly and the queue kept. Other errors are logged
            // and the incoming queue given up, so the next pass starts with a fresh one.
            if (error->sqlerrcode != ERRCODE_QUERY_CANCELED) {
                EmitErrorReport();
                forget_incoming();
            }
            FlushErrorState();
            // The cleanup may have failed inside its own transaction.
            AbortOutOfAnyTransaction();
            QueryCancelPending = false;
        }
        PG_END_TRY();
        if (!have_request)
            continue;

        MpMessage request;
        memcpy(&request, header_copy, sizeof(request));
        // The read may have blocked for a long time, so a reload requested meanwhile takes effect
        // before this job runs.
        reload_if_pending(index);
        bool traced = (request.header.flags & MpFlag_Tracelog) != 0;
        if (traced)
            TracedRoutesCount++;
        PG_TRY();
        {
            dispatch(index, request, &body);
            StreamUnsubscribe(request.header.channel_id);
            // An idle worker is no connection of the role it served.
            ExecutorEndLogin();
        }
        PG_CATCH();
        {
            error_context_stack = saved_stack;
            MemoryContextSwitchTo(message_context);
            // Holds off a cancel or shutdown that arrives during the recovery, which could
            // otherwise raise a new error halfway through it.
            HOLD_INTERRUPTS();
            ErrorData *error = CopyErrorData();
            // A job cancelled because its requester gave up (a cancel, an
            // abort, a scan stopped early) failed nothing here: as between
            // jobs, the cancel is not logged (one line per early stop else).
            if (!stream_flags.remote_error_raised && error->sqlerrcode != ERRCODE_QUERY_CANCELED)
                EmitErrorReport();
            FlushErrorState();
            // Sending the answer can fail too. That error is logged and dropped, so the steps
            // below still run.
            PG_TRY();
            {
                // With remote_error_raised set, the error is neither logged nor sent back. A
                // cancel, though not logged, is still answered.
                if (!stream_flags.remote_error_raised && weft_attachment.outgoing != nullptr)
                    send_error(header_copy, error);
            }
            PG_CATCH();
            {
                EmitErrorReport();
                FlushErrorState();
            }
            PG_END_TRY();
            // Both flags belong to the stream that just ended and would mislead the next job if
            // left set.
            stream_flags.remote_error_raised = false;
            stream_flags.eos_received = false;
            StreamUnsubscribeInternal(request.header.channel_id);
            StreamForgetLastError();
            // A statement timeout armed for the failed job must not fire during a later one.
            disable_timeout(STATEMENT_TIMEOUT, false);
            AbortOutOfAnyTransaction();
            ExecutorRestoreIdentity();
            // Cleared before interrupts are let in again, so a cancel meant for this job does not
            // strike afterwards.
            QueryCancelPending = false;
            RESUME_INTERRUPTS();
        }
        PG_END_TRY();
        // Reached after success and failure alike. A request that carries MpFlag_Closing gets no
        // job-done notice, and without an outgoing queue there is nowhere to put one.
        if (!(request.header.flags & MpFlag_Closing) && weft_attachment.outgoing != nullptr)
            StreamQueueJobDone(request);
        if (traced)
            TracedRoutesCount--;
    }
}

void RegisterWeftExecutorWorkers() {
    // Static background workers can be registered just while shared_preload_libraries is being
    // loaded.
    if (!process_shared_preload_libraries_in_progress)
        return;
    for (int i = 0; i < weft_num_workers; i++) {
        BackgroundWorker worker{};
        snprintf(worker.bgw_name, BGW_MAXLEN, "weftworm %d", i);
        snprintf(worker.bgw_type, BGW_MAXLEN, "weftworm");
        snprintf(worker.bgw_library_name, MAXPGPATH, "quillet");
        snprintf(worker.bgw_function_name, BGW_MAXLEN, "Weftworm_main");
        worker.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
        // Lets the workers run on a hot standby as well, once it has reached a consistent state.
        worker.bgw_start_time = BgWorkerStart_ConsistentState;
        worker.bgw_restart_time = weft_never_restart ? BGW_NEVER_RESTART : 10;
        // The index, from 0 to weft_num_workers - 1, comes back as the argument of Weftworm_main
        // and picks the worker's entry in the shared job-role table.
        worker.bgw_main_arg = Int32GetDatum(i);
        worker.bgw_notify_pid = 0;
        RegisterBackgroundWorker(&worker);
    }
}

}  // namespace quillet

using namespace quillet;

void Weftworm_main(Datum arg) {
    int index = DatumGetInt32(arg);
    weft_worker_type = SW_WK;
    StepContext step;
    step.push("while starting Weftworm worker");
    if (weft_scheduler_mode == kSchedulerFifo) {
        weft_setscheduler_fifo(weftworm_sched_priority, "weftworm");
        if (weft_set_affinity)
            weft_setprocaffinity(false, "weftworm");
    }
    // Inside a critical section an error becomes a PANIC, so a start-up failure of a worker that
    // would not be restarted brings the server down instead of leaving it a worker short.
    if (weft_never_restart)
        START_CRIT_SECTION();
    // A background worker starts with signals blocked; the handlers must be in place before they
    // are unblocked below.
    pqsignal(SIGTERM, die);
    pqsignal(SIGHUP, SignalHandlerForConfigReload);
    BackgroundWorkerUnblockSignals();
    // The bootstrap superuser: each job then runs as the role it carries.
    BackgroundWorkerInitializeConnection(quillet_dbname, nullptr, 0);
    SetProcessingMode(NormalProcessing);
    WEFT_TRACE(TRACE_ALL, "[%s%s%s] weftworm #%d (bk: %d) is starting...", index, MyProcNumber);
    while (weft_state()->router_ready == 0) {
        CHECK_FOR_INTERRUPTS();
        sleep_waiting_for_weftroad(index);
    }
    if (weft_never_restart)
        END_CRIT_SECTION();
    step.pop();
    // Must come before the first job: until then own_index is -1 and ExecutorCheckLogin enters no
    // role for this worker.
    ExecutorJoinLogins(index);
    // The router's list of the nodes it takes links from, read here at once:
    // its own reader needs a background-worker slot, which a node started
    // with every slot taken does not have.  A failure leaves the list to it.
    MemoryContext caller = CurrentMemoryContext;
    PG_TRY();
    {
        weft_read_peers();
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(caller);
        EmitErrorReport();
        FlushErrorState();
        AbortOutOfAnyTransaction();
    }
    PG_END_TRY();
    // The main loop resets this context first thing, so it must exist by then. Its parent is
    // TopMemoryContext, so it lasts as long as the process.
    message_context =
        AllocSetContextCreate(TopMemoryContext, "mp_message_context", ALLOCSET_DEFAULT_SIZES);
    plc_init();
    Weftworm_process_messages(index);
}
