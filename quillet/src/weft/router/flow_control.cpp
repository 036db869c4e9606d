// The router's flow control (see flow_control.hpp).
#include "weft/router/flow_control.hpp"

// Decides when the router reads and writes its process channels and links, and stops a sender
// whose destination holds too much. With flow control on, event handlers put channels and links
// into four queues, and the prepare watcher serves these once per loop iteration: backend reads,
// link writes, link reads, backend writes. With it off, the same entry points start libev watchers
// and feed events directly. A blocked sender records its blocker in blocked_by, while the blocker
// keeps the reverse set; the two must change together. The queues, lengths and scratch arrays are
// plain process globals without locking.
CRV_PG_BEGIN
#include "miscadmin.h"
#include "utils/memutils.h"
CRV_PG_END

#include <algorithm>
#include <ctime>

#include "quillet.hpp"
#include "weft/tracelog.hpp"
#include "weft/router/routes.hpp"
#include "weft/shm/weft_state.hpp"

namespace quillet {

FlowSortTiming flow_sort_timing;

namespace {

// The four queues, named in trace lines in this order.
dlist_head bk_read_queue = DLIST_STATIC_INIT(bk_read_queue);
dlist_head cn_write_queue = DLIST_STATIC_INIT(cn_write_queue);
dlist_head cn_read_queue = DLIST_STATIC_INIT(cn_read_queue);
dlist_head bk_write_queue = DLIST_STATIC_INIT(bk_write_queue);
// Kept by hand beside the lists, so each push, pop and delete has to adjust its length too; the
// prepare callback relies on the sum to decide whether work is left.
int bk_read_len, cn_write_len, cn_read_len, bk_write_len;
// Entries appended while the prepare watcher runs: they need one more turn.
int appended_in_prepare;
bool in_prepare;

ev_prepare prepare_watcher;
ev_idle idle_watcher;

// Sort scratch, one slot per possible entry, kept for the router's life.
BkChannel **bk_scratch;
WeftConnect **cn_scratch;
int32_t cn_scratch_size;

// The record whose queue node this is (the records are plain structs).
#define QUEUE_OWNER(type, member, node) \
    reinterpret_cast<type *>(reinterpret_cast<char *>(node) - offsetof(type, member))

MemoryContext router_context() {
    return DPGMemoryContext != nullptr ? DPGMemoryContext : TopMemoryContext;
}

// Outside the prepare callback nothing is counted, since the next prepare run finds those entries
// in the queue anyway.
void appended() {
    if (in_prepare)
        appended_in_prepare++;
}

// Queuing twice is harmless: the flag keeps the node from being linked a second time, which would
// corrupt the list. It also limits a channel to one slot in the scratch array.
void queue_bk_read(BkChannel *ch) {
    if (ch->in_read_queue)
        return;
    ch->in_read_queue = true;
    dlist_push_tail(&bk_read_queue, &ch->read_queue_node);
    bk_read_len++;
    appended();
}

// The channel must be in the queue: the node is unlinked and the length lowered without a look at
// the flag.
void dequeue_bk_read(BkChannel *ch) {
    ch->in_read_queue = false;
    dlist_delete(&ch->read_queue_node);
    bk_read_len--;
}

void queue_bk_write(BkChannel *ch) {
    if (ch->in_write_queue)
        return;
    ch->in_write_queue = true;
    dlist_push_tail(&bk_write_queue, &ch->write_queue_node);
    bk_write_len++;
    appended();
}

void queue_cn_read(WeftConnect *cn) {
    if (cn->in_read_queue)
        return;
    cn->in_read_queue = true;
    dlist_push_tail(&cn_read_queue, &cn->read_queue_node);
    cn_read_len++;
    appended();
}

void queue_cn_write(WeftConnect *cn) {
    if (cn->in_write_queue)
        return;
    cn->in_write_queue = true;
    dlist_push_tail(&cn_write_queue, &cn->write_queue_node);
    cn_write_len++;
    appended();
}

// Whole microseconds, rounded down: 2500 ns give 2. A start that lies ahead of the clock gives 0
// instead of a huge unsigned number.
uint64_t elapsed_us(int64_t start_ns) {
    int64_t d = flow_now_ns() - start_ns;
    return d > 0 ? static_cast<uint64_t>(d / 1000) : 0;
}

// The backend-read queue in its order, into the scratch array.
int snapshot_bk_read_queue() {
    int n = 0;
    // (dlist_foreach is C-only.)
    for (dlist_node *cur = bk_read_queue.head.next; cur != &bk_read_queue.head; cur = cur->next)
        bk_scratch[n++] = QUEUE_OWNER(BkChannel, read_queue_node, cur);
    return n;
}

FlowOrderKey order_key(const BkChannel *ch) {
    return FlowOrderKey{ch->isWorker, ch->bytes_sent, ch->last_read_time};
}

// Orders the backend-read queue by the configured mode.
void sort_bk_read_queue() {
    int64_t start = weft_track_time ? flow_now_ns() : 0;
    int n = snapshot_bk_read_queue();
    int mode = weft_flow_control;
    // Entries that the mode ranks equal in both directions fall back to the channel number, so the
    // order is the same on every run and no two channels tie.
    std::sort(bk_scratch, bk_scratch + n, [mode](const BkChannel *a, const BkChannel *b) {
        if (flow_order_before(mode, order_key(a), order_key(b)))
            return true;
        if (flow_order_before(mode, order_key(b), order_key(a)))
            return false;
        return a->bk < b->bk;
    });
    // The old links are dropped wholesale and the same n nodes are pushed again, so flags and
    // length stay as they are.
    dlist_init(&bk_read_queue);
    for (int i = 0; i < n; i++)
        dlist_push_tail(&bk_read_queue, &bk_scratch[i]->read_queue_node);
    if (weft_track_time) {
        uint64_t us = elapsed_us(start);
        flow_sort_timing.max_us = std::max(flow_sort_timing.max_us, us);
        flow_sort_timing.total_us += us;
        flow_sort_timing.count++;
    }
}

// Passes over the backend-read queue until it is empty: each pass takes one
// message from every worker that still has one, in the chosen order.
void serve_bk_reads(int events) {
    if (dlist_is_empty(&bk_read_queue))
        return;
    sort_bk_read_queue();
    bool first = true;
    while (!dlist_is_empty(&bk_read_queue)) {
        // The other modes keep the order of the first sort, with later arrivals at the tail; this
        // one sorts again before each pass, as the reads may have changed the keys.
        if (!first && weft_flow_control == FLOW_EVERY_SHORTEST_JOB_FIRST)
            sort_bk_read_queue();
        first = false;
        // Entries appended during the pass wait for the next one.
        int n = snapshot_bk_read_queue();
        for (int i = 0; i < n; i++) {
            BkChannel *ch = bk_scratch[i];
            if (!ch->in_read_queue)
                continue;
            int stored = ch->pending_read_events;
            // Cleared before the call, so that events deferred while the read runs are kept for
            // the next one.
            ch->pending_read_events = 0;
            do_bk_read(ch, events | stored);
            // A channel with read_status 0 that is not blocked stays queued for another pass. Any
            // other leaves, which is what ends the outer loop. A blocked one comes back through
            // unblockAllBkForCn; a status of 1 without a block or pause hands the channel back to
            // its read watcher.
            if (ch->blocked_by >= 0 || ch->read_status != 0) {
                dequeue_bk_read(ch);
                if (ch->blocked_by < 0 && ch->read_status == 1 && !ch->paused)
                    ev_io_start(EV_DEFAULT, ch->read_watcher);
            }
        }
    }
}

// Runs until the queue is empty, so a link queued again during its own write is served in this
// same loop. Its flag is cleared before the call, or that new request would be lost.
void serve_cn_writes(int events) {
    while (!dlist_is_empty(&cn_write_queue)) {
        auto *cn = QUEUE_OWNER(WeftConnect, write_queue_node, dlist_pop_head_node(&cn_write_queue));
        cn_write_len--;
        cn->in_write_queue = false;
        int stored = cn->pending_write_events;
        cn->pending_write_events = 0;
        do_cn_write(cn, events | stored);
    }
}

void serve_cn_reads(int events) {
    if (dlist_is_empty(&cn_read_queue))
        return;
    int32_t links = weft_link_count();
    // A link is queued at most once, so one slot per link is enough. The array grows with the
    // number of links and never shrinks; repalloc keeps it in the memory context it was first
    // allocated in.
    if (cn_scratch_size < links) {
        MemoryContext cxt = router_context();
        cn_scratch = static_cast<WeftConnect **>(
            cn_scratch == nullptr ? MemoryContextAlloc(cxt, sizeof(WeftConnect *) * links)
                                  : repalloc(cn_scratch, sizeof(WeftConnect *) * links));
        cn_scratch_size = links;
    }
    int n = 0;
    // The queue is emptied before the first read, so links queued by the reads below wait for the
    // next iteration instead of prolonging this one.
    while (!dlist_is_empty(&cn_read_queue)) {
        auto *cn = QUEUE_OWNER(WeftConnect, read_queue_node, dlist_pop_head_node(&cn_read_queue));
        cn_read_len--;
        cn->in_read_queue = false;
        cn_scratch[n++] = cn;
    }
    // The link read longest ago first.
    std::sort(cn_scratch, cn_scratch + n, [](const WeftConnect *a, const WeftConnect *b) {
        return a->last_read_time != b->last_read_time ? a->last_read_time < b->last_read_time
                                                      : a->index < b->index;
    });
    for (int i = 0; i < n; i++) {
        WeftConnect *cn = cn_scratch[i];
        int stored = cn->pending_read_events;
        cn->pending_read_events = 0;
        do_cn_read(cn, events | stored);
    }
    // Watchers restart after the whole batch, so connectReadable judges the state that all the
    // reads left, including a block set on a link after its own turn.
    for (int i = 0; i < n; i++)
        if (connectReadable(cn_scratch[i]))
            ev_io_start(EV_DEFAULT, &cn_scratch[i]->read_watcher);
}

void serve_bk_writes(int events) {
    while (!dlist_is_empty(&bk_write_queue)) {
        auto *ch = QUEUE_OWNER(BkChannel, write_queue_node, dlist_pop_head_node(&bk_write_queue));
        bk_write_len--;
        ch->in_write_queue = false;
        int stored = ch->pending_write_events;
        ch->pending_write_events = 0;
        do_bk_write(ch, events | stored);
    }
}

void ev_prepare_cb(struct ev_loop *loop, ev_prepare *w, int events) {
    WEFT_TRACE(TRACE_EVENTS, "[%s%s%s] ev_prepare fired(%d), events queue: (%d/%d/%d/%d)",
               static_cast<int>(ev_iteration(loop)), bk_read_len, cn_write_len, cn_read_len,
               bk_write_len);
    weft_state()->router_activity = RA_IO_EVENTS;
    // From here to the reset below, newly queued entries count as work for another turn.
    in_prepare = true;
    appended_in_prepare = 0;
    // Reads come before the writes of the opposite side, so what a backend read queues for a link,
    // or a link read queues for a backend, can go out in this same turn.
    serve_bk_reads(events);
    serve_cn_writes(events);
    serve_cn_reads(events);
    serve_bk_writes(events);
    in_prepare = false;
    WEFT_TRACE(TRACE_EVENTS, "[%s%s%s] ev_prepare @end(%d), events queue: (%d/%d/%d/%d)",
               static_cast<int>(ev_iteration(loop)), bk_read_len, cn_write_len, cn_read_len,
               bk_write_len);
    // What was queued meanwhile is served by the next iteration, which must
    // then not sleep in its poll.
    if (appended_in_prepare > 0 || bk_read_len + cn_write_len + cn_read_len + bk_write_len > 0)
        ev_idle_start(loop, static_cast<ev_idle *>(w->data));
    weft_state()->router_activity = RA_IDLE;
}

// Its job is done by being active, which keeps libev from sleeping in the poll. It stops itself at
// once, or the loop would spin without work.
void ev_idle_cb(struct ev_loop *loop, ev_idle *w, int) {
    WEFT_TRACE(TRACE_EVENTS, "[%s%s%s] ev_idle fired(%d), events queue: (%d/%d/%d/%d)",
               static_cast<int>(ev_iteration(loop)), bk_read_len, cn_write_len, cn_read_len,
               bk_write_len);
    ev_idle_stop(loop, w);
    weft_state()->router_activity = RA_IDLE;
}

}  // namespace

// The two limits lie apart so that a sender does not flip between states at one boundary: with
// 8192-byte messages they are 32768 and 16384 bytes.
int64_t flow_block_limit() { return 4 * static_cast<int64_t>(weft_max_message); }
int64_t flow_unblock_limit() { return 2 * static_cast<int64_t>(weft_max_message); }
bool flow_control_on() { return weft_flow_control != FLOW_NONE; }

// The monotonic clock does not jump when the system time is set, so differences between two
// readings can serve as durations.
int64_t flow_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Must run before a channel is served, because the sort scratch is allocated here, with one slot
// per router channel. The idle watcher is only initialised; the prepare callback finds it through
// the data pointer and starts it when needed.
void flow_control_init(struct ev_loop *loop) {
    bk_scratch = static_cast<BkChannel **>(
        MemoryContextAllocZero(TopMemoryContext, sizeof(BkChannel *) * router_channel_count()));
    ev_idle_init(&idle_watcher, ev_idle_cb);
    ev_prepare_init(&prepare_watcher, ev_prepare_cb);
    prepare_watcher.data = &idle_watcher;
    if (flow_control_on())
        ev_prepare_start(loop, &prepare_watcher);
}

bool linkOverLimit(const WeftConnect *cn, uint32_t len) {
    // Bytes of the current message already sent do not count. With a limit of 32768, out_len 30000
    // and partial_written 2000, a message of 4768 bytes still fits and one of 4769 does not.
    if (cn->out_len + static_cast<int64_t>(len) - cn->partial_written > flow_block_limit())
        return true;
    // A congested link takes nothing new from anyone until it drains.
    return flow_control_on() && !bms_is_empty(cn->blocks_bk);
}

void blockBkByCn(BkChannel *ch, WeftConnect *cn) {
    // A channel waits for one link at a time: blocked_by holds a single index, and overwriting it
    // would leave the channel in the first link's set with no match.
    if (ch->blocked_by >= 0) {
        WEFT_TRACE(TRACE_ROUTING,
                   "[%s%s%s] WARNING: already blocked [bk->cn]: bk: #%d -> cn: %u.%u.%u.%u:%u, "
                   "out_len: %zu",
                   ch->bk, IP_OCTETS(cn->reg_ipn), cn->reg_port, static_cast<size_t>(cn->out_len));
        return;
    }
    ch->blocked_by = cn->index;
    // The set outlives this call, and bms_add_member allocates in the current context, so a
    // long-lived one is switched in.
    MemoryContext old = MemoryContextSwitchTo(router_context());
    cn->blocks_bk = bms_add_member(cn->blocks_bk, ch->bk);
    MemoryContextSwitchTo(old);
    WEFT_TRACE(TRACE_ROUTING,
               "[%s%s%s] blocking [bk->cn]: bk: #%d -> cn: %u.%u.%u.%u:%u, out_len: %zu", ch->bk,
               IP_OCTETS(cn->reg_ipn), cn->reg_port, static_cast<size_t>(cn->out_len));
    ev_io_stop(EV_DEFAULT, ch->read_watcher);
    ch->block_stats.start_ns = flow_now_ns();
}

void unblockAllBkForCn(WeftConnect *cn) {
    if (bms_is_empty(cn->blocks_bk))
        return;
    int member = -1;
    while ((member = bms_next_member(cn->blocks_bk, member)) >= 0) {
        BkChannel *ch = router_channel(member);
        // A member that no longer names this link as its blocker is left alone, so a block by
        // another link is not lifted by mistake.
        if (ch->blocked_by != cn->index)
            continue;
        ch->blocked_by = -1;
        block_stats_add(&ch->block_stats, elapsed_us(ch->block_stats.start_ns));
        if (flow_control_on()) {
            // Its read watcher stays stopped: the prepare watcher reads it,
            // held message first, and starts the watcher once it is drained.
            queue_bk_read(ch);
        } else {
            ev_io_start(EV_DEFAULT, ch->read_watcher);
            // The fed event makes the callback run even if no new readiness arrives, so that a
            // message held since the block is not left waiting.
            ev_feed_event(EV_DEFAULT, ch->read_watcher, EV_CUSTOM);
        }
    }
    // Until the set is gone, linkOverLimit reports the link as congested whenever flow control is
    // on.
    bms_free(cn->blocks_bk);
    cn->blocks_bk = nullptr;
    WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] unblocks all backends for cn: %u.%u.%u.%u:%u, out_len: %zu",
               IP_OCTETS(cn->reg_ipn), cn->reg_port, static_cast<size_t>(cn->out_len));
}

