// The control-channel transport's connections: the state table and the
// steps both sides share (close, reset, the TLS handshake states), the
// connection list, and the entry points the keel worker calls.  The dialler
// (dialler.cpp), the listener (listener.cpp) and the framing of the
// byte stream into messages (framing.cpp) hang their steps on this table;
// the status mirror (status.cpp) publishes what it holds.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "storage/latch.h"
#include "utils/wait_event.h"
#include "utils/timestamp.h"
CRV_PG_END

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "basics/clock.hpp"
#include "basics/settings.hpp"
#include "transport/internal.hpp"
#include "transport/tls.hpp"
#include "transport/transport.hpp"

namespace keel {

namespace transport {

namespace {

const KcpConnState kStates[] = {
    {KT_IDLE, "IDLE", process_idle},
    {KT_INIT, "INIT", process_init},
    {KT_CONNECTING, "CONNECTING", process_connect},
    {KT_SSLACCEPT, "SSLACCEPT", ssl_common_process},
    {KT_SSLCONNECT, "SSLCONNECT", ssl_common_process},
    {KT_ACTIVE, "ACTIVE", process_active_conn},
};

void free_addrs(KcpConnection *conn) {
    if (conn->addrs != nullptr)
        freeaddrinfo(conn->addrs);
    conn->addrs = nullptr;
    conn->cur_addr = nullptr;
}

}  // namespace

int64 now_sec() { return static_cast<int64>(time(nullptr)); }

int64 now_ms() { return keel_now_ms(); }

bool expired(int64 deadline) { return deadline != -1 && now_sec() > deadline; }

// A dialled connection is one to a node with a smaller id than ours.
bool is_dialled(const KcpConnection *conn) {
    return conn->node_id != -1 && conn->node_id < keel_id;
}

KcpPeer *find_peer(KcpTransport *kt, int32 node_id) {
    foreach_ptr(KcpPeer, p, kt->peers) if (p->node_id == node_id) return p;
    return nullptr;
}

KcpConnection *find_connection(KcpTransport *kt, int32 node_id) {
    foreach_ptr(KcpConnection, c, kt->connections) if (c->node_id == node_id) return c;
    return nullptr;
}

// getaddrinfo for stream sockets; its return code.
int resolve(const char *host, const char *service, int family, int flags, struct addrinfo **out) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    *out = nullptr;
    return getaddrinfo(host, service, &hints, out);
}

bool set_nonblocking(int sock) {
    int flags = fcntl(sock, F_GETFL, 0);
    return flags >= 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool set_nodelay(int sock) {
    int on = 1;
    return setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

void set_state(KcpConnection *conn, KcpConnStateId id) { conn->state = &kStates[id]; }

// The TLS record lets go of the socket before the socket is closed.
void kt_ssl_close(KcpConnection *conn) {
    if (conn->conn_ssl == nullptr)
        return;
    Keel_SSL *rec = conn->conn_ssl;
    rec->sock = conn->sock;
    rec->bio_attached = false;
    rec->wait_direction = 0;
    rec->last_result = -1;
    keel_tls_close(rec);
    rec->sock = -1;
}

void close_connection(KcpConnection *conn) {
    KT_LOG(KcpTransportDetails, conn, "closing connection %d", conn->sock);
    kt_ssl_close(conn);
    if (conn->sock >= 0)
        close(conn->sock);
    free_addrs(conn);
    // An accepted connection returns to anonymous waiting.
    if (conn->node_id == -1 || conn->node_id >= keel_id) {
        conn->node_id = -1;
        if (conn->host != nullptr)
            pfree(conn->host);
        conn->host = nullptr;
        snprintf(conn->service, sizeof conn->service, "-1");
    }
    conn->since = -1;
    conn->deadline = -1;
    conn->wanted = 0;
    conn->occurred = 0;
    conn->sock = -1;
    conn->closes++;
    resetStringInfo(&conn->input);
    set_state(conn, KT_IDLE);
}

void connection_reset(KcpTransport *kt, KcpConnection *conn) {
    close_connection(conn);
    conn->deadline = now_sec() + kt->reconnect_delay;
    set_state(conn, KT_IDLE);
}

void switch_state_to_active(KcpTransport *kt, KcpConnection *conn) {
    free_addrs(conn);
    conn->wanted = kKtReadable;
    conn->deadline = now_sec() + kt->recv_timeout;
    set_state(conn, KT_ACTIVE);
    conn->since = now_sec();
    if (KcpPeer *peer = find_peer(kt, conn->node_id))
        peer->established++;
}

// One TLS handshake step on the connection's socket.
int ssl_handshake_step(KcpTransport *kt, KcpConnection *conn, bool accept) {
    Keel_SSL *rec = conn->conn_ssl;
    rec->sock = conn->sock;
    rec->wait_direction = 0;
    rec->last_result = -1;
    return accept ? keel_tls_server_accept(kt->ssl, rec) : keel_tls_client_connect(kt->ssl, rec);
}

// Both handshake states wait for input only; the handshake timeout bounds a
// step that would rather write.
void ssl_common_switch_state(KcpTransport *kt, KcpConnection *conn, bool accept) {
    conn->deadline = now_sec() + (accept ? kt->ssl_accept_timeout : kt->ssl_connect_timeout);
    KT_LOG(KcpTransportDebug, conn, "wait_for: %d", conn->conn_ssl->wait_direction);
    conn->wanted = kKtReadable;
    conn->conn_ssl->wait_direction = 0;
    set_state(conn, accept ? KT_SSLACCEPT : KT_SSLCONNECT);
}

// A refused handshake.  A peer that opened with a control-protocol header
// has keel.use_ssl off: said loudly, since the two never connect.
void tls_refused(KcpConnection *conn, bool accept) {
    if (accept && keel_tls_peer_spoke_plain(conn->conn_ssl)) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &conn->peer_addr, text, sizeof text);
        ereport(WARNING,
                (errmsg_internal("[Keel KCP %d %s] connection from '%s' speaks the control "
                                 "protocol without TLS, dropping it",
                                 conn->node_id, conn->state->name, text),
                 errhint("keel.use_ssl must be the same on every node of the cluster."),
                 errhidestmt(true), errhidecontext(true)));
    }
}

KcpConnection *connection_new(int32 node_id, const char *host, int32 port) {
    auto *conn = static_cast<KcpConnection *>(
        MemoryContextAllocZero(TopMemoryContext, sizeof(KcpConnection)));
    conn->node_id = node_id;
    conn->sock = -1;
    conn->host = host ? MemoryContextStrdup(TopMemoryContext, host) : nullptr;
    snprintf(conn->service, sizeof conn->service, "%d", port);
    conn->since = -1;
    conn->deadline = -1;
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    initStringInfo(&conn->input);
    MemoryContextSwitchTo(old);
    set_state(conn, KT_IDLE);
    if (keel_use_ssl) {
        conn->conn_ssl = keel_ssl_new();
        KT_LOG(KcpTransportDetails, conn, "Keel_SSL conn_ssl struct init");
    }
    return conn;
}

void connection_free(KcpConnection *conn) {
    close_connection(conn);
    if (conn->host != nullptr)
        pfree(conn->host);
    pfree(conn->input.data);
    if (conn->conn_ssl != nullptr)
        keel_ssl_free(conn->conn_ssl);
    pfree(conn);
}

KcpConnection *connection_init_and_add(KcpTransport *kt, int32 node_id, const char *host,
                                       int32 port) {
    KcpConnection *conn;
    if (node_id == -1 || node_id >= keel_id) {
        conn = connection_new(-1, nullptr, -1);
        KT_MSG(LOG, conn, "waiting connection from node %d (%s)", node_id, host ? host : "");
    } else {
        conn = connection_new(node_id, host, port);
        set_state(conn, KT_INIT);
        KT_MSG(LOG, conn, "connecting to (%s:%s)", conn->host, conn->service);
    }
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    kt->connections = lappend(kt->connections, conn);
    MemoryContextSwitchTo(old);
    return conn;
}

void keep_waiting(KcpConnection *conn) {
    conn->wanted = kKtReadable;
    conn->occurred &= ~kKtReadable;
}

void process_idle(KcpTransport *, KcpConnection *conn) {
    if (!expired(conn->deadline))
        return;
    if (is_dialled(conn)) {
        close_connection(conn);
        set_state(conn, KT_INIT);
    } else {
        conn->deadline = now_sec() + 1;
    }
}

// The next handshake step once the peer has sent something; a handshake
// that stalls is dropped at its deadline.  A dialled connection is dialled
// again after the reconnect delay, an accepted one returns to waiting.
void ssl_common_process(KcpTransport *kt, KcpConnection *conn) {
    bool accept = conn->state->number == KT_SSLACCEPT;
    if (!(conn->occurred & kKtReadable)) {
        if (expired(conn->deadline)) {
            KT_LOG(KcpTransportDetails, conn, "TLS handshake timeout has been reached");
            connection_reset(kt, conn);
        }
        return;
    }
    keep_waiting(conn);
    conn->conn_ssl->sock = conn->sock;
    int rc = accept ? keel_tls_server_accept(kt->ssl, conn->conn_ssl)
                    : keel_tls_client_connect(kt->ssl, conn->conn_ssl);
    if (rc == 1)
        return;
    if (rc == -1) {
        tls_refused(conn, accept);
        connection_reset(kt, conn);
    } else if (accept) {
        switch_state_to_active(kt, conn);
    } else {
        tls_connected(kt, conn);
    }
}

}  // namespace transport

