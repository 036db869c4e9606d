// MPSC queue: a linked list with a dummy node at the consumer end.  A push
// swaps the head first and links the previous head afterwards, so the
// consumer may briefly see a head that is not linked yet; it then waits on
// that node's next word.
#include "coroutines/wd_mpsc_queue.hpp"

#include <sched.h>
#include <stddef.h>

#include "utils/wd_current.hpp"
#include "coroutines/wd_futex.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "memory/wd_allocator.hpp"
#include "utils/wd_assert.hpp"

namespace {

constexpr unsigned k_nodes_per_block = 6;

struct wd_mpsc_block {
    wd_mpsc_node nodes[k_nodes_per_block];
    uint32_t next_index;
    std::atomic<uint32_t> released;
};

void internal__block_release(wd_mpsc_block *block, uint32_t count) {
    if (block->released.fetch_add(count, std::memory_order_acq_rel) + count == k_nodes_per_block)
        wd_free(block);
}

// A thread that ends with a partly used block gives back the nodes it never
// handed out, so the block is freed once the others come back.
struct internal__thread_block {
    wd_mpsc_block *block = nullptr;
    ~internal__thread_block() {
        if (block)
            internal__block_release(block, k_nodes_per_block - block->next_index);
    }
};

thread_local internal__thread_block t_block;

void internal__node_release(wd_mpsc_node *node) {
    uint64_t tag = node->mpsc_next.load(std::memory_order_relaxed) & 7;
    auto *block = reinterpret_cast<wd_mpsc_block *>(reinterpret_cast<char *>(node) -
                                                    sizeof(wd_mpsc_node) * tag);
    internal__block_release(block, 1);
}

// Out of line: a coroutine may have moved threads since its last access.
__attribute__((noinline)) internal__thread_block *internal__own_block() { return &t_block; }

wd_mpsc_node *internal__node(uint64_t word) {
    return reinterpret_cast<wd_mpsc_node *>(word & ~(uint64_t)7);
}

}  // namespace

wd_mpsc_node *wd_mpsc_node_alloc() {
    internal__thread_block *mine = internal__own_block();
    wd_mpsc_block *block = mine->block;
    if (!block) {
        block = static_cast<wd_mpsc_block *>(wd_calloc(sizeof(wd_mpsc_block)));
        if (!block)
            return NULL;
        mine->block = block;
    }
    uint32_t index = block->next_index++;
    wd_mpsc_node *node = &block->nodes[index];
    node->mpsc_next.store(index, std::memory_order_relaxed);
    // After its sixth node the block belongs to whoever releases it last.
    if (index == k_nodes_per_block - 1)
        mine->block = nullptr;
    return node;
}

int wd_mpsc_queue_init(wd_mpsc_queue *queue) {
    wd_mpsc_node *node = wd_mpsc_node_alloc();
    if (!node)
        return WD_MPSC_NO_MEMORY;
    queue->mpsc_head.store((uint64_t)node, std::memory_order_relaxed);
    queue->tail.store((uint64_t)node, std::memory_order_relaxed);
    queue->mpsc_inflight.store(0, std::memory_order_release);
    return WD_MPSC_OK;
}

int wd_mpsc_queue_push(wd_mpsc_queue *queue, uint64_t value, void *data) {
    wd_mpsc_node *node = wd_mpsc_node_alloc();
    if (!node)
        return WD_MPSC_NO_MEMORY;
    return wd_mpsc_queue_push_with_node(queue, value, data, node);
}

int wd_mpsc_queue_push_with_node(wd_mpsc_queue *queue, uint64_t value, void *data,
                                 wd_mpsc_node *node) {
    node->item.value = value;
    node->item.data = data;
    if (queue->mpsc_inflight.fetch_add(2, std::memory_order_acq_rel) & 1) {
        queue->mpsc_inflight.fetch_sub(2, std::memory_order_acq_rel);
        internal__node_release(node);
        return WD_MPSC_CLOSED;
    }
    auto *prev =
        internal__node(queue->mpsc_head.exchange((uint64_t)node, std::memory_order_acq_rel));
    uint64_t prev_tag = prev->mpsc_next.load(std::memory_order_relaxed) & 7;
    uint64_t old = prev->mpsc_next.exchange((uint64_t)node | prev_tag, std::memory_order_acq_rel);
    wd_assert(MPSC_NOT_SET(old));
    if (old & MPSC_PARKED)
        wd_futex_wake(&prev->mpsc_next, ~(uint64_t)0, 1, 0);
    return WD_MPSC_OK;
}