// Drops both sides of the block without resuming reads or adding to the block statistics. The link
// may already be gone, in which case only the channel's side is cleared.
void forgetBlockingLink(BkChannel *ch) {
    if (ch->blocked_by < 0)
        return;
    WeftConnect *cn = getConnectByIndex(ch->blocked_by);
    if (cn != nullptr)
        cn->blocks_bk = bms_del_member(cn->blocks_bk, ch->bk);
    ch->blocked_by = -1;
}

uint64_t backlogUnwritten(const BkChannel *ch) {
    if (dlist_is_empty(&ch->backlog) || ch->out_queue == nullptr)
        return ch->backlog_len;
    uint64_t partial = shm_mqe_partial_bytes(ch->out_queue);
    // The part already in the shared queue is not backlog any more: 10000 bytes with 3000 written
    // leave 7000. The comparison prevents an unsigned wrap when the partial count reaches the
    // backlog length.
    return partial < ch->backlog_len ? ch->backlog_len - partial : 0;
}

bool backlogOverLimit(const BkChannel *ch, uint32_t len) {
    // A process whose queue is gone takes nothing: the message is dropped
    // by the delivery, not held.
    if (ch->out_queue == nullptr)
        return false;
    // Reaching the limit exactly is still allowed; one byte more is over.
    return backlogUnwritten(ch) + len > static_cast<uint64_t>(flow_block_limit());
}