using namespace transport;

int kt_conn_node_id(const KcpConnection *conn) { return conn ? conn->node_id : -2; }
const char *kt_conn_state_name(const KcpConnection *conn) {
    return conn ? conn->state->name : "NIL";
}

const char *kt_state_name(int number) {
    if (number >= 0 && number <= KT_ACTIVE)
        return kStates[number].name;
    return "UNKNOWN";
}

KcpTransport *kt_init(const KtNodeAddr *nodes, int count) {
    auto *kt =
        static_cast<KcpTransport *>(MemoryContextAllocZero(TopMemoryContext, sizeof(KcpTransport)));
    kt->reconnect_delay = 1;
    kt->connect_timeout = 1;
    kt->ssl_accept_timeout = 7;
    kt->ssl_connect_timeout = 7;
    kt->recv_timeout = 15;
    kt->next_status_log_ms = now_ms();
    kt->status_log_interval_ms = 10000;
    kt->listen_sock = -1;
    kt->listen_backlog = 20;
    KT_MSG(LOG, nullptr, "KCP Transport init");
    kt->msg_cxt = AllocSetContextCreate(TopMemoryContext, "Keel message memory context", 0, 8192,
                                        ALLOCSET_DEFAULT_MAXSIZE);
    KT_LOG(KcpTransportDetails, nullptr, "keel_use_ssl is set to %s",
           keel_use_ssl ? "(true)" : "(false)");
    if (keel_use_ssl) {
        kt->ssl = keel_tls_state_new();
        keel_tls_init(kt->ssl);
        KT_MSG(LOG, nullptr, "Keel SSL init");
    }

    // Without a listening socket the node still dials its peers and sends
    // heartbeats; the socket is tried again from kt_process.
    kt_try_listen(kt);

    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    for (int i = 0; i < count; i++) {
        auto *peer = static_cast<KcpPeer *>(palloc0(sizeof(KcpPeer)));
        peer->node_id = nodes[i].node_id;
        peer->host = pstrdup(nodes[i].host ? nodes[i].host : "");
        peer->port = nodes[i].port;
        kt->peers = lappend(kt->peers, peer);
    }
    MemoryContextSwitchTo(old);
    foreach_ptr(KcpPeer, p, kt->peers) {
        if (p->node_id == keel_id)
            continue;
        KcpConnection *conn = connection_init_and_add(kt, p->node_id, p->host, p->port);
        conn->state->handler(kt, conn);
    }
    kt_status_start(kt);
    return kt;
}

