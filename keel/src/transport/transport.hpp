// The control-channel transport: one TCP connection per pair of nodes, driven
// without blocking by the keel worker's event loop.  The node with the larger
// id dials; the other keeps an anonymous waiting slot that the next accepted
// connection fills.  This folder holds the transport and everything the
// worker needs to speak the control protocol with its peers: connections and
// their state table (transport.cpp), the dialler, the listener, the framing
// of the byte stream into messages, TLS (tls), the status mirror in the
// shared state (status.cpp), and the sending and dispatching of
// control-protocol messages (messages).  The keel worker owns the transport,
// calls it once a loop pass and names the receiver of the messages it reads
// (the node controller, which sits above the transport); keel_kt_status
// reads its mirror from any backend.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "lib/stringinfo.h"
#include "nodes/pg_list.h"
#include "utils/memutils.h"
CRV_PG_END

#include <netdb.h>
#include <netinet/in.h>

#include "basics/log.hpp"

namespace keel {

struct KeelTlsContext;
struct Keel_SSL;

// Takes one decoded message: its sender, type and body (in the current
// memory context).
using KtReceive = void (*)(void *receiver, int32 node_id, uint32 type, void *body);

enum KcpConnStateId {
    KT_IDLE = 0,
    KT_INIT = 1,
    KT_CONNECTING = 2,
    KT_SSLACCEPT = 3,
    KT_SSLCONNECT = 4,
    KT_ACTIVE = 5,
    KT_NO_CONNECTION = 6,
};

// Socket event bits, as the server's wait events number them.
inline constexpr int kKtReadable = 2;
inline constexpr int kKtWritable = 4;
inline constexpr int kKtClosed = 128;

struct KcpTransport;
struct KcpConnection;

struct KcpConnState {
    int number;
    const char *name;
    void (*handler)(KcpTransport *kt, KcpConnection *conn);
};

struct KcpPeer {
    int32 node_id;
    char *host;
    int32 port;
    int32 established;
};

struct KcpConnection {
    int32 node_id;  // -1: anonymous waiting slot
    int sock;
    char *host;
    char service[32];
    struct addrinfo *addrs;
    struct addrinfo *cur_addr;
    int wanted;
    int occurred;
    StringInfoData input;  // read position is input.cursor
    const KcpConnState *state;
    int64 since;
    int64 deadline;
    struct in_addr peer_addr;  // of an accepted connection
    Keel_SSL *conn_ssl;        // TLS record; absent without TLS
    // A message handler may close the connection it was called for (a send
    // that fails) or remove its node: the dispatch loop notices through the
    // close count, and a removal while dispatching leaves the freeing to it.
    uint32 closes;
    bool dispatching;
    bool removed;
};

struct KcpTransport {
    int64 reconnect_delay;
    int64 connect_timeout;
    int64 ssl_accept_timeout;
    int64 ssl_connect_timeout;
    int64 recv_timeout;
    int64 next_status_log_ms;
    int64 status_log_interval_ms;
    List *peers;        // of KcpPeer *
    List *connections;  // of KcpConnection *
    MemoryContext msg_cxt;
    int listen_sock;  // -1 until the control port could be opened
    int listen_backlog;
    int64 next_listen_ms, next_listen_warning_ms;  // retries of the listening socket
    KtReceive receive;                             // where whole messages go
    void *receiver;
    KeelTlsContext *ssl;  // only with keel.use_ssl
};

// One node of the list kt_init starts from.
struct KtNodeAddr {
    int32 node_id;
    const char *host;
    int32 port;
};

// A socket the worker must watch.
struct KtWaitEvent {
    int events;
    int sock;
    KcpConnection *conn;  // null for the listening socket
};

// What the worker's wait returned for one socket.
struct KtOccurred {
    int events;
    int sock;
    KcpConnection *conn;
};

KcpTransport *kt_init(const KtNodeAddr *nodes, int count);
void kt_set_receiver(KcpTransport *kt, KtReceive receive, void *receiver);
// Opens the listening socket when it is not open and its retry is due.
void kt_try_listen(KcpTransport *kt);
int kt_get_wait_events(KcpTransport *kt, KtWaitEvent *out, int capacity);
void kt_process(KcpTransport *kt, const KtOccurred *events, int count);

void kt_send(KcpTransport *kt, int32 node_id, const uint8_t *bytes, size_t len);
void kt_broadcast(KcpTransport *kt, const uint8_t *bytes, size_t len);
void kt_add_node(KcpTransport *kt, int32 node_id, const char *host, int32 port);
void kt_remove_node(KcpTransport *kt, int32 node_id);

const char *kt_state_name(int number);

// Status mirror in the shared state.
struct KtStatusEntry;
void kt_status_reset();
void kt_status_add(int32 node_id, const char *host, int32 port, int32 state, int64 since,
                   int32 established);
void kt_status_update(int32 node_id, const char *host, int32 port, int32 state, int64 since,
                      int32 established);
void kt_status_remove(int32 node_id);
int kt_status_read(KtStatusEntry *out, int capacity);

int kt_conn_node_id(const KcpConnection *conn);
const char *kt_conn_state_name(const KcpConnection *conn);

}  // namespace keel

// Transport messages: "[Keel KCP <node id> <state>] ", -2 and "NIL" without a
// connection.
#define KT_MSG(level, conn, fmt, ...)                                                      \
    ereport((level),                                                                       \
            (errmsg_internal("[Keel KCP %d %s] " fmt, ::keel::kt_conn_node_id(conn),       \
                             ::keel::kt_conn_state_name(conn) __VA_OPT__(, ) __VA_ARGS__), \
             errhidestmt(true), errhidecontext(true)))
#define KT_LOG(category, conn, fmt, ...) \
    KT_MSG(::keel::keel_log_level(::keel::category), conn, fmt __VA_OPT__(, ) __VA_ARGS__)
