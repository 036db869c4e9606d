// Shared memory of the library and the distributed-deadlock victims.
//
// The block "quillet_state" and the victim set "QuilletDeadlockBackendsHash"
// are requested in shmem_request_hook and created in shmem_startup_hook (the
// transport's block with them).  A victim is marked by the caller of
// BreakDistributedDeadlock and then cancelled; the victim itself finds its
// mark when it handles the cancel and reports a distributed deadlock instead.
#include "quillet.hpp"
#include "host/quillet_host.hpp"
#include "host/quillet_stats.hpp"
#include "host/shmem_hooks.hpp"
#include "seams.hpp"
#include "shared_state.hpp"

CRV_PG_BEGIN
#include <csignal>
#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/proc.h"
#include "storage/procarray.h"
#include "storage/shmem.h"
#include "utils/backend_status.h"
#include "utils/elog.h"
CRV_PG_END

#include <cerrno>
#include <cstring>

namespace quillet {

QuilletState *quillet_state = nullptr;
HTAB *QuilletDeadlockBackendsHash = nullptr;
LWLock *QuilletDeadlockBackendsLock = nullptr;

namespace {

constexpr const char *kStateName = "quillet_state";
constexpr const char *kVictimsName = "QuilletDeadlockBackendsHash";
constexpr const char *kVictimsTranche = "QuilletDeadlockBackendsLock";

emit_log_hook_type prev_emit_log_hook = nullptr;

Size victims_size() { return hash_estimate_size(MaxConnections, sizeof(DeadlockVictim)); }

// Caller holds AddinShmemInitLock.
void init_shared_structs() {
    bool found;
    quillet_state =
        static_cast<QuilletState *>(ShmemInitStruct(kStateName, sizeof(QuilletState), &found));
    if (!found) {
        pg_atomic_init_u32(&quillet_state->deadlock_check_requested, 0);
        quillet_state->maintenance_csn = 0;
        quillet_state->maintenance_mode = 0;
    }

    QuilletDeadlockBackendsLock = &(GetNamedLWLockTranche(kVictimsTranche))->lock;

    HASHCTL info;
    memset(&info, 0, sizeof(info));
    info.keysize = sizeof(int32);
    info.entrysize = sizeof(DeadlockVictim);
    QuilletDeadlockBackendsHash =
        ShmemInitHash(kVictimsName, MaxConnections, MaxConnections, &info, HASH_ELEM | HASH_BLOBS);

    crv::host::quillet_stats_shmem_init();
}

// Removes this backend's victim mark; true when it was marked.  A mark left
// by an earlier backend with the same process id is dropped, not reported.
bool take_own_victim_mark() {
    if (QuilletDeadlockBackendsHash == nullptr || QuilletDeadlockBackendsLock == nullptr)
        return false;
    int32 pid = MyProcPid;
    LWLockAcquire(QuilletDeadlockBackendsLock, LW_EXCLUSIVE);
    bool found;
    auto *victim = static_cast<DeadlockVictim *>(
        hash_search(QuilletDeadlockBackendsHash, &pid, HASH_FIND, &found));
    bool mine = found && victim->backend_start == MyStartTimestamp;
    if (found)
        (void)hash_search(QuilletDeadlockBackendsHash, &pid, HASH_REMOVE, nullptr);
    LWLockRelease(QuilletDeadlockBackendsLock);
    return mine;
}

// Start time of the live backend with this process id, or 0.
TimestampTz backend_start_time(PGPROC *proc, int pid) {
    // The status snapshot of this transaction may predate the victim.
    pgstat_clear_backend_activity_snapshot();
    PgBackendStatus *status = pgstat_get_beentry_by_proc_number(GetNumberFromPGProc(proc));
    if (status == nullptr || status->st_procpid != pid)
        return 0;
    return status->st_proc_start_timestamp;
}

// Drops the marks of backends that are gone without handling their cancel,
// so they cannot fill the set.  Caller holds the victim lock.
void sweep_dead_victims() {
    HASH_SEQ_STATUS scan;
    hash_seq_init(&scan, QuilletDeadlockBackendsHash);
    while (auto *victim = static_cast<DeadlockVictim *>(hash_seq_search(&scan))) {
        if (BackendPidGetProc(victim->pid) == nullptr)
            (void)hash_search(QuilletDeadlockBackendsHash, &victim->pid, HASH_REMOVE, nullptr);
    }
}

// The detector cancels its victim as pg_cancel_backend does: a cancel for
// any other reason (statement or lock timeout) is that reason's own.
bool cancel_by_request(const ErrorData *edata) {
    return edata->message_id != nullptr &&
           strcmp(edata->message_id, "canceling statement due to user request") == 0;
}

void report_distributed_deadlock(ErrorData *edata) {
    // The report is being written from edata: replace a victim's cancel by
    // the distributed-deadlock error before the log, the client and any
    // later hook see it.  Any cancel consumes the mark: the victim's wait
    // has ended either way.
    if (edata->elevel == ERROR && edata->sqlerrcode == ERRCODE_QUERY_CANCELED &&
        take_own_victim_mark() && cancel_by_request(edata)) {
        edata->sqlerrcode = ERRCODE_T_R_DEADLOCK_DETECTED;
        edata->message = MemoryContextStrdup(
            edata->assoc_context, "canceling statement due to distributed deadlock was found");
        edata->message_id = edata->message;
    }
    if (prev_emit_log_hook != nullptr)
        prev_emit_log_hook(edata);
}

}  // namespace

void quillet_shmem_request() {
    RequestAddinShmemSpace(add_size(add_size(sizeof(QuilletState), victims_size()),
                                    crv::host::quillet_stats_shmem_size()));
    RequestNamedLWLockTranche(kVictimsTranche, 1);
    WeftShmemRequest();
}

void quillet_shmem_startup() {
    LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
    WeftShmemStartup();
    init_shared_structs();
    LWLockRelease(AddinShmemInitLock);
}

void InstallSharedMemoryHooks() {
    crv::host::install_shmem_hooks(quillet_shmem_request, quillet_shmem_startup);
}

void AttachSharedState() {
    LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
    init_shared_structs();
    LWLockRelease(AddinShmemInitLock);
}

bool PrepareDeadlockVictim(int pid, TimestampTz *started) {
    if (QuilletDeadlockBackendsLock == nullptr || QuilletDeadlockBackendsHash == nullptr)
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("quillet must be loaded via shared_preload_libraries")));

    PGPROC *proc = BackendPidGetProc(pid);
    if (proc == nullptr) {
        ereport(WARNING, (errmsg("PID %d is not a PostgreSQL server process", pid)));
        return false;
    }
    *started = backend_start_time(proc, pid);

    LWLockAcquire(QuilletDeadlockBackendsLock, LW_EXCLUSIVE);
    sweep_dead_victims();
    LWLockRelease(QuilletDeadlockBackendsLock);
    return true;
}