void kt_set_receiver(KcpTransport *kt, KtReceive receive, void *receiver) {
    kt->receive = receive;
    kt->receiver = receiver;
}

void kt_try_listen(KcpTransport *kt) {
    int64 now = now_ms();
    if (kt->listen_sock >= 0 || now < kt->next_listen_ms)
        return;
    kt->next_listen_ms = now + kt->reconnect_delay * 1000;
    char why[256];
    if (start_server(kt, why, sizeof why)) {
        KT_MSG(LOG, nullptr, "Keel server started on (%s:%d)", keel_host, keel_port);
        KT_LOG(KcpTransportDetails, nullptr, "server socket is %d", kt->listen_sock);
        kt->next_listen_warning_ms = 0;
        return;
    }
    // The retries are quiet at the default levels; a WARNING once a minute
    // says what keeps the control port from opening (another process on
    // it, a keel.host that does not resolve).
    KT_LOG(KcpTransportWarn, nullptr, "Keel server start on (%s:%d) failed. Retrying in %ld s",
           keel_host, keel_port, static_cast<long>(kt->reconnect_delay));
    if (now >= kt->next_listen_warning_ms) {
        kt->next_listen_warning_ms = now + 60 * 1000;
        KT_MSG(WARNING, nullptr,
               "cannot listen on the control port (%s:%d): %s; retrying every %ld s", keel_host,
               keel_port, why, static_cast<long>(kt->reconnect_delay));
    }
}

