// The sending side of a shared-memory message queue: the length word, then
// the message's pieces, each published as soon as it is in the ring.
#include <algorithm>
#include <cstring>

#include "weft/shm/shm_mqe.hpp"
#include "weft/shm/weft_platform.hpp"

namespace quillet {

namespace {

void forget_partial(shm_mqe_handle *mqh) {
    mqh->mqh_partial_bytes = 0;
    mqh->mqh_length_word_complete = false;
}

// Copies `nbytes` into the ring, waiting for room unless nowait.  Every
// piece is added to *written at once, so a WOULD_BLOCK keeps exact progress.
shm_mqe_result shm_mqe_send_bytes(shm_mqe_handle *mqh, size_t nbytes, const char *data, bool nowait,
                                  size_t *written) {
    WeftPlatform &p = weft_platform();
    shm_mqe *mq = mqh->mqh_queue;
    size_t ring_size = mq->mq_ring_size;
    size_t sent = 0;

    while (sent < nbytes) {
        uint64_t rb = mq->mq_bytes_read.load(std::memory_order_acquire);
        uint64_t wb = mq->mq_bytes_written.load(std::memory_order_relaxed);
        size_t available =
            std::min<size_t>(ring_size - static_cast<size_t>(wb - rb), nbytes - sent);
        // The read counter is loaded before the detached flag and before any
        // byte of the ring is overwritten.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (mq->mq_detached.load())
            return SHM_MQE_DETACHED;

        if (available == 0 && mqh->mqh_counterparty_attached) {
            // Full: make sure the reader is draining, then wait for room.
            set_efd_latch(mq->mq_receiver_latch);
            if (nowait)
                return SHM_MQE_WOULD_BLOCK;
            wait_efd_latch(mq->mq_sender_latch, p.queue_wait_event(QueueWait::Send));
            p.check_interrupts();
            continue;
        }
        if (available == 0) {
            if (nowait) {
                if (shm_mqe_counterparty_gone(mq, mqh->mqh_handle))
                    return SHM_MQE_DETACHED;
                if (shm_mqe_get_receiver(mq) == nullptr)
                    return SHM_MQE_WOULD_BLOCK;
            } else if (!shm_mqe_wait_internal(mq, &shm_mqe::mq_receiver, mqh->mqh_handle)) {
                mq->mq_detached.store(true);
                return SHM_MQE_DETACHED;
            }
            mqh->mqh_counterparty_attached = true;
            continue;  // the receiver may already have made room
        }

        size_t offset = static_cast<size_t>(wb % ring_size);
        size_t now = std::min(available, ring_size - offset);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        memcpy(&mq->mq_ring[mq->mq_ring_offset + offset], data + sent, now);
        // Release: the bytes are in the ring before the reader can see them.
        mq->mq_bytes_written.store(wb + shm_mqe_align8(now), std::memory_order_release);
        sent += now;
        *written += now;
    }
    return SHM_MQE_SUCCESS;
}

}  // namespace

shm_mqe_result shm_mqe_sendv_impl(shm_mqe_handle *mqh, const shm_mqe_iovec *iov, int iovcnt,
                                  bool nowait) {
    WeftPlatform &p = weft_platform();
    shm_mqe *mq = mqh->mqh_queue;

    size_t total = 0;
    for (int i = 0; i < iovcnt; i++) {
        // Checked per chunk so that the sum itself cannot wrap around.
        if (iov[i].len > SHM_MQE_MAX_MESSAGE - total) {
            p.queue_size_failed(false, total + iov[i].len);
            return SHM_MQE_DETACHED;  // not reached
        }
        total += iov[i].len;
    }

    while (!mqh->mqh_length_word_complete) {
        uint64_t word = total;
        size_t done = mqh->mqh_partial_bytes;
        shm_mqe_result res = shm_mqe_send_bytes(mqh, sizeof(word) - done,
                                                reinterpret_cast<const char *>(&word) + done,
                                                nowait, &mqh->mqh_partial_bytes);
        if (res == SHM_MQE_DETACHED) {
            forget_partial(mqh);
            return res;
        }
        if (res != SHM_MQE_SUCCESS)
            return res;
        if (mqh->mqh_partial_bytes >= sizeof(word)) {
            mqh->mqh_partial_bytes = 0;
            mqh->mqh_length_word_complete = true;
        }
    }

    // Find where the last call stopped, then send on from there.
    int which = 0;
    size_t offset = mqh->mqh_partial_bytes;
    while (which < iovcnt && offset >= iov[which].len) {
        offset -= iov[which].len;
        which++;
    }
    while (mqh->mqh_partial_bytes < total) {
        const char *src;
        size_t n;
        char gathered[8];
        size_t left = iov[which].len - offset;
        if (which == iovcnt - 1) {
            src = iov[which].data + offset;
            n = left;
        } else if (left >= 8) {
            // Pieces before the last must be multiples of 8: each piece is
            // accounted rounded up, and padding may only follow the end.
            src = iov[which].data + offset;
            n = left & ~static_cast<size_t>(7);
        } else {
            // A tail under 8 bytes joins the next chunks' first bytes.
            n = 0;
            int j = which;
            size_t off = offset;
            while (n < sizeof(gathered) && j < iovcnt) {
                size_t take = std::min(sizeof(gathered) - n, iov[j].len - off);
                memcpy(gathered + n, iov[j].data + off, take);
                n += take;
                off += take;
                if (off == iov[j].len) {
                    j++;
                    off = 0;
                }
            }
            src = gathered;
        }

        size_t before = mqh->mqh_partial_bytes;
        shm_mqe_result res = shm_mqe_send_bytes(mqh, n, src, nowait, &mqh->mqh_partial_bytes);
        if (res == SHM_MQE_DETACHED) {
            forget_partial(mqh);
            return res;
        }
        // Step over what went in (all of it, or part before a WOULD_BLOCK).
        offset += mqh->mqh_partial_bytes - before;
        while (which < iovcnt && offset >= iov[which].len) {
            offset -= iov[which].len;
            which++;
        }
        if (res != SHM_MQE_SUCCESS)
            return res;
    }

    forget_partial(mqh);
    if (mq->mq_detached.load())
        return SHM_MQE_DETACHED;
    if (!mqh->mqh_counterparty_attached) {
        // Nobody to wake yet: the receiver finds the message when it comes.
        if (shm_mqe_get_receiver(mq) == nullptr)
            return SHM_MQE_SUCCESS;
        mqh->mqh_counterparty_attached = true;
    }
    set_efd_latch(mq->mq_receiver_latch);
    return SHM_MQE_SUCCESS;
}

}  // namespace quillet
