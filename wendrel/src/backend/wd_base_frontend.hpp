// What a backend needs of the frontend it serves: the client side of a
// relayed session.  The frontend classes implement these slots.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "class/wd_i_object.hpp"

struct wd_base_backend;
struct wd_io_peer_address;
struct wd_pg_traffic_parser;

// Who the client is: pointers to the frontend's own fields.
struct wd_frontend_connection_info {
    const char *user;
    const char *database;
    const wd_io_peer_address *address;
};

// The event record passed to every notify method.
struct wd_object_event {
    uint32_t kind;
    void *data;
};

// Event kinds a frontend hears from its backend.
constexpr uint32_t WD_FRONTEND_EVENT_PARAMETER_STATUS = 1;   // data: wd_postgres_parameter_packet

// Session modes: where the router sends a session's requests.
constexpr uint32_t WD_SESSION_MODE_P2L = 0;     // proxy to leader: the read-write node
constexpr uint32_t WD_SESSION_MODE_P2F = 1;     // proxy to follower: one chosen by the load balancer
constexpr uint32_t WD_SESSION_MODE_LOCAL = 2;   // this node's server

class wd_base_frontend : public wd_i_object {
public:
    uint32_t session_mode = WD_SESSION_MODE_P2L;
    uint32_t balancer_algorithm = 0;   // the load balancer's index when the session began
    // Set by either session coroutine or by the backend events when the
    // session must end.
    uint8_t failed = 0;

    virtual int notify(const wd_object_event *event) = 0;
    virtual int buffered_write(const void *bytes, size_t size) = 0;
    virtual int flush() = 0;
    virtual int setup_backend_parser(wd_pg_traffic_parser *parser, wd_base_backend *backend) = 0;
    // WD_OBJECT_CLOSED once the client's connection is known to be closed,
    // else OK (a pool stops waiting for a client that went away).
    virtual int get_connection_state() = 0;
    virtual int get_connection_info(wd_frontend_connection_info *info) {
        (void)info;
        return WD_OBJECT_NOT_SUPPORTED;
    }
};
