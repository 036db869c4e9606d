// The node controller as the worker loop sees it.  Elections, heartbeat
// processing, leader offering and cluster changes come with the node
// controller proper; until then this holds the node's own record, sends its
// heartbeat every keel.heartbeat_send_period and refuses cluster changes.
#pragma once

#include "host/pg.hpp"

#include "kcp_codec.hpp"

namespace keel {

struct KcpTransport;

inline constexpr int32 kNodeStateStartup = 6;

struct NodeController {
    KcpTransport *kt;
    int32 hb_number;
    int64 next_hb_ms;    // wall-clock ms of the next heartbeat
    int64 deadline_sec;  // (-1, -1): no deadline timer
    int64 deadline_nsec;
    int32 requested_node_error;  // -1: none waiting
};

NodeController *nc_create();
void nc_set_transport(NodeController *nc, KcpTransport *kt);
void nc_handle_message(NodeController *nc, int32 node_id, uint32 type, void *body);
void nc_handle_wal_message(NodeController *nc, KcpHeartbeat *hb);
void nc_process(NodeController *nc);
long nc_wait_time_ms(const NodeController *nc);

// Node errors (kinds of KsNodeError).
enum KeelNodeErrorKind {
    NO_ERROR = 0,
    TIMELINE_ERROR = 1,
    WALRCV_TIMELINE_ERROR = 2,
    KEEL_CHECKS_ERROR = 3,
    WAL_IS_MISSING = 4,
};
const char *nc_node_error_name(int32 kind);

// Asks for entry into NODE_ERROR (or exit from it for NO_ERROR); true when
// the request is new, false when one was already waiting.
bool nc_request_node_error(NodeController *nc, int32 kind);

// Cluster changes asked for through the request slots.
bool nc_add_node(NodeController *nc, int32 id, const char *host, int32 keel_port, int32 pg_port,
                 int32 mode);
bool nc_remove_node(NodeController *nc, int32 id);
bool nc_offer_leader(NodeController *nc, int32 id);
bool nc_set_value(NodeController *nc, int kind, int32 arg1, int32 arg2);

}  // namespace keel
