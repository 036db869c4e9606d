// The interconnect client: the outgoing connection to one remote node's
// interconnect server.  It connects from this node's own address, agrees on
// a protocol version, authenticates, synchronises its link and then carries
// the messages of every client channel opened towards that node,
// reconnecting whenever the connection is lost.  Both of its coroutines run
// on the interconnector thread.
#pragma once

#include <stdint.h>

#include "cluster/wd_cluster_config.hpp"
#include "interconnect/wd_conn_deadline.hpp"
#include "interconnect/wd_link.hpp"

struct wd_io;

enum : uint32_t {
    WD_CLIENT_STATE_CONNECTING = 0,
    WD_CLIENT_STATE_AUTHENTICATING = 1,
    WD_CLIENT_STATE_SYNCHRONISING = 2,
    WD_CLIENT_STATE_RUNNING = 3,
    WD_CLIENT_STATE_STOPPING = 4,
};

struct wd_wendrel_client {
    wd_link link;  // first: the link's owner is the client
    uint64_t worker_index;
    wd_node_config node;  // owned copy of the remote node
    wd_io *socket;
    wd_conn_deadline deadline;
    bool attempted;      // a connection attempt was made already
    double extra_pause;  // added before the next attempt (type 0, failed auth)
    // The last hand-shake's deadline was cut to a lost link's time left:
    // once that time is out, the next attempt starts at once, in full.
    bool cut_short;
};

// Pause before every connection attempt but the first (tests shorten it).
void wd_wendrel_client_set_retry_seconds(double seconds);

wd_wendrel_client *wd_wendrel_client_create(uint64_t worker_index, const wd_node_config *node);
// Stops the coroutines, drops the client channels (their sessions are told)
// and frees the client.  On the interconnector thread.
void wd_wendrel_client_destroy(wd_wendrel_client *client);