void blockCnByBk(BkChannel *ch, WeftConnect *cn) {
    // Sent for the first blocked link only, and before the check below, so it goes out even when
    // this link turns out to be blocked already.
    if (bms_is_empty(ch->blocked_links)) {
        // A process that does not drain its queue may be idle.
        WEFT_TRACE(TRACE_ROUTING,
                   "[%s%s%s] notifying client bk#%d while locking queues cause it may be "
                   "unsubscribed and idle",
                   ch->bk);
        notifyBackend(ch);
    }
    if (cn->blocked_by >= 0) {
        WEFT_TRACE(TRACE_ROUTING,
                   "[%s%s%s] warning: already blocked [bk<-cn]: bk: #%d <- cn: %u.%u.%u.%u:%u, "
                   "out_len: %zu",
                   ch->bk, IP_OCTETS(cn->reg_ipn), cn->reg_port,
                   static_cast<size_t>(ch->backlog_len));
        return;
    }
    // A link's read side serves many processes, so one process that does not drain holds up
    // everything arriving over this link until unblockAllCnsForBk runs.
    cn->blocked_by = ch->bk;
    MemoryContext old = MemoryContextSwitchTo(router_context());
    ch->blocked_links = bms_add_member(ch->blocked_links, cn->index);
    MemoryContextSwitchTo(old);
    WEFT_TRACE(TRACE_ROUTING,
               "[%s%s%s] blocking [bk<-cn]: bk: #%d <- cn: %u.%u.%u.%u:%u, out_len: %zu", ch->bk,
               IP_OCTETS(cn->reg_ipn), cn->reg_port, static_cast<size_t>(ch->backlog_len));
    ev_io_stop(EV_DEFAULT, &cn->read_watcher);
    cn->block_stats.start_ns = flow_now_ns();
}

