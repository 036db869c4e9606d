// The receiving side of a shared-memory message queue: messages that lie
// whole and contiguous in the ring are handed out in place; others are
// gathered into the handle's buffer, across calls when nowait.
#include <algorithm>
#include <cstring>

#include "weft/shm/shm_mqe.hpp"
#include "weft/shm/weft_platform.hpp"

namespace quillet {

namespace {

// Finds at least `needed` published bytes, or whatever lies up to the ring's
// end, and returns the contiguous stretch; nothing is consumed here.
shm_mqe_result shm_mqe_receive_bytes(shm_mqe_handle *mqh, size_t needed, bool nowait,
                                     size_t *nbytesp, char **datap) {
    WeftPlatform &p = weft_platform();
    shm_mqe *mq = mqh->mqh_queue;
    size_t ring_size = mq->mq_ring_size;

    for (;;) {
        uint64_t rb = mq->mq_bytes_read.load(std::memory_order_relaxed) + mqh->mqh_consume_pending;
        uint64_t wb = mq->mq_bytes_written.load(std::memory_order_acquire);
        size_t used = static_cast<size_t>(wb - rb);
        size_t offset = static_cast<size_t>(rb % ring_size);
        if (used >= needed || offset + used >= ring_size) {
            *nbytesp = std::min(used, ring_size - offset);
            *datap = &mq->mq_ring[mq->mq_ring_offset + offset];
            return SHM_MQE_SUCCESS;
        }

        // A writer that detached may have published its last bytes between
        // the load above and its detach: look again before giving up.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (mq->mq_detached.load()) {
            if (mq->mq_bytes_written.load(std::memory_order_acquire) == wb)
                return SHM_MQE_DETACHED;
            continue;
        }

        // Before waiting, give the writer the room already consumed.
        if (mqh->mqh_consume_pending > 0) {
            shm_mqe_inc_bytes_read(mq, mqh->mqh_consume_pending);
            mqh->mqh_consume_pending = 0;
        }
        if (nowait)
            return SHM_MQE_WOULD_BLOCK;
        wait_efd_latch(mq->mq_receiver_latch, p.queue_wait_event(QueueWait::Receive));
        p.check_interrupts();
    }
}

void check_message_size(size_t size) {
    if (size > SHM_MQE_MAX_MESSAGE)
        weft_platform().queue_size_failed(true, size);
}

}  // namespace