int kt_get_wait_events(KcpTransport *kt, KtWaitEvent *out, int capacity) {
    int n = 0;
    if (kt->listen_sock >= 0 && n < capacity)
        out[n++] = {kKtReadable, kt->listen_sock, nullptr};
    foreach_ptr(KcpConnection, c, kt->connections) {
        if (c->sock >= 0 && c->wanted != 0 && n < capacity)
            out[n++] = {c->wanted, c->sock, c};
    }
    return n;
}

void kt_process(KcpTransport *kt, const KtOccurred *events, int count) {
    kt_try_listen(kt);
    if (now_ms() >= kt->next_status_log_ms) {
        kt->next_status_log_ms = now_ms() + kt->status_log_interval_ms;
        KT_LOG(KcpTransportDetails, nullptr, "node ID %d connections number is %d", keel_id,
               list_length(kt->connections));
        foreach_ptr(KcpConnection, c, kt->connections)
            KT_LOG(KcpTransportDetails, c, "host %s:%s, socket %d", c->host ? c->host : "",
                   c->service, c->sock);
    }
    for (int i = 0; i < count; i++) {
        const KtOccurred &ev = events[i];
        if (ev.conn == nullptr) {
            if (ev.sock != kt->listen_sock)
                continue;
            if (ev.events == kKtReadable)
                accept_connection(kt);
            continue;
        }
        // The events were collected before this pass's requests were served:
        // a connection removed since then is no longer in the list (and its
        // memory is gone), one closed since then has another socket.
        if (ev.conn == nullptr || !list_member_ptr(kt->connections, ev.conn) ||
            ev.conn->sock != ev.sock)
            continue;
        if (ev.events & (kKtReadable | kKtWritable | kKtClosed))
            ev.conn->occurred = ev.events;
    }
    // A handler may remove connections (its node's removal), so the pass runs
    // over a copy and skips those no longer listed.
    List *pass = list_copy(kt->connections);
    foreach_ptr(KcpConnection, c, pass) {
        if (list_member_ptr(kt->connections, c))
            c->state->handler(kt, c);
    }
    list_free(pass);

    // Surplus anonymous slots (after a node was removed) go once they are idle.
    while (list_length(kt->connections) > list_length(kt->peers) - 1) {
        KcpConnection *victim = nullptr;
        foreach_ptr(KcpConnection, c, kt->connections) {
            if (c->node_id == -1 && c->sock < 0) {
                victim = c;
                break;
            }
        }
        if (victim == nullptr)
            break;
        kt->connections = list_delete_ptr(kt->connections, victim);
        connection_free(victim);
    }
    kt_status_refresh(kt);
}

void kt_add_node(KcpTransport *kt, int32 node_id, const char *host, int32 port) {
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    auto *peer = static_cast<KcpPeer *>(palloc0(sizeof(KcpPeer)));
    peer->node_id = node_id;
    peer->host = pstrdup(host);
    peer->port = port;
    kt->peers = lappend(kt->peers, peer);
    MemoryContextSwitchTo(old);
    if (KcpConnection *existing = find_connection(kt, node_id))
        KT_MSG(ERROR, existing, "connection addition failed: it already exists");
    KcpConnection *conn = connection_init_and_add(kt, node_id, host, port);
    kt_status_add(node_id, host, port, conn->state->number, conn->since, peer->established);
}

void kt_remove_node(KcpTransport *kt, int32 node_id) {
    KcpConnection *conn = find_connection(kt, node_id);
    if (conn == nullptr) {
        foreach_ptr(KcpConnection, c, kt->connections) {
            if (c->node_id == -1 && c->sock < 0) {
                conn = c;
                break;
            }
        }
    }
    if (conn != nullptr) {
        kt->connections = list_delete_ptr(kt->connections, conn);
        // The dispatch loop running for this connection frees it once the
        // handler returns.
        if (conn->dispatching) {
            close_connection(conn);
            conn->removed = true;
        } else {
            connection_free(conn);
        }
    } else {
        KT_MSG(WARNING, nullptr, "connection removal will be dealt with later");
    }
    if (KcpPeer *peer = find_peer(kt, node_id)) {
        kt_status_remove(node_id);
        kt->peers = list_delete_ptr(kt->peers, peer);
        pfree(peer->host);
        pfree(peer);
    }
}

}  // namespace keel
