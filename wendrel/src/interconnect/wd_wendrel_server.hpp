// The interconnect server: it listens on this node's interconnect address
// and port, admits connections only from the addresses of configured nodes,
// agrees on a protocol version and hands each connection to the server
// worker of the node it comes from.  A server worker is the server end of
// one link: it authenticates its client, synchronises, serves the server
// channels of that node and outlives its connection, so that the same
// client reconnecting is attached to it again.  Everything runs on the
// interconnector thread.
#pragma once

#include <stdint.h>

#include "collections/wd_list.hpp"
#include "interconnect/wd_conn_deadline.hpp"
#include "interconnect/wd_handshake_log.hpp"
#include "interconnect/wd_link.hpp"
#include "interconnect/wd_unread_conns.hpp"

struct wd_coroutine;
struct wd_io;
struct wd_node_config;

enum : uint32_t {
    WD_SERVER_STATE_NOT_LISTENING = 0,
    WD_SERVER_STATE_LISTENING = 1,
    WD_SERVER_STATE_STOPPING = 2,
};

enum : uint32_t {
    WD_WORKER_STATE_AUTHENTICATING = 0,
    WD_WORKER_STATE_SYNCHRONISING = 1,
    WD_WORKER_STATE_RUNNING = 2,
    WD_WORKER_STATE_DISCONNECTED = 3,
    WD_WORKER_STATE_TERMINATING = 5,
};

struct wd_wendrel_server_worker {
    wd_link link;  // first: the link's owner is the worker
    uint64_t worker_index;
    // The connection an accept handed over, taken by the read coroutine.
    wd_io *pending_socket;
    wd_i_stream *pending_stream;
    char peer_address[128];
    wd_io *socket;  // of the current connection
    wd_conn_deadline deadline;
};

constexpr uint32_t WD_WENDREL_SERVER_SPENT_TICKETS = 1024;
constexpr size_t WD_WENDREL_SERVER_SPENT_TICKET_BYTES = 16;

struct wd_wendrel_server {
    uint32_t state;
    char *address;  // this node's first IPv4 address text
    uint16_t port;
    wd_io *listener;
    wd_coroutine *main_coroutine;
    bool main_running;
    wd_wendrel_server_worker **workers;  // one slot per configured node
    uint64_t workers_count;
    // Accepted connections still in their hand-shake, each in a coroutine of
    // its own, so that one slow peer never holds the others' (re)connections.
    wd_list handshakes;
    uint32_t handshakes_count;
    // Accepted connections whose first bytes have not come yet, and the
    // coroutine that hands those that spoke to hand-shakes and closes those
    // silent too long.  It sleeps until one of them speaks or its time is up.
    wd_unread_conns unread;
    wd_coroutine *admit_coroutine;
    bool admit_running;
    bool admit_sleeping;
    double admit_wakes_at;
    // Set by a reload while it rearranges the workers, and its count (a
    // freed configuration's address may come back): a hand-shake that ends
    // during or after a reload that began after it registers nothing.
    bool reloading;
    uint64_t reloads;
    // Start-up tickets that have vouched for a connection (their first
    // bytes; the oldest overwritten): a node makes a new one for each
    // connection, so one seen again is a replay and vouches for nothing.
    uint8_t spent_tickets[WD_WENDREL_SERVER_SPENT_TICKETS][WD_WENDREL_SERVER_SPENT_TICKET_BYTES];
    uint32_t spent_tickets_next;
    // Hand-shakes refused before their proof, written at most once a second.
    wd_refusal_log refusals;
};

// Listening attempts and the first pause between them (tests shorten it).
void wd_wendrel_server_set_listen_timing(uint32_t attempts, double first_delay);

wd_wendrel_server *wd_wendrel_server_create();
void wd_wendrel_server_destroy(wd_wendrel_server *server);
// Stops the worker's coroutines (waiting for them), drops its channels and
// frees it; the caller has taken it out of the array.
void wd_wendrel_server_worker_stop_and_free(wd_wendrel_server_worker *worker);
// Stops and frees the worker when it is one of the server's.
void wd_wendrel_server_worker_destroy(wd_wendrel_server *server, wd_wendrel_server_worker *worker);
