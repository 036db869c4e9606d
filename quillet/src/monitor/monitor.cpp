// The common frame of the monitor workers: the task table, their
// registration at start-up and the worker loop.
#include "monitor/monitor.hpp"
#include "quillet.hpp"
#include "host/quillet_host.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "postmaster/bgworker.h"
#include "postmaster/interrupt.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "tcop/tcopprot.h"
#include "utils/backend_status.h"
#include "utils/guc.h"
#include "utils/snapmgr.h"
#include "utils/wait_event.h"
CRV_PG_END

namespace quillet {

namespace {

enum { kDxactTask = 0, kCsnTrimmerTask = 1, kDeadlockTask = 2, kTaskCount = 3 };

MonitorTask tasks[kTaskCount] = {
    {nullptr, DxactMonitorStart, MonitorResolveOutdatedPrepXacts, "prepared xacts resolver",
     &monitor_dxact_interval, nullptr},
    {nullptr, nullptr, csn_trimmer_routine, "CSN trimmer", &monitor_trim_csnxid_map_interval,
     nullptr},
    {DeadlockMonitorRegister, nullptr, MonitorDeadlockDetector, "deadlock detector",
     &monitor_deadlock_interval, nullptr},
};

constexpr const char *kLoopActivity = "monitor loop";
constexpr long kTickMs = 1000;

void activity_context(void *arg) { errcontext("%s", *static_cast<const char **>(arg)); }

}  // namespace

void RegisterMonitorWorkers() {
    for (int i = 0; i < kTaskCount; i++) {
        MonitorTask &task = tasks[i];
        if (task.register_cb != nullptr)
            task.register_cb();
        BackgroundWorker worker{};
        snprintf(worker.bgw_name, BGW_MAXLEN, "%s", task.name);
        snprintf(worker.bgw_type, BGW_MAXLEN, "%s", task.name);
        snprintf(worker.bgw_library_name, MAXPGPATH, "quillet");
        snprintf(worker.bgw_function_name, BGW_MAXLEN, "QuilletMonitorMain");
        worker.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
        worker.bgw_start_time = BgWorkerStart_RecoveryFinished;
        worker.bgw_restart_time = 1;
        worker.bgw_notify_pid = 0;
        // The task's number: the table has the same place in every process.
        worker.bgw_main_arg = Int32GetDatum(i);
        RegisterBackgroundWorker(&worker);
    }
}

MemoryContext GetDxactMonitorContext() { return tasks[kDxactTask].context; }
void SetDxactMonitorContext(MemoryContext context) { tasks[kDxactTask].context = context; }
MemoryContext GetDeadlockMonitorContext() { return tasks[kDeadlockTask].context; }
void SetDeadlockMonitorContext(MemoryContext context) { tasks[kDeadlockTask].context = context; }

void MonitorRecoverFromError(MemoryContext context, int elevel, const char *prefix, bool restart,
                             const char *detail) {
    MemoryContextSwitchTo(context);
    ErrorData *edata = CopyErrorData();
    FlushErrorState();
    ereport(elevel, (errhidestmt(true), errhidecontext(true),
                     errmsg_internal("%s%s", prefix, edata->message),
                     detail != nullptr ? errdetail_internal("%s", detail) : 0));
    FreeErrorData(edata);
    AbortCurrentTransaction();
    crv::host::pgstat_monitor_report(false, false, false, true);
    if (restart) {
        StartTransactionCommand();
        PushActiveSnapshot(GetTransactionSnapshot());
    }
    MemoryContextSwitchTo(context);
}

}  // namespace quillet

using namespace quillet;

void QuilletMonitorMain(Datum main_arg) {
    MonitorTask &task = tasks[DatumGetInt32(main_arg)];
    const char *activity = kLoopActivity;
    ErrorContextCallback context{};
    context.callback = activity_context;
    context.arg = &activity;
    context.previous = error_context_stack;
    error_context_stack = &context;

    pqsignal(SIGHUP, SignalHandlerForConfigReload);
    pqsignal(SIGTERM, die);
    BackgroundWorkerUnblockSignals();
    BackgroundWorkerInitializeConnection(quillet_dbname, nullptr, 0);
    // The routines run SQL as the bootstrap superuser: a search_path set on
    // the database (by its owner) must not let another role's operator or
    // function stand in for the catalog's.
    SetConfigOption("search_path", "pg_catalog, pg_temp", PGC_SUSET, PGC_S_OVERRIDE);

    task.context =
        AllocSetContextCreate(TopMemoryContext, "QuilletMonitorContext", ALLOCSET_DEFAULT_SIZES);
    pgstat_report_query_id(0, true);
    if (task.start_cb != nullptr)
        task.start_cb();

    uint64 ticks = 0;
    for (;;) {
        CHECK_FOR_INTERRUPTS();
        if (ConfigReloadPending) {
            ConfigReloadPending = false;
            ProcessConfigFile(PGC_SIGHUP);
        }
        MemoryContextSwitchTo(task.context);
        ticks++;
        int interval = *task.interval;
        if (interval != 0 && ticks % static_cast<uint64>(interval) == 0) {
            activity = task.name;
            task.routine();
        }
        activity = kLoopActivity;
        pgstat_report_activity(STATE_IDLE, "");
        pgstat_report_query_id(0, true);
        crv::host::pgstat_monitor_flush(true);
        pgstat_report_stat(false);
        // A routine may have replaced the context (the transaction's).
        MemoryContextSwitchTo(TopMemoryContext);
        MemoryContextReset(task.context);
        ResetLatch(MyLatch);

        int events = WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_POSTMASTER_DEATH, kTickMs,
                               PG_WAIT_EXTENSION);
        // A termination request while waiting ends the loop here, normally,
        // without another run of the routine.
        if ((events & WL_POSTMASTER_DEATH) || ProcDiePending)
            break;
    }
    error_context_stack = context.previous;
    // A worker that returns is never started again: after a
    // pg_terminate_backend the group would go without its resolver or
    // detector until the next server restart.  A nonzero exit has the
    // postmaster start it again, and changes nothing at shutdown.
    if (ProcDiePending)
        proc_exit(1);
}