VictimSignal SignalDeadlockVictim(int pid, TimestampTz started, int *signal_errno) {
    LWLockAcquire(QuilletDeadlockBackendsLock, LW_EXCLUSIVE);
    auto *victim = static_cast<DeadlockVictim *>(
        hash_search(QuilletDeadlockBackendsHash, &pid, HASH_ENTER_NULL, nullptr));
    if (victim != nullptr)
        victim->backend_start = started;
    LWLockRelease(QuilletDeadlockBackendsLock);
    if (victim == nullptr)
        return VictimSignal::kNoRoom;
    // Backends lead their own process group, as for pg_cancel_backend.
    if (kill(-pid, SIGINT) == 0)
        return VictimSignal::kSent;
    *signal_errno = errno;
    LWLockAcquire(QuilletDeadlockBackendsLock, LW_EXCLUSIVE);
    (void)hash_search(QuilletDeadlockBackendsHash, &pid, HASH_REMOVE, nullptr);
    LWLockRelease(QuilletDeadlockBackendsLock);
    return VictimSignal::kFailed;
}

void ReportVictimSignalFailure(int pid, VictimSignal result, int signal_errno) {
    if (result == VictimSignal::kNoRoom)
        ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of shared memory")));
    if (result == VictimSignal::kFailed) {
        errno = signal_errno;
        ereport(WARNING, (errmsg("could not send signal to process %d: %m", pid)));
    }
}

bool BreakDistributedDeadlock(int pid) {
    TimestampTz started;
    if (!PrepareDeadlockVictim(pid, &started))
        return false;
    int signal_errno = 0;
    VictimSignal result = SignalDeadlockVictim(pid, started, &signal_errno);
    ReportVictimSignalFailure(pid, result, signal_errno);
    return result == VictimSignal::kSent;
}

void check_deadlock_cancelation() {
    if (ProcDiePending)
        return;
    if (!WeftBenchmarkRunning() && WeftBackendAttached())
        StreamReceiverPoll();
    if (QueryCancelPending && QueryCancelHoldoffCount == 0 && take_own_victim_mark()) {
        QueryCancelPending = false;
        LockErrorCleanup();
        ereport(ERROR, (errcode(ERRCODE_T_R_DEADLOCK_DETECTED),
                        errmsg("canceling statement due to distributed deadlock was found")));
    }
}

void InstallDeadlockCancelReport() {
    crv::host::process_interrupts_hook = check_deadlock_cancelation;
    prev_emit_log_hook = emit_log_hook;
    emit_log_hook = report_distributed_deadlock;
}

}  // namespace quillet
