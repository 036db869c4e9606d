// Shared-memory message queues: creation, the two sides registering, attach,
// detach and reset, and the waits both directions share.  Sending and
// receiving live in shm_mqe_send.cpp and shm_mqe_receive.cpp.
#include "weft/shm/shm_mqe.hpp"

#include <cstring>
#include <new>

#include "weft/shm/weft_platform.hpp"

namespace quillet {

namespace {

size_t data_offset() { return shm_mqe_align8(offsetof(shm_mqe, mq_ring)); }

// The context is kept in the handle so that shm_mqe_reset can allocate the successor from the same
// one.
shm_mqe_handle *new_handle(shm_mqe *mq, dsm_segment *segment, BackgroundWorkerHandle *handle,
                           void *context) {
    WeftPlatform &p = weft_platform();
    auto *mqh = static_cast<shm_mqe_handle *>(p.alloc(context, sizeof(shm_mqe_handle)));
    memset(mqh, 0, sizeof(*mqh));
    mqh->mqh_queue = mq;
    mqh->mqh_segment = segment;
    mqh->mqh_handle = handle;
    mqh->mqh_context = context;
    if (segment != nullptr)
        p.watch_segment_detach(segment, mq);
    return mqh;
}

}  // namespace

const shm_mqe_ops shm_mqe_operations = {shm_mqe_receive_impl, shm_mqe_sendv_impl};

shm_mqe *shm_mqe_create(void *address, size_t size, efd_latch *sender_latch,
                        efd_latch *receiver_latch) {
    // Rounded down to a multiple of 8: 1003 bytes become 1000, and the last three stay unused.
    size_t usable = size & ~static_cast<size_t>(7);
    // Fewer than 8 ring bytes could never take a length word: a sender
    // would wait forever.
    if (usable < data_offset() + 8)
        WEFT_CHECK_FAILED("size >= header + 8", "shared memory queue is too small");
    // The header is built in place in memory nobody else uses yet.
    auto *mq = new (address) shm_mqe;
    weft_platform().spin_init(&mq->mq_mutex);
    mq->mq_receiver = nullptr;
    mq->mq_sender = nullptr;
    mq->mq_receiver_latch = receiver_latch;
    mq->mq_sender_latch = sender_latch;
    mq->mq_bytes_read.store(0, std::memory_order_relaxed);
    mq->mq_bytes_written.store(0, std::memory_order_relaxed);
    mq->mq_ring_size = usable - data_offset();
    mq->mq_detached.store(false, std::memory_order_relaxed);
    mq->mq_ring_offset = static_cast<uint8_t>(data_offset() - offsetof(shm_mqe, mq_ring));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return mq;
}

namespace {

// Registers one side; when the other side is already there, wakes it on its
// latch of this queue (it may be waiting for us in shm_mqe_wait_internal).
void register_side(shm_mqe *mq, PGPROC *shm_mqe::*mine, PGPROC *shm_mqe::*theirs,
                   efd_latch *their_latch, PGPROC *proc) {
    // Storing our side and reading the other happen under one lock, so when both register at once,
    // the second sees the first and wakes it. The latch is set after the release because that may
    // take a system call.
    WeftPlatform &p = weft_platform();
    p.spin_acquire(&mq->mq_mutex);
    mq->*mine = proc;
    PGPROC *other = mq->*theirs;
    p.spin_release(&mq->mq_mutex);
    if (other != nullptr)
        set_efd_latch(their_latch);
}

PGPROC *read_side(shm_mqe *mq, PGPROC *shm_mqe::*field) {
    WeftPlatform &p = weft_platform();
    p.spin_acquire(&mq->mq_mutex);
    PGPROC *proc = mq->*field;
    p.spin_release(&mq->mq_mutex);
    return proc;
}

}  // namespace

void shm_mqe_set_receiver(shm_mqe *mq, PGPROC *proc) {
    register_side(mq, &shm_mqe::mq_receiver, &shm_mqe::mq_sender, mq->mq_sender_latch, proc);
}

void shm_mqe_set_sender(shm_mqe *mq, PGPROC *proc) {
    register_side(mq, &shm_mqe::mq_sender, &shm_mqe::mq_receiver, mq->mq_receiver_latch, proc);
}

PGPROC *shm_mqe_get_receiver(shm_mqe *mq) { return read_side(mq, &shm_mqe::mq_receiver); }

PGPROC *shm_mqe_get_sender(shm_mqe *mq) { return read_side(mq, &shm_mqe::mq_sender); }

// Makes just the process-local handle; mq_sender and mq_receiver stay as they are, so registering
// is a separate call.
shm_mqe_handle *shm_mqe_attach(shm_mqe *mq, dsm_segment *segment, BackgroundWorkerHandle *handle) {
    return new_handle(mq, segment, handle, weft_platform().current_context());
}

// The other side is told first, unless the queue is already marked detached; then the segment
// callback is removed, and buffer and handle are freed last. The queue memory stays in place,
// which shm_mqe_reset relies on.
void shm_mqe_detach(shm_mqe_handle *mqh) {
    if (mqh == nullptr)
        return;
    WeftPlatform &p = weft_platform();
    if (!mqh->mqh_queue->mq_detached.load())
        shm_mqe_detach_internal(mqh->mqh_queue);
    if (mqh->mqh_segment != nullptr)
        p.unwatch_segment_detach(mqh->mqh_segment, mqh->mqh_queue);
    if (mqh->mqh_buffer != nullptr)
        p.release(mqh->mqh_buffer);
    p.release(mqh);
}

void shm_mqe_detach_internal(shm_mqe *mq) {
    WeftPlatform &p = weft_platform();
    p.spin_acquire(&mq->mq_mutex);
    mq->mq_detached.store(true);
    // A process not registered as sender counts as the receiver here and wakes the sender's latch.
    efd_latch *victim = mq->mq_sender == p.my_proc() ? mq->mq_receiver_latch : mq->mq_sender_latch;
    p.spin_release(&mq->mq_mutex);
    // Always present, also when the other side never came: it may be about
    // to wait for us.
    set_efd_latch(victim);
}

shm_mqe *shm_mqe_get_queue(shm_mqe_handle *mqh) { return mqh->mqh_queue; }

bool shm_mqe_is_detached(shm_mqe_handle *mqh) {
    if (mqh == nullptr || mqh->mqh_queue == nullptr)
        return true;
    return mqh->mqh_queue->mq_detached.load();
}

// The counters are running totals, not ring positions. With 120 written, 40 read and 24 in
// mqh_consume_pending, 56 are reported.
uint64_t shm_mqe_pending_bytes(shm_mqe_handle *mqh) {
    if (mqh == nullptr)
        return 0;
    shm_mqe *mq = mqh->mqh_queue;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return mq->mq_bytes_written.load(std::memory_order_acquire) - mqh->mqh_consume_pending -
           mq->mq_bytes_read.load(std::memory_order_acquire);
}

size_t shm_mqe_partial_bytes(shm_mqe_handle *mqh) {
    if (mqh == nullptr || !mqh->mqh_length_word_complete)
        return 0;
    return mqh->mqh_partial_bytes;
}

// Returns a new handle; the old one is freed and must not be used again. Registrations and
// counters are wiped, so the other side has to register anew and unread bytes are lost.
shm_mqe_handle *shm_mqe_reset(shm_mqe_handle *mqh) {
    WeftPlatform &p = weft_platform();
    shm_mqe *mq = mqh->mqh_queue;
    // Copied out first, because shm_mqe_detach frees the handle and shm_mqe_create overwrites the
    // header, including who the sender was. Ring size plus header is already a multiple of 8, so
    // the ring keeps its size.
    size_t size = mq->mq_ring_size + data_offset();
    efd_latch *sender_latch = mq->mq_sender_latch;
    efd_latch *receiver_latch = mq->mq_receiver_latch;
    bool was_sender = shm_mqe_get_sender(mq) == p.my_proc();
    dsm_segment *segment = mqh->mqh_segment;
    BackgroundWorkerHandle *handle = mqh->mqh_handle;
    void *context = mqh->mqh_context;

    shm_mqe_detach(mqh);
    shm_mqe_create(mq, size, sender_latch, receiver_latch);
    if (was_sender)
        shm_mqe_set_sender(mq, p.my_proc());
    else
        shm_mqe_set_receiver(mq, p.my_proc());
    return new_handle(mq, segment, handle, context);
}

// Returns true once the given side has registered, false if the queue is detached or the worker is
// gone. A sender must register itself beforehand, or it would sleep on the receiver's latch.
bool shm_mqe_wait_internal(shm_mqe *mq, PGPROC *shm_mqe::*field, BackgroundWorkerHandle *handle) {
    WeftPlatform &p = weft_platform();
    for (;;) {
        p.spin_acquire(&mq->mq_mutex);
        bool detached = mq->mq_detached.load();
        bool present = mq->*field != nullptr;
        bool am_sender = mq->mq_sender == p.my_proc();
        p.spin_release(&mq->mq_mutex);
        // Detachment is tested before presence: a side that registered and then left still has its
        // pointer set.
        if (detached)
            return false;
        if (present)
            return true;
        if (handle != nullptr && p.worker_gone(handle))
            return false;
        // If we are registered, a partner arriving after the check above is not missed:
        // register_side sets this latch after storing the pointer, so the wait returns at once.
        // Other wake-ups just lead to another pass.
        wait_efd_latch(am_sender ? mq->mq_sender_latch : mq->mq_receiver_latch,
                       p.queue_wait_event(QueueWait::Internal));
        p.check_interrupts();
    }
}

// Unlike shm_mqe_detach_internal this wakes nobody.
void shm_mqe_set_detached(shm_mqe *mq, const char *where) {
    mq->mq_detached.store(true);
    weft_platform().debug5(where);
}

bool shm_mqe_counterparty_gone(shm_mqe *mq, BackgroundWorkerHandle *handle) {
    if (mq->mq_detached.load())
        return true;
    if (handle != nullptr && weft_platform().worker_gone(handle)) {
        shm_mqe_set_detached(mq, "[SHMQE] set mq->mq_detached in \"counterparty_gone\"");
        return true;
    }
    return false;
}

void shm_mqe_inc_bytes_read(shm_mqe *mq, size_t n) {
    // The bytes were copied out before the writer may reuse them.
    uint64_t v = mq->mq_bytes_read.load(std::memory_order_relaxed);
    // Load and store are separate steps, which is enough as long as one process alone advances
    // this counter; two could lose an update.
    mq->mq_bytes_read.store(v + n, std::memory_order_release);
    set_efd_latch(mq->mq_sender_latch);
}

}  // namespace quillet
