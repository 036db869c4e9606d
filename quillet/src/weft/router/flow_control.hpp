// The router's flow control: bounding what it buffers between fast producers
// and slow consumers by blocking the producer (it stops reading from it) and
// unblocking it once the consumer has drained, in both directions (a process
// writing to a link, a link delivering to a process); and, unless
// quillet.weft_flow_control is none, the four queues of deferred events that
// the prepare watcher serves once per loop iteration in the chosen order.
// Router process only.
#pragma once

#include <ev.h>

#include <cstdint>

#include "weft/router/router.hpp"
#include "weft/link/links.hpp"

namespace quillet {
struct RouteEntry;
}

namespace quillet {

// A producer is blocked above 4 x weft_max_message buffered bytes and
// unblocked at or below 2 x.
int64_t flow_block_limit();
int64_t flow_unblock_limit();
bool flow_control_on();
int64_t flow_now_ns();

// Starts the prepare watcher (only when flow control is on) and sets up the
// idle watcher.
void flow_control_init(struct ev_loop *loop);

// Process -> link.  True when a message of len bytes from a process must not
// be queued on the link: the caller holds it and calls blockBkByCn.
bool linkOverLimit(const WeftConnect *cn, uint32_t len);
void blockBkByCn(BkChannel *ch, WeftConnect *cn);
void unblockAllBkForCn(WeftConnect *cn);
// A detaching channel leaves the set of processes its link blocks.
void forgetBlockingLink(BkChannel *ch);

// Link -> process.  True when a message of len bytes for the process must
// wait: the caller calls blockCnByBk and leaves the message unread.
bool backlogOverLimit(const BkChannel *ch, uint32_t len);
void blockCnByBk(BkChannel *ch, WeftConnect *cn);
void unblockAllCnsForBk(BkChannel *ch);
// The backlog less what of its first message is already in the queue.
uint64_t backlogUnwritten(const BkChannel *ch);

// One reader that does not drain its queue must not stop the link for the
// others: its stream's producer on the other node is asked to wait
// (its worker is not read) and to go on once the reader has drained.  What
// was on its way meanwhile is kept for the reader, up to a hard bound
// beyond which the link waits after all (a peer that does not pause).
bool pauseStreamInstead(BkChannel *ch, RouteEntry *route, WeftConnect *cn, uint32_t len);
void resumePausedStreams(BkChannel *ch);
// A pause or resume control message from a link; false: not one.
bool takeFlowMessage(const void *msg, const MpHeader &h, WeftConnect *cn);
// The worker's job ended or was cancelled: it is read again.
void unpauseWorker(BkChannel *ch);

// Events of the watchers: with flow control they are stored and served by
// the prepare watcher, without it they are handled at once.
void deferBkRead(BkChannel *ch, int events);
void deferBkWrite(BkChannel *ch, int events);
void deferCnRead(WeftConnect *cn, int events);
void deferCnWrite(WeftConnect *cn, int events);
// Asks for the backlog of a process to be written: a custom event fed to its
// write watcher, or with flow control a place in the backend-write queue.
void raiseBkWriteEvent(BkChannel *ch);
// The same for the read side (a half-detached channel finds the detach).
void raiseBkReadEvent(BkChannel *ch);
void raiseCnWriteEvent(WeftConnect *cn);

// Sort timing for the statistics answer (quillet.weft_track_time).
struct FlowSortTiming {
    uint64_t max_us;
    uint64_t total_us;
    uint64_t count;
};
extern FlowSortTiming flow_sort_timing;

}  // namespace quillet