shm_mqe_result shm_mqe_receive_impl(shm_mqe_handle *mqh, size_t *nbytesp, void **datap,
                                    bool nowait) {
    WeftPlatform &p = weft_platform();
    shm_mqe *mq = mqh->mqh_queue;
    size_t ring_size = mq->mq_ring_size;

    if (!mqh->mqh_counterparty_attached) {
        if (nowait) {
            bool gone = shm_mqe_counterparty_gone(mq, mqh->mqh_handle);
            if (shm_mqe_get_sender(mq) == nullptr)
                return gone ? SHM_MQE_DETACHED : SHM_MQE_WOULD_BLOCK;
        } else if (!shm_mqe_wait_internal(mq, &shm_mqe::mq_sender, mqh->mqh_handle) &&
                   shm_mqe_get_sender(mq) == nullptr) {
            shm_mqe_set_detached(mq, "[SHMQE] set mq->mq_detached in \"shm_mqe_receive\"");
            return SHM_MQE_DETACHED;
        }
        mqh->mqh_counterparty_attached = true;
    }

    if (mqh->mqh_consume_pending > ring_size / 4) {
        shm_mqe_inc_bytes_read(mq, mqh->mqh_consume_pending);
        mqh->mqh_consume_pending = 0;
    }

    size_t rb;
    char *raw;
    while (!mqh->mqh_length_word_complete) {
        uint64_t word;
        size_t need = sizeof(word) - mqh->mqh_partial_bytes;
        shm_mqe_result res = shm_mqe_receive_bytes(mqh, need, nowait, &rb, &raw);
        if (res != SHM_MQE_SUCCESS)
            return res;

        if (mqh->mqh_partial_bytes == 0 && rb >= sizeof(word)) {
            memcpy(&word, raw, sizeof(word));
            // Before the size is used for anything: a word near 2^64 would
            // otherwise round to a small stretch and be handed out as a
            // message that runs past the ring.
            check_message_size(word);
            size_t whole = sizeof(word) + shm_mqe_align8(word);
            if (rb >= whole) {
                mqh->mqh_consume_pending += whole;
                *nbytesp = word;
                *datap = raw + sizeof(word);
                return SHM_MQE_SUCCESS;
            }
            mqh->mqh_expected_bytes = word;
            mqh->mqh_length_word_complete = true;
            mqh->mqh_consume_pending += sizeof(word);
            break;
        }

        // The length word arrives in pieces.
        if (mqh->mqh_buffer == nullptr) {
            mqh->mqh_buffer =
                static_cast<char *>(p.alloc(mqh->mqh_context, SHM_MQE_INITIAL_BUFFER));
            mqh->mqh_buflen = SHM_MQE_INITIAL_BUFFER;
        }
        size_t take = std::min(rb, need);
        memcpy(mqh->mqh_buffer + mqh->mqh_partial_bytes, raw, take);
        mqh->mqh_partial_bytes += take;
        mqh->mqh_consume_pending += shm_mqe_align8(take);
        if (mqh->mqh_partial_bytes >= sizeof(word)) {
            memcpy(&word, mqh->mqh_buffer, sizeof(word));
            mqh->mqh_expected_bytes = word;
            mqh->mqh_length_word_complete = true;
            mqh->mqh_partial_bytes = 0;
        }
    }

    size_t expected = mqh->mqh_expected_bytes;
    check_message_size(expected);

    if (mqh->mqh_partial_bytes == 0) {
        shm_mqe_result res = shm_mqe_receive_bytes(mqh, expected, nowait, &rb, &raw);
        if (res != SHM_MQE_SUCCESS)
            return res;
        if (rb >= expected) {
            mqh->mqh_consume_pending += shm_mqe_align8(expected);
            mqh->mqh_length_word_complete = false;
            *nbytesp = expected;
            *datap = raw;
            return SHM_MQE_SUCCESS;
        }
        if (mqh->mqh_buflen < expected) {
            size_t newsize = std::max(mqh->mqh_buflen, SHM_MQE_INITIAL_BUFFER);
            while (newsize < expected)
                newsize *= 2;
            newsize = std::min(newsize, SHM_MQE_MAX_MESSAGE);
            if (mqh->mqh_buffer != nullptr)
                p.release(mqh->mqh_buffer);
            mqh->mqh_buffer = nullptr;
            mqh->mqh_buffer = static_cast<char *>(p.alloc(mqh->mqh_context, newsize));
            mqh->mqh_buflen = newsize;
        }
    } else {
        shm_mqe_result res =
            shm_mqe_receive_bytes(mqh, expected - mqh->mqh_partial_bytes, nowait, &rb, &raw);
        if (res != SHM_MQE_SUCCESS)
            return res;
    }

    for (;;) {
        size_t still = expected - mqh->mqh_partial_bytes;
        size_t take = std::min(rb, still);
        memcpy(mqh->mqh_buffer + mqh->mqh_partial_bytes, raw, take);
        mqh->mqh_partial_bytes += take;
        mqh->mqh_consume_pending += shm_mqe_align8(take);
        if (mqh->mqh_partial_bytes >= expected)
            break;
        shm_mqe_result res =
            shm_mqe_receive_bytes(mqh, expected - mqh->mqh_partial_bytes, nowait, &rb, &raw);
        if (res != SHM_MQE_SUCCESS)
            return res;
    }
    mqh->mqh_length_word_complete = false;
    mqh->mqh_partial_bytes = 0;
    *nbytesp = expected;
    *datap = mqh->mqh_buffer;
    return SHM_MQE_SUCCESS;
}

}  // namespace quillet
