// Shared-memory message queues: the single-writer, single-reader rings
// through which a backend or executor worker and its router exchange
// transport messages.  Each message is an 8-byte native length word followed
// by its bytes; every piece written is accounted rounded up to 8 bytes, so
// positions in the ring stay 8-aligned.
//
// The algorithm is the host's message queue, with its wake-ups moved to two
// eventfd latches that the queue header points to (the receiver's and the
// sender's, both in the transport's main shared block, mapped at the same
// address in every process).  The writer publishes each piece at once and
// wakes the reader once per whole message; the reader publishes what it
// consumed in batches of more than a quarter ring, or before it waits.
//
// A reader never sees a message before all its bytes are published, and a
// length word is checked before anything is sized by it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "weft/shm/efd_latch.hpp"

struct PGPROC;
struct dsm_segment;
struct BackgroundWorkerHandle;

namespace quillet {

// The host's message-queue results (same values).
enum shm_mqe_result : int {
    SHM_MQE_SUCCESS = 0,
    SHM_MQE_WOULD_BLOCK = 1,
    SHM_MQE_DETACHED = 2,
};

// The host's allocation limit: no message may be larger.
inline constexpr size_t SHM_MQE_MAX_MESSAGE = 0x3fffffff;
// First size of a receiver's reassembly buffer.
inline constexpr size_t SHM_MQE_INITIAL_BUFFER = 8192;

struct shm_mqe_iovec {
    const char *data;
    size_t len;
};

// The queue header, at the start of the queue's memory.
struct shm_mqe {
    uint32_t mq_mutex;  // host spinlock: protects mq_receiver, mq_sender
    PGPROC *mq_receiver;
    PGPROC *mq_sender;
    efd_latch *mq_receiver_latch;            // the receiver waits on it, the sender sets it
    efd_latch *mq_sender_latch;              // the sender waits on it, the receiver sets it
    std::atomic<uint64_t> mq_bytes_read;     // written by the receiver only
    std::atomic<uint64_t> mq_bytes_written;  // written by the sender only
    size_t mq_ring_size;
    std::atomic<bool> mq_detached;  // set under mq_mutex, read after a full barrier
    uint8_t mq_ring_offset;         // from mq_ring to the first 8-aligned data byte
    char mq_ring[1];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "the byte counters are shared between processes");

// Process-local state of one side of a queue.
struct shm_mqe_handle {
    shm_mqe *mqh_queue;
    dsm_segment *mqh_segment;
    BackgroundWorkerHandle *mqh_handle;
    char *mqh_buffer;
    size_t mqh_buflen;
    size_t mqh_consume_pending;
    size_t mqh_partial_bytes;
    size_t mqh_expected_bytes;
    bool mqh_length_word_complete;
    bool mqh_counterparty_attached;
    void *mqh_context;
};

shm_mqe *shm_mqe_create(void *address, size_t size, efd_latch *sender_latch,
                        efd_latch *receiver_latch);
void shm_mqe_set_receiver(shm_mqe *mq, PGPROC *proc);
void shm_mqe_set_sender(shm_mqe *mq, PGPROC *proc);
PGPROC *shm_mqe_get_receiver(shm_mqe *mq);
PGPROC *shm_mqe_get_sender(shm_mqe *mq);

shm_mqe_handle *shm_mqe_attach(shm_mqe *mq, dsm_segment *segment, BackgroundWorkerHandle *handle);
void shm_mqe_detach(shm_mqe_handle *mqh);
void shm_mqe_detach_internal(shm_mqe *mq);
shm_mqe *shm_mqe_get_queue(shm_mqe_handle *mqh);
bool shm_mqe_is_detached(shm_mqe_handle *mqh);
uint64_t shm_mqe_pending_bytes(shm_mqe_handle *mqh);
size_t shm_mqe_partial_bytes(shm_mqe_handle *mqh);
// Detaches the old handle, rewrites the queue empty, registers this process
// again in its old role and returns the new handle.  Bytes in the ring are lost.
shm_mqe_handle *shm_mqe_reset(shm_mqe_handle *mqh);

// After WOULD_BLOCK the caller must resend the same vector.
shm_mqe_result shm_mqe_sendv_impl(shm_mqe_handle *mqh, const shm_mqe_iovec *iov, int iovcnt,
                                  bool nowait);
// On success *datap points into the ring (valid until the next call on the
// handle) or into the handle's buffer.
shm_mqe_result shm_mqe_receive_impl(shm_mqe_handle *mqh, size_t *nbytesp, void **datap,
                                    bool nowait);

// The operation table the stream layer and the router call through.
struct shm_mqe_ops {
    shm_mqe_result (*receive)(shm_mqe_handle *, size_t *, void **, bool);
    shm_mqe_result (*sendv)(shm_mqe_handle *, const shm_mqe_iovec *, int, bool);
};
extern const shm_mqe_ops shm_mqe_operations;

// Steps shared by the send and receive sides (shm_mqe.cpp).
bool shm_mqe_wait_internal(shm_mqe *mq, PGPROC *shm_mqe::*field, BackgroundWorkerHandle *handle);
bool shm_mqe_counterparty_gone(shm_mqe *mq, BackgroundWorkerHandle *handle);
void shm_mqe_inc_bytes_read(shm_mqe *mq, size_t n);
void shm_mqe_set_detached(shm_mqe *mq, const char *where);

inline size_t shm_mqe_align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

}  // namespace quillet
