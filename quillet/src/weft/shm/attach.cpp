// Attaching a backend or executor worker to the router (see attach.hpp).
#include "host/pg.hpp"

// Connects the calling process to the router through two shared memory queues and a set of eventfd
// latches in its slot. ensure_backend_attached returns at once while both queues are alive;
// otherwise it detaches what is left, requests the latch descriptors, maps both segments, attaches
// the queues and resets the stream state. The mappings outlive a single attachment and are
// replaced only when the slot names another segment. The first successful attach also installs the
// exit callback, the signal flags and the log hook.
CRV_PG_BEGIN
#include "miscadmin.h"
#include "storage/dsm.h"
#include "storage/ipc.h"
#include "storage/proc.h"
#include "utils/memutils.h"
CRV_PG_END

#include <csignal>

#include "seams.hpp"
#include "weft/tracelog.hpp"
#include "weft/shm/attach.hpp"
#include "weft/shm/fds_transfer.hpp"
#include "weft/stream/stream.hpp"
#include "weft/shm/weft_state.hpp"

namespace quillet {

WeftAttachment weft_attachment = {nullptr, nullptr, nullptr, nullptr, -1};

namespace {

bool process_set_up = false;

// Mapped once and kept while the router keeps using the same segment; a
// router that made new segments (after a crash restart of the server there
// are none from before) gets them mapped in place of the old ones.
struct MappedSegment {
    dsm_segment *segment;
    dsm_handle handle;
};
MappedSegment in_mapping, out_mapping;

// The caller must have detached its queue first, since a changed handle unmaps the memory the
// queue lies in.
void *map_segment(MappedSegment *mapping, dsm_handle handle, const char *what) {
    if (mapping->segment != nullptr && mapping->handle != handle) {
        dsm_unpin_mapping(mapping->segment);
        dsm_detach(mapping->segment);
        // Cleared before the new attach, so that a failure below leaves an empty mapping and the
        // next call tries again.
        mapping->segment = nullptr;
    }
    if (mapping->segment == nullptr) {
        dsm_segment *segment = handle != 0 ? dsm_attach(handle) : nullptr;
        if (segment == nullptr)
            ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                            errmsg("unable to map dynamic shared memory segment for %s", what)));
        // Without the pin the mapping would belong to the current resource owner and go away with
        // it, typically at the end of the transaction.
        dsm_pin_mapping(segment);
        mapping->segment = segment;
        mapping->handle = handle;
    }
    return dsm_segment_address(mapping->segment);
}

// Wakes the other side through the slot's first latch when this process exits. The slot number was
// fixed at registration, so the callback does not depend on MyProcNumber at that late point.
void backend_at_exit(int, Datum arg) {
    int number = DatumGetInt32(arg);
    set_efd_latch(&weft_state()->slots[number].latches[0]);
    WEFT_TRACE(TRACE_SHMEM, "[%s%s%s] backend_at_exit %d", number);
}

// Signals that must break a blocking eventfd read instead of restarting it.
void interrupt_blocking_reads(int signo, const char *name, const char *description) {
    struct sigaction action;
    if (sigaction(signo, nullptr, &action) != 0)
        ereport(ERROR, (errmsg("could not get %s flags, %s may hang", name, description)));
    // The current action is read and written back with this one flag cleared, so the handler and
    // its signal mask stay as they were. A blocked read then fails with EINTR and its caller gets
    // a chance to act on the signal.
    action.sa_flags &= ~SA_RESTART;
    if (sigaction(signo, &action, nullptr) != 0)
        ereport(ERROR, (errmsg("could not set %s flags, %s may hang", name, description)));
}

void set_up_process() {
    on_shmem_exit(backend_at_exit, Int32GetDatum(MyProcNumber));
    interrupt_blocking_reads(SIGINT, "SIGINT", "Ctrl+C (tx abort)");
    interrupt_blocking_reads(SIGUSR1, "SIGUSR1", "notifying");
    interrupt_blocking_reads(SIGTERM, "SIGTERM", "fast shutdown");
    interrupt_blocking_reads(SIGALRM, "SIGALRM", "statements with timeout");
    StreamInstallEmitLogHook();
    process_set_up = true;
}

}  // namespace

