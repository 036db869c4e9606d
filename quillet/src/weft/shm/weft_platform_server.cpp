// The server's side of the latch and queue platform (weft_platform.hpp):
// the host's spinlock, memory contexts, wait events, interrupt checks,
// segment callbacks and error reports.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "postmaster/bgworker.h"
#include "storage/dsm.h"
#include "storage/latch.h"
#include "storage/proc.h"
#include "storage/procnumber.h"
#include "storage/shm_mq.h"
#include "storage/spin.h"
#include "utils/memutils.h"
#include "utils/wait_event.h"
CRV_PG_END

#include "host/quillet_host.hpp"
#include "quillet.hpp"
#include "weft/shm/shm_mqe.hpp"
#include "weft/tracelog.hpp"
#include "weft/shm/weft_platform.hpp"

namespace quillet {

static_assert(sizeof(slock_t) <= sizeof(shm_mqe::mq_mutex));
static_assert(static_cast<int>(SHM_MQE_SUCCESS) == SHM_MQ_SUCCESS &&
              static_cast<int>(SHM_MQE_WOULD_BLOCK) == SHM_MQ_WOULD_BLOCK &&
              static_cast<int>(SHM_MQE_DETACHED) == SHM_MQ_DETACHED);
static_assert(SHM_MQE_MAX_MESSAGE == MaxAllocSize);

namespace {

// A segment being unmapped detaches its queue, so the other side stops
// waiting for a process that is gone.
void detach_on_unmap(dsm_segment *, Datum arg) {
    auto *mq = reinterpret_cast<shm_mqe *>(DatumGetPointer(arg));
    if (!mq->mq_detached.load())
        shm_mqe_detach_internal(mq);
}

class ServerPlatform final : public WeftPlatform {
public:
    bool is_router() override { return weft_worker_type == SW_MP; }
    bool router_timing() override { return weft_track_time; }
    bool backend_timing() override {
        return crv::host::track_fdw_wait_timing && MyProcNumber != INVALID_PROC_NUMBER;
    }
    void add_backend_wait_time(uint64_t ns) override { crv::host::pgNetUsage.wait_time += ns; }
    void wait_event_start(uint32_t event) override { pgstat_report_wait_start(event); }
    void wait_event_end() override { pgstat_report_wait_end(); }
    uint32_t queue_wait_event(QueueWait wait) override {
        switch (wait) {
        case QueueWait::Internal: return WAIT_EVENT_MESSAGE_QUEUE_INTERNAL;
        case QueueWait::Receive: return WAIT_EVENT_MESSAGE_QUEUE_RECEIVE;
        case QueueWait::Send: return WAIT_EVENT_MESSAGE_QUEUE_SEND;
        }
        return 0;
    }
    void check_interrupts() override { CHECK_FOR_INTERRUPTS(); }
    // The router blocks in the read (it only waits on a descriptor its loop
    // found readable).  Every other process also watches its own latch, which
    // the server's signal handlers set: a cancel that came just before the
    // wait still ends it, and the caller's interrupt check then acts on it.
    bool wait_descriptor(int fd, uint32_t wait_event) override {
        // A descriptor never handed over goes to the read, which logs it.
        if (weft_worker_type == SW_MP || MyLatch == nullptr || fd < 0)
            return true;
        int rc = WaitLatchOrSocket(MyLatch, WL_LATCH_SET | WL_SOCKET_READABLE | WL_EXIT_ON_PM_DEATH,
                                   fd, -1, wait_event);
        if (rc & WL_LATCH_SET)
            ResetLatch(MyLatch);
        return (rc & WL_SOCKET_READABLE) != 0;
    }

    // Held off so that a pending cancel cannot turn a log line about a
    // wake-up into an error in the middle of the queue's bookkeeping.
    void latch_write_failed(int err) override {
        HOLD_INTERRUPTS();
        errno = err;
        ereport(LOG, (errhidestmt(true), errhidecontext(true),
                      errmsg_internal("[SHMQE] eventfd_write failed: %m")));
        RESUME_INTERRUPTS();
    }
    void latch_read_failed(int err, uint64_t value) override {
        HOLD_INTERRUPTS();
        errno = err;
        ereport(LOG, (errhidestmt(true), errhidecontext(true),
                      errmsg_internal("[SHMQE] eventfd_read failed: %m, efd = %lu",
                                      static_cast<unsigned long>(value))));
        RESUME_INTERRUPTS();
    }
    void debug5(const char *text) override {
        ereport(DEBUG5, (errhidestmt(true), errhidecontext(true), errmsg_internal("%s", text)));
    }

    void internal_check_failed(const char *condition, const char *explanation, const char *file,
                               int line) override {
        ereport(ERROR, (errmsg_internal("Failed \"%s\": %s; File: \"%s\", Line: %d, PID: %d",
                                        condition, explanation, file, line, MyProcPid)));
    }
    void latch_create_failed(int err) override {
        errno = err;
        ereport(ERROR, (errmsg("cannot initialize efd latch: %m")));
    }
    void queue_size_failed(bool receiving, size_t size) override {
        if (receiving)
            ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                            errmsg("invalid message size %zu in shared memory queue", size)));
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("cannot send a message of size %zu via shared memory queue", size)));
    }

    void spin_init(void *lock) override { SpinLockInit(static_cast<slock_t *>(lock)); }
    void spin_acquire(void *lock) override { SpinLockAcquire(static_cast<slock_t *>(lock)); }
    void spin_release(void *lock) override { SpinLockRelease(static_cast<slock_t *>(lock)); }
    PGPROC *my_proc() override { return MyProc; }

    void *current_context() override { return CurrentMemoryContext; }
    void *alloc(void *context, size_t size) override {
        return MemoryContextAlloc(static_cast<MemoryContext>(context), size);
    }
    void release(void *ptr) override { pfree(ptr); }

    void watch_segment_detach(dsm_segment *segment, shm_mqe *queue) override {
        on_dsm_detach(segment, detach_on_unmap, PointerGetDatum(queue));
    }
    void unwatch_segment_detach(dsm_segment *segment, shm_mqe *queue) override {
        cancel_on_dsm_detach(segment, detach_on_unmap, PointerGetDatum(queue));
    }
    bool worker_gone(BackgroundWorkerHandle *handle) override {
        pid_t pid;
        BgwHandleStatus status = GetBackgroundWorkerPid(handle, &pid);
        return status != BGWH_STARTED && status != BGWH_NOT_YET_STARTED;
    }
};

}  // namespace

WeftPlatform &weft_platform() {
    static ServerPlatform platform;
    return platform;
}

}  // namespace quillet