void unblockAllCnsForBk(BkChannel *ch) {
    if (bms_is_empty(ch->blocked_links))
        return;
    int member = -1;
    while ((member = bms_next_member(ch->blocked_links, member)) >= 0) {
        WeftConnect *cn = getConnectByIndex(member);
        // The link may have been closed, or be blocked by another process, since it was added to
        // the set.
        if (cn == nullptr || cn->blocked_by != ch->bk)
            continue;
        cn->blocked_by = -1;
        block_stats_add(&cn->block_stats, elapsed_us(cn->block_stats.start_ns));
        // With flow control on, serve_cn_reads reads the link and then restarts its watcher if it
        // is readable; otherwise that is done here, and only for a readable link.
        if (flow_control_on()) {
            queue_cn_read(cn);
        } else if (connectReadable(cn)) {
            ev_io_start(EV_DEFAULT, &cn->read_watcher);
            ev_feed_event(EV_DEFAULT, &cn->read_watcher, EV_CUSTOM);
        }
    }
    bms_free(ch->blocked_links);
    ch->blocked_links = nullptr;
    WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] unblocks all peers for bk: %d, out_len: %zu", ch->bk,
               static_cast<size_t>(ch->backlog_len));
}

void deferBkRead(BkChannel *ch, int events) {
    // Events are merged, not counted: several deferrals before the channel's turn become one read
    // with the combined bits.
    ch->pending_read_events |= events;
    // A level-triggered watcher would otherwise fire on every iteration while the channel waits
    // its turn; serve_bk_reads starts it again.
    ev_io_stop(EV_DEFAULT, ch->read_watcher);
    queue_bk_read(ch);
}

