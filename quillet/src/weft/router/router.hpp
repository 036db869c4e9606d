// The router's per-backend records, shared by its start-up, its descriptor
// hand-over and its queue reading.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "lib/ilist.h"
#include "nodes/bitmapset.h"
#include "utils/hsearch.h"
CRV_PG_END

#include <ev.h>

#include <cstdint>

#include "weft/router/flow_order.hpp"
#include "weft/shm/shm_mqe.hpp"

struct dsm_segment;

namespace quillet {

struct BkChannel {
    shm_mqe_handle *in_queue;   // the router's end of the queue the process writes
    efd_latch *in_latch;        // latch 0: the process set it after writing
    shm_mqe_handle *out_queue;  // the router's end of the queue the process reads
    efd_latch *out_latch;       // latch 1: the process set it after consuming
    int32_t bk;
    dsm_segment *in_segment;  // kept for the router's life and reused on re-attach
    dsm_segment *out_segment;
    HTAB *routes;        // "MP Backend routes refs": keys of the routes it serves
    dlist_head backlog;  // messages for the process waiting for room in its queue
    uint64_t backlog_len;
    uint64_t bytes_sent;       // to links, since it last had no routes
    int32_t read_status;       // 0 read, 1 empty, 2 detached
    ev_io *write_watcher;      // on latch 1: the process made room
    Bitmapset *blocked_links;  // links not read while its backlog is full
    ev_io *read_watcher;       // on latch 0: the process wrote
    int32_t blocked_by;        // link whose full queue stops reading it, -1 = none
    char *held;                // a message read but not forwarded while blocked
    bool isWorker;             // announced itself as an executor worker
    BlockStats block_stats;
    BlockStats notify_stats;
    int64_t last_read_time;  // monotonic nanoseconds
    int64_t last_write_time;
    // Flow control's deferred events (flow_control.cpp).
    int32_t pending_read_events;
    int32_t pending_write_events;
    dlist_node read_queue_node;
    dlist_node write_queue_node;
    bool in_read_queue;
    bool in_write_queue;
    // The job a worker serves, (0, 0, 0, -1) while it is free; its replies
    // are routed by it.
    uint32_t job_ip;
    uint32_t job_port;
    uint32_t job_channel;
    int32_t job_cn_index;
    // The worker still runs that job: its requester's end does not free it,
    // only the worker's own end of the job (its closing reply, or the notice
    // it sends after every job) does.
    bool job_open;
    // A worker: its requester asked its job to wait (no message is read from
    // it meanwhile).  A backend: how many of its streams it asked to wait.
    bool paused;
    int32_t paused_streams;
};

BkChannel *router_channel(int32_t bk);
// When the router worker was registered at server start (host timestamp).
int64_t weft_registration_time();

// Number of records: the valid process numbers of a request are below it.
int32_t router_channel_count();
// Creates the slot's queues on the first attach of a process number, resets
// them afterwards.  The number must already be checked against the table.
void ReattachBackend(int32_t bk);

}  // namespace quillet
