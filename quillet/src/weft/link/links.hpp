// The router's links to the routers of other nodes: the TCP listener, the
// link records, cutting messages out of the received bytes, writing queued
// messages, the hello and tearing a link down.  Router process only; all of
// it runs on the router's event loop.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "lib/ilist.h"
#include "nodes/bitmapset.h"
#include "utils/hsearch.h"
CRV_PG_END

#include <ev.h>
#include <netinet/in.h>

#include <cstdint>

#include "weft/router/flow_order.hpp"
#include "weft/message/msgformat.hpp"

namespace quillet {

enum ConnectState : int32_t {
    C_CONNECTED = 1,
    C_IN_PROGRESS = 2,
    C_FREE = 4,
};

// A message copy waiting in a link's queue.
struct QueuedMessage {
    dlist_node node;
    uint32_t len;
    uint32_t router_answer;  // on a link: the router's own answer to the peer's request
    char data[FLEXIBLE_ARRAY_MEMBER];
};

// The record a list node is the first member of (dlist_container is C-only).
template <typename T>
T *node_owner(dlist_node *node) {
    static_assert(offsetof(T, node) == 0);
    return reinterpret_cast<T *>(node);
}

struct WeftConnect {
    int fd;
    sockaddr_in address;
    ev_io read_watcher;
    ev_io write_watcher;
    ev_io connect_watcher;
    ev_timer hello_timer;
    // A hello from an address and port the router's list of catalog nodes
    // does not hold yet waits here while the list is read again.
    ev_timer peers_poll_timer;
    char waiting_hello[80];
    bool hello_waits_for_peers;
    // A fresh hello is answered only once the list of hellos taken holds it
    // on disk: it waits here for the write at the end of the loop's turn.
    bool hello_waits_durable;
    dlist_node durable_wait_node;
    bool hello_proved;  // its proof and freshness were checked once
    dlist_head outgoing;
    int64_t out_len;
    int32_t out_count;
    int64_t last_read_time;
    int64_t last_write_time;
    int64_t partial_written;
    char *read_buffer;
    int64_t partial_read;
    int64_t answers_len;           // bytes of queued answers the router made for the peer
    bool read_stopped_by_backlog;  // reading paused until the peer drains its answers
    int32_t blocked_by;            // process whose full backlog stops reading, -1 = none
    Bitmapset *blocks_bk;          // processes not read while this queue is full
    BlockStats block_stats;
    // Flow control's deferred events (flow_control.cpp).
    int32_t pending_read_events;
    int32_t pending_write_events;
    dlist_node read_queue_node;
    dlist_node write_queue_node;
    bool in_read_queue;
    bool in_write_queue;
    HTAB *route_refs;
    uint32_t reg_ipn;
    uint16_t reg_port;
    uint64_t hello_nonce;     // the nonce of this end's last hello on the link
    uint64_t answered_nonce;  // the peer's request nonce a reply answers, 0 for a request
    bool isOutgoing;
    ConnectState connectState;
    int32_t index;
};

void serverInit();
WeftConnect *connectTo(uint32_t ipn, uint16_t port);
void onDisconnect(WeftConnect *cn, ErrorData *error);
void SendHello(WeftConnect *cn);
// When this router began to listen (wall clock, microseconds since 1970):
// no hello made before it can be one it took already.
int64_t weft_router_started_us();
int64_t weft_wallclock_us();
WeftConnect *getConnectByIndex(int32_t index);
// Appends a private copy of msg to the link's queue; the write watcher starts
// when the link is connected.  router_answer: the router's own answer to a
// request read from this link (the link is not read further while too many
// of those wait).
void queueOnConnect(WeftConnect *cn, const void *msg, uint32_t len, bool router_answer = false);

// The read and write work of a link; also called by flow control with
// events that do not include readable/writable, to process what is held.
void do_cn_read(WeftConnect *cn, int events);
void do_cn_write(WeftConnect *cn, int events);
// Whether reading the link may start again: nothing stops it.
bool connectReadable(const WeftConnect *cn);
// Link records by position, free ones included.
int32_t weft_link_count();

// Hooks into the routing layer.  False: the message was not taken (the link
// is paused) and stays first in the buffer.
bool netDispatchMessage(const void *msg, const MpHeader &header, WeftConnect *cn);
// A hello that waited for the list of catalog nodes: taken again once its
// node is in the list (links_receive.cpp).
void retryWaitingHello(WeftConnect *cn);
// A fresh hello waits for the list of hellos taken to reach the disk; the
// list is written once at the end of the loop's turn and every hello that
// waited is then taken again (or failed, if the write failed).  A closing
// link's hello no longer waits.
void waitDurableHello(WeftConnect *cn);
void forgetDurableHello(WeftConnect *cn);
// The list of hellos taken, written and synced (links_receive.cpp); a hello
// whose write failed is dropped from it, so it is not a replay later.
struct MpHello;
void rememberTakenHellos();
void forgetTakenHello(const MpHello &hello);
// The error a hello that still waits for its node ends with at the deadline.
[[noreturn]] void failWaitingHello(WeftConnect *cn);
void unlinkConnect(WeftConnect *cn, ErrorData *error);
// A closing link leaves the set of links its blocking process holds.
void unblockConnectFromBackend(WeftConnect *cn);

}  // namespace quillet