void wd_mpsc_queue_close(wd_mpsc_queue *queue) {
    queue->mpsc_inflight.fetch_or(1, std::memory_order_acq_rel);
}

void wd_mpsc_queue_reopen(wd_mpsc_queue *queue) {
    queue->mpsc_inflight.fetch_and(~(uint64_t)1, std::memory_order_acq_rel);
}

bool wd_mpsc_queue_is_closed(const wd_mpsc_queue *queue) {
    return queue->mpsc_inflight.load(std::memory_order_acquire) & 1;
}

bool wd_mpsc_queue_has_items(const wd_mpsc_queue *queue) {
    return queue->mpsc_inflight.load(std::memory_order_acquire) >= 2;
}

int wd_mpsc_queue_pop_impl(wd_mpsc_queue *queue, wd_mpsc_item *out, bool nonblock) {
    wd_mpsc_node *tail = internal__node(queue->tail.load(std::memory_order_relaxed));
    uint64_t next;
    if (!nonblock) {
        wd_assert((queue->mpsc_inflight.load(std::memory_order_acquire) & 1) == 0);
        if (wd_coroutine_is_canceled())
            return WD_MPSC_CANCELLED;
    } else {
        next = tail->mpsc_next.load(std::memory_order_acquire);
        if (MPSC_NOT_SET(next)) {
            while ((uint64_t)tail == queue->mpsc_head.load(std::memory_order_acquire)) {
                if (queue->mpsc_inflight.load(std::memory_order_acquire) < 2)
                    return WD_MPSC_CANCELLED;  // empty
                // A push has reserved its slot but not swapped the head yet.
                wd_scheduler_yield_briefly();
            }
        }
    }

    next = tail->mpsc_next.load(std::memory_order_acquire);
    // A wake can come without the push it waits for (a late wake meant for an
    // earlier use of the node's memory, a spurious one): it waits again.
    while (MPSC_NOT_SET(next)) {
        uint64_t parked = next | MPSC_PARKED;
        if (tail->mpsc_next.compare_exchange_strong(next, parked, std::memory_order_acq_rel)) {
            int rc = wd_futex_wait(&tail->mpsc_next, ~(uint64_t)0, parked,
                                   nonblock ? 0 : WDSW_CANCELLABLE, 0);
            if (rc > WDFR_DOESNT_MATCH) {
                wd_assert(rc == WDFR_CANCELLED && !nonblock);
                return WD_MPSC_CANCELLED;
            }
            next = tail->mpsc_next.load(std::memory_order_acquire);
        }
        // A failed swap read the value now there: looked at again.
    }
    wd_mpsc_node *node = internal__node(next);
    *out = node->item;
    queue->tail.store((uint64_t)node, std::memory_order_release);
    internal__node_release(tail);
    queue->mpsc_inflight.fetch_sub(2, std::memory_order_acq_rel);
    return WD_MPSC_OK;
}

int wd_mpsc_queue_pop(wd_mpsc_queue *queue, wd_mpsc_item *out) {
    return wd_mpsc_queue_pop_impl(queue, out, false);
}

bool wd_mpsc_queue_try_pop(wd_mpsc_queue *queue, wd_mpsc_item *out) {
    return wd_mpsc_queue_pop_impl(queue, out, true) == WD_MPSC_OK;
}

void wd_mpsc_queue_deinit(wd_mpsc_queue *queue) {
    uint64_t head = queue->mpsc_head.load(std::memory_order_acquire);
    uint64_t tail = queue->tail.load(std::memory_order_acquire);
    wd_assert(head == tail);
    wd_assert(queue->mpsc_inflight.load(std::memory_order_acquire) == 1);
    wd_mpsc_node *node = internal__node(tail);
    wd_assert(MPSC_NOT_SET(node->mpsc_next.load(std::memory_order_acquire)));
    internal__node_release(node);
    queue->mpsc_head.store(0);
    queue->tail.store(0);
}