// True with a single queue and also after the router has detached, so it is a weaker test than the
// one at the start of ensure_backend_attached.
bool WeftBackendAttached() {
    return weft_attachment.incoming != nullptr || weft_attachment.outgoing != nullptr;
}

void ensure_backend_attached() {
    if (weft_worker_type == SW_MP)
        ereport(FATAL, (errmsg_internal("Failed \"weft_worker_type != SW_MP\": you should not try "
                                        "to use this from MP process; File: \"%s\", Line: %d, "
                                        "PID: %d",
                                        __FILE__, __LINE__, MyProcPid),
                        errbacktrace()));
    WeftAttachment &att = weft_attachment;
    if (att.incoming != nullptr && att.outgoing != nullptr && !shm_mqe_is_detached(att.incoming) &&
        !shm_mqe_is_detached(att.outgoing)) {
        WEFT_TRACE(TRACE_SHMEM, "[%s%s%s] backend %d already attached", att.backend_id);
        return;
    }
    if (att.incoming != nullptr) {
        WEFT_TRACE(TRACE_SHMEM, "[%s%s%s] pre-detaching incoming queue %d", att.backend_id);
        shm_mqe_detach(att.incoming);
        att.incoming = nullptr;
    }
    if (att.outgoing != nullptr) {
        WEFT_TRACE(TRACE_SHMEM, "[%s%s%s] pre-detaching outcoming queue %d", att.backend_id);
        shm_mqe_detach(att.outgoing);
        att.outgoing = nullptr;
    }
    WEFT_TRACE(TRACE_SHMEM, "[%s%s%s] trying to attach backend %d", MyProcNumber);
    if (MyProcNumber < 0 || MyProcNumber > WEFT_MAX_PROC_NUMBER)
        ereport(ERROR, (errmsg_internal("process number %d has no transport slot", MyProcNumber)));
    WeftBackendSlot &slot = weft_state()->slots[MyProcNumber];
    fds_transfer_request(slot.latches);

    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    // Both segments are mapped before either queue is attached, so a failed mapping leaves both
    // queue pointers null and a later call starts afresh. TopMemoryContext is current because the
    // attachment must outlive the transaction.
    void *in_addr = map_segment(&in_mapping, slot.in_queue_handle, "incoming queue");
    void *out_addr = map_segment(&out_mapping, slot.out_queue_handle, "out going queue");
    // The slot names its queues from the router's side: what is incoming there is outgoing here.
    // This process is therefore the sender on in_queue_handle and the receiver on
    // out_queue_handle.
    auto *out_mq = static_cast<shm_mqe *>(in_addr);
    shm_mqe_set_sender(out_mq, MyProc);
    att.space_latch = &slot.latches[3];
    att.outgoing = shm_mqe_attach(out_mq, in_mapping.segment, nullptr);
    auto *in_mq = static_cast<shm_mqe *>(out_addr);
    shm_mqe_set_receiver(in_mq, MyProc);
    att.wakeup_latch = &slot.latches[2];
    att.incoming = shm_mqe_attach(in_mq, out_mapping.segment, nullptr);
    MemoryContextSwitchTo(old);
    att.backend_id = MyProcNumber;
    // A new pair of queues: nothing half-written is owed to it, and no
    // receive is running over it.
    StreamForgetLocalQueue();
    stream_flags.receiving = false;
    stream_flags.receive_requested = false;
    stream_flags.queue_read_in_progress = false;
    // Done once per process, so that a later attach does not register the exit callback again.
    if (!process_set_up)
        set_up_process();
}

// Null until the first attach, which points it at the slot's latch for waking this process.
efd_latch *get_backend_latch() { return weft_attachment.wakeup_latch; }

}  // namespace quillet
