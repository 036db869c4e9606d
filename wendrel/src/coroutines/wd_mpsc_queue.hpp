// Multi-producer single-consumer queue of {value, data} items.  Producers on
// any thread push; one consumer coroutine pops.  Nodes come from per-thread
// blocks of six, so a push rarely allocates.
#pragma once

#include <atomic>
#include <stdint.h>

constexpr int WD_MPSC_OK = 0;
constexpr int WD_MPSC_CANCELLED = 2;
constexpr int WD_MPSC_CLOSED = 3;
constexpr int WD_MPSC_NO_MEMORY = 5;

// A node's next word holds, until it is linked, the node's index in its block
// (low 3 bits) and possibly 8 (the consumer is parked on it).
constexpr uint64_t MPSC_PARKED = 8;
constexpr bool MPSC_NOT_SET(uint64_t x) { return x <= 15; }

struct wd_mpsc_item {
    uint64_t value;
    void *data;
};

struct wd_mpsc_node {
    std::atomic<uint64_t> mpsc_next;
    wd_mpsc_item item;
};
static_assert(sizeof(wd_mpsc_node) == 24, "a node is three words");

struct wd_mpsc_queue {
    std::atomic<uint64_t> mpsc_head{0};      // producer end: last pushed node
    std::atomic<uint64_t> tail{0};           // consumer end: the dummy node
    std::atomic<uint64_t> mpsc_inflight{0};  // 2 per item in flight; bit 0: closed
};

int wd_mpsc_queue_init(wd_mpsc_queue *queue);
wd_mpsc_node *wd_mpsc_node_alloc();
int wd_mpsc_queue_push(wd_mpsc_queue *queue, uint64_t value, void *data);
int wd_mpsc_queue_push_with_node(wd_mpsc_queue *queue, uint64_t value, void *data,
                                 wd_mpsc_node *node);
void wd_mpsc_queue_close(wd_mpsc_queue *queue);
// Takes pushes again after a close; only while no coroutine pops.
void wd_mpsc_queue_reopen(wd_mpsc_queue *queue);
int wd_mpsc_queue_pop(wd_mpsc_queue *queue, wd_mpsc_item *out);
bool wd_mpsc_queue_try_pop(wd_mpsc_queue *queue, wd_mpsc_item *out);
int wd_mpsc_queue_pop_impl(wd_mpsc_queue *queue, wd_mpsc_item *out, bool nonblock);
void wd_mpsc_queue_deinit(wd_mpsc_queue *queue);

bool wd_mpsc_queue_is_closed(const wd_mpsc_queue *queue);
bool wd_mpsc_queue_has_items(const wd_mpsc_queue *queue);