void deferBkWrite(BkChannel *ch, int events) {
    ch->pending_write_events |= events;
    queue_bk_write(ch);
}

void deferCnRead(WeftConnect *cn, int events) {
    cn->pending_read_events |= events;
    queue_cn_read(cn);
}

void deferCnWrite(WeftConnect *cn, int events) {
    cn->pending_write_events |= events;
    queue_cn_write(cn);
}

void raiseBkWriteEvent(BkChannel *ch) {
    if (flow_control_on()) {
        queue_bk_write(ch);
        return;
    }
    // The watcher stays active after the fed event, so a write that cannot finish at once can go
    // on when the descriptor becomes ready.
    ev_io_start(EV_DEFAULT, ch->write_watcher);
    ev_feed_event(EV_DEFAULT, ch->write_watcher, EV_CUSTOM);
}

void raiseBkReadEvent(BkChannel *ch) {
    if (flow_control_on()) {
        queue_bk_read(ch);
        return;
    }
    ev_feed_event(EV_DEFAULT, ch->read_watcher, EV_CUSTOM);
}

void raiseCnWriteEvent(WeftConnect *cn) {
    // A write watcher on an idle link would fire on every iteration, as a socket with free buffer
    // space is always writable.
    if (dlist_is_empty(&cn->outgoing))
        return;
    ev_io_start(EV_DEFAULT, &cn->write_watcher);
    if (flow_control_on())
        queue_cn_write(cn);
    else
        ev_feed_event(EV_DEFAULT, &cn->write_watcher, EV_WRITE);
}

}  // namespace quillet
