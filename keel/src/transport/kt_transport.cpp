// The control-channel transport: listening socket, dialled and accepted
// connections with their state machine, framing of the byte stream into
// messages, and the status mirror that keel_kt_status reads.
#include "host/pg.hpp"

// Runs as one cooperative loop: the caller gets sockets from kt_get_wait_events, waits on them,
// and passes what occurred to kt_process, which calls the current state's handler for each listed
// connection. Handlers move a connection between states, and closing puts it back to idle with its
// record kept for reuse. Of two nodes, the one with the larger id dials; the other keeps an
// anonymous slot that gains an identity from its first message. Received bytes gather in a
// per-connection buffer and leave it as whole messages for the node controller, whose handlers may
// close or remove the connection being read.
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

#include "kcp_messages.hpp"
#include "keel_guc.hpp"
#include "keel_shmem.hpp"
#include "kt_tls.hpp"
#include "kt_transport.hpp"

namespace keel {

namespace {

// Size of one read. A longer message is gathered over several reads, because the input buffer
// grows and keeps its unfinished tail.
constexpr size_t kKtReadSize = 1024;

// The handlers are declared ahead of the table that points to them. Each one takes a connection in
// its own state and may leave it in another, which the next call through conn->state then follows.
void process_idle(KcpTransport *kt, KcpConnection *conn);
void process_init(KcpTransport *kt, KcpConnection *conn);
void process_connect(KcpTransport *kt, KcpConnection *conn);
void ssl_common_process(KcpTransport *kt, KcpConnection *conn);
void process_active_conn(KcpTransport *kt, KcpConnection *conn);
void keep_waiting(KcpConnection *conn);

// The position of an entry must equal its state id, since set_state and kt_state_name index the
// table by it. A new state needs its row at the matching place, and kt_state_name takes KT_ACTIVE
// as the last one.
const KcpConnState kStates[] = {
    {KT_IDLE, "IDLE", process_idle},
    {KT_INIT, "INIT", process_init},
    {KT_CONNECTING, "CONNECTING", process_connect},
    {KT_SSLACCEPT, "SSLACCEPT", ssl_common_process},
    {KT_SSLCONNECT, "SSLCONNECT", ssl_common_process},
    {KT_ACTIVE, "ACTIVE", process_active_conn},
};

// Wall-clock seconds, the unit of the deadline and since fields. The status log interval is the
// one timer here that runs on now_ms instead.
int64 now_sec() { return static_cast<int64>(time(nullptr)); }

int64 now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A deadline of -1 means there is none. The comparison is strict and in whole seconds: with a
// deadline of 100 the connection still counts as in time at 100 and has expired at 101.
bool expired(int64 deadline) { return deadline != -1 && now_sec() > deadline; }

// A dialled connection is one to a node with a smaller id than ours.
bool is_dialled(const KcpConnection *conn) {
    // With keel_id 3 this node dials nodes 1 and 2 and waits for node 4. An anonymous slot has id
    // -1 and is excluded first, as -1 would otherwise pass for a smaller id.
    return conn->node_id != -1 && conn->node_id < keel_id;
}

// Returns the configured entry for the node, or null when it is not in the cluster list. The list
// also holds this node itself, so callers that want the others skip keel_id.
KcpPeer *find_peer(KcpTransport *kt, int32 node_id) {
    foreach_ptr(KcpPeer, p, kt->peers) if (p->node_id == node_id) return p;
    return nullptr;
}

// Finds a connection by the node it speaks for. A node with a larger id that has not yet named
// itself has no match, because its slot still carries -1.
KcpConnection *find_connection(KcpTransport *kt, int32 node_id) {
    foreach_ptr(KcpConnection, c, kt->connections) if (c->node_id == node_id) return c;
    return nullptr;
}

// getaddrinfo for stream sockets; its return code.
int resolve(const char *host, const char *service, int family, int flags,
            struct addrinfo **out) {
    // The hints must start as zeroes, since getaddrinfo requires the fields not set here to be 0
    // or null. On success the caller owns the list and frees it with freeaddrinfo.
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    *out = nullptr;
    return getaddrinfo(host, service, &hints, out);
}

bool set_nonblocking(int sock) {
    // The existing flags are read first and kept, so that O_NONBLOCK is added to them and does not
    // replace them.
    int flags = fcntl(sock, F_GETFL, 0);
    return flags >= 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool set_nodelay(int sock) {
    int on = 1;
    return setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

// Drops the resolved list together with the cursor into it, which would dangle otherwise. A null
// list makes process_init resolve the host again on the next dial.
void free_addrs(KcpConnection *conn) {
    if (conn->addrs != nullptr)
        freeaddrinfo(conn->addrs);
    conn->addrs = nullptr;
    conn->cur_addr = nullptr;
}

void set_state(KcpConnection *conn, KcpConnStateId id) { conn->state = &kStates[id]; }

// The TLS record lets go of the socket before the socket is closed.
void kt_ssl_close(KcpConnection *conn) {
    // Without TLS there is no record and nothing to do. With TLS the record itself outlives the
    // close and is opened again for the next socket; connection_free is what releases it.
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

// Brings a connection back to its idle starting point, whatever state it was in, and leaves it in
// kt->connections. The deadline ends up at -1, which process_idle does not treat as expired, so a
// dialled connection stays idle until the caller sets a deadline, as connection_reset does, or
// moves it to KT_INIT.
void close_connection(KcpConnection *conn) {
    KT_LOG(KcpTransportDetails, conn, "closing connection %d", conn->sock);
    // This has to come before close(), because the TLS shutdown is given the socket number that is
    // about to be released.
    kt_ssl_close(conn);
    if (conn->sock >= 0)
        close(conn->sock);
    free_addrs(conn);
    // An accepted connection returns to anonymous waiting.
    if (conn->node_id == -1 || conn->node_id >= keel_id) {
        // The slot forgets which node it served, so that the next accepted peer can take it. A
        // dialled connection keeps its node id, host and port, which it needs to dial again.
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
    // dispatch_messages compares this count before and after a handler to learn that the
    // connection was closed in between, even if its state has been changed again since.
    conn->closes++;
    // Bytes of a half-received message must not be put in front of the stream of the next socket.
    resetStringInfo(&conn->input);
    set_state(conn, KT_IDLE);
}

// Closes the connection and lets it rest before the next attempt. With a delay of 1 and a reset at
// second 100 the deadline is 101, and process_idle sees it as expired from second 102.
void connection_reset(KcpTransport *kt, KcpConnection *conn) {
    close_connection(conn);
    conn->deadline = now_sec() + kt->reconnect_delay;
    set_state(conn, KT_IDLE);
}

// Common end of a successful dial and of an accepted TLS handshake that took more than one step.
// The address list is no longer needed here, so a later redial resolves the host afresh.
void switch_state_to_active(KcpTransport *kt, KcpConnection *conn) {
    free_addrs(conn);
    conn->wanted = kKtReadable;
    conn->deadline = now_sec() + kt->recv_timeout;
    set_state(conn, KT_ACTIVE);
    conn->since = now_sec();
    // An accepted connection is still anonymous at this point and finds no peer;
    // identify_connection counts it once the node is known. This way each established connection
    // is counted once.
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
    // The deadline is set on entering the handshake and is not moved by later steps, so a peer
    // that sends its handshake in small pieces still has to finish within the one timeout.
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

// The dialled peer finished its handshake: it must hold a certificate for
// the host this node dialled.
void tls_connected(KcpTransport *kt, KcpConnection *conn) {
    // The name is compared with conn->host, which is the configured host of the node, not with the
    // address that was reached.
    if (!keel_tls_peer_names_host(conn->conn_ssl, conn->host)) {
        KT_MSG(WARNING, conn, "certificate of node %d does not name its host %s, dropping it",
               conn->node_id, conn->host);
        // The whole attempt is given up, without trying the remaining addresses, and starts again
        // after the reconnect delay.
        connection_reset(kt, conn);
        return;
    }
    switch_state_to_active(kt, conn);
}

void try_next_address(KcpTransport *kt, KcpConnection *conn);

// The dialled TCP connection is up: without TLS it is ready, with TLS the
// client handshake starts.
void connection_established(KcpTransport *kt, KcpConnection *conn, bool deferred) {
    // The deferred flag tells whether connect() finished at once or later in process_connect; it
    // changes the wording of the log and nothing else.
    if (conn->conn_ssl == nullptr) {
        switch_state_to_active(kt, conn);
        return;
    }
    switch (ssl_handshake_step(kt, conn, false)) {
    case -1:
        if (deferred)
            KT_LOG(KcpTransportWarn, conn, "failed to process TLS connect: '%m'");
        else
            KT_LOG(KcpTransportWarn, conn, "failed to try TLS connect: '%m'");
        // A failed TLS step counts against this address alone, so the next address of the same
        // host gets its turn.
        try_next_address(kt, conn);
        break;
    case 1:
        KT_LOG(KcpTransportLog, conn, "TLS connection (%s:%s) IN PROGRESS", conn->host,
               conn->service);
        ssl_common_switch_state(kt, conn, false);
        break;
    default:
        tls_connected(kt, conn);
        break;
    }
}

// Moves the dial on to the next resolved address, or resets the connection when the list is used
// up. It and process_init call each other, and the recursion ends because each round advances
// cur_addr: with two addresses there is at most one further round before the reset.
void try_next_address(KcpTransport *kt, KcpConnection *conn) {
    KT_LOG(KcpTransportDebug, conn, "%s starts", "try_next_address");
    conn->cur_addr = conn->cur_addr ? conn->cur_addr->ai_next : nullptr;
    if (conn->cur_addr == nullptr) {
        connection_reset(kt, conn);
        return;
    }
    // The old socket and its TLS session must go first. The loop in process_init creates a socket
    // only while conn->sock is negative, and it would otherwise go on with the failed one.
    kt_ssl_close(conn);
    if (conn->sock >= 0)
        close(conn->sock);
    conn->sock = -1;
    set_state(conn, KT_INIT);
    process_init(kt, conn);
}

// Allocates a connection in TopMemoryContext, as it lives across many passes and must not vanish
// with a shorter-lived context. An anonymous slot is made with node id -1, a null host and port
// -1. The TLS record is created here once and then reused for each socket the connection gets.
KcpConnection *connection_new(int32 node_id, const char *host, int32 port) {
    auto *conn = static_cast<KcpConnection *>(
        MemoryContextAllocZero(TopMemoryContext, sizeof(KcpConnection)));
    conn->node_id = node_id;
    conn->sock = -1;
    conn->host = host ? MemoryContextStrdup(TopMemoryContext, host) : nullptr;
    snprintf(conn->service, sizeof conn->service, "%d", port);
    conn->since = -1;
    conn->deadline = -1;
    // The buffer is allocated in the current context and stays there when it grows, so the
    // long-lived context has to be current while it is set up.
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

// Releases everything the connection owns. The caller must already have taken it off
// kt->connections, or the next pass would follow a dangling pointer.
void connection_free(KcpConnection *conn) {
    close_connection(conn);
    // Closing has already released the host of an accepted connection and set it to null; what is
    // left here belongs to a dialled one.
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
    // A node with a larger id will dial us, so it gets an anonymous slot that is not tied to it:
    // with keel_id 2 and nodes 1, 3 and 4 there is one dialled connection and two interchangeable
    // slots.
    if (node_id == -1 || node_id >= keel_id) {
        conn = connection_new(-1, nullptr, -1);
        KT_MSG(LOG, conn, "waiting connection from node %d (%s)", node_id, host ? host : "");
    } else {
        conn = connection_new(node_id, host, port);
        // Nothing is dialled yet. The connection goes out when its handler next runs, which
        // kt_init does directly and kt_process does on its next pass.
        set_state(conn, KT_INIT);
        KT_MSG(LOG, conn, "connecting to (%s:%s)", conn->host, conn->service);
    }
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    kt->connections = lappend(kt->connections, conn);
    MemoryContextSwitchTo(old);
    return conn;
}

// The status mirror shows KT_NO_CONNECTION for a node that is still expected to dial in, since its
// slot is not yet found under its id.
int state_number_of(KcpTransport *kt, int32 node_id) {
    KcpConnection *conn = find_connection(kt, node_id);
    return conn ? conn->state->number : KT_NO_CONNECTION;
}

int64 since_of(KcpTransport *kt, int32 node_id) {
    KcpConnection *conn = find_connection(kt, node_id);
    return conn ? conn->since : -1;
}

// Opens the listening socket; false after logging why.
bool start_server(KcpTransport *kt) {
    char service[32];
    snprintf(service, sizeof service, "%d", keel_port);
    struct addrinfo *addrs = nullptr;
    int rc = resolve(keel_host, service, AF_UNSPEC, AI_PASSIVE, &addrs);
    if (rc != 0) {
        KT_MSG(WARNING, nullptr, "getting address info for server socket failed: '%s'",
               gai_strerror(rc));
        return false;
    }
    int sock = -1;
    for (struct addrinfo *a = addrs; a != nullptr; a = a->ai_next) {
        // Accepted addresses are stored and printed as IPv4 throughout, so an IPv6 listener would
        // yield peers that cannot be compared.
        if (a->ai_family == AF_INET6)
            continue;
        int s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s < 0)
            continue;
        if (!set_nonblocking(s)) {
            KT_LOG(KcpTransportWarn, nullptr, "failed to make accepted socket non-blocking: '%m'");
            close(s);
            continue;
        }
        int on = 1;
        // Allows binding while old connections on the port are still in TIME_WAIT after a restart.
        // A failure here is logged and the bind is tried anyway.
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
            KT_LOG(KcpTransportWarn, nullptr,
                   "allowing reuse of address and port on server socket failed");
        // No SO_REUSEPORT: a second process on the same keel.port must fail
        // as in use rather than share the connections with this one.
        if (bind(s, a->ai_addr, a->ai_addrlen) == 0) {
            sock = s;
            break;
        }
        KT_LOG(KcpTransportWarn, nullptr, "binding server socket to (%s:%d) failed: '%m'",
               keel_host, keel_port);
        close(s);
    }
    freeaddrinfo(addrs);
    if (sock < 0) {
        KT_LOG(KcpTransportWarn, nullptr, "server socket creation failed");
        return false;
    }
    if (listen(sock, kt->listen_backlog) != 0) {
        KT_LOG(KcpTransportWarn, nullptr, "listen on socket failed");
        close(sock);
        return false;
    }
    kt->listen_sock = sock;
    return true;
}

// The host of an accepted peer must be the configured host of the node it
// claims to be: anyone else who reaches keel.port could speak for that node.
bool peer_address_matches(const KcpConnection *conn, const KcpPeer *peer) {
    struct addrinfo *addrs = nullptr;
    if (resolve(peer->host, nullptr, AF_INET, 0, &addrs) != 0)
        return false;
    bool match = false;
    // A host name may resolve to several addresses, and one match is enough. A name that cannot be
    // resolved counts as no match, so the connection is refused.
    for (struct addrinfo *a = addrs; a != nullptr && !match; a = a->ai_next) {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(a->ai_addr);
        match = sin->sin_addr.s_addr == conn->peer_addr.s_addr;
    }
    freeaddrinfo(addrs);
    return match;
}

// Takes one pending connection and puts it into a free anonymous slot, then starts the TLS
// handshake or goes straight to active. Further pending connections stay in the listen queue and
// make the socket readable again.
void accept_connection(KcpTransport *kt) {
    struct sockaddr_in addr;
    socklen_t addrlen = sizeof addr;
    memset(&addr, 0, sizeof addr);
    int sock = accept(kt->listen_sock, reinterpret_cast<struct sockaddr *>(&addr), &addrlen);
    if (sock < 0) {
        const char *reason = strerror(errno);
        KT_LOG(KcpTransportWarn, nullptr, "accept failed: '%s'", reason);
        return;
    }
    KcpConnection *slot = nullptr;
    // The number of slots limits how many unidentified peers can be held at once. When all are
    // taken, the new socket is closed at once and no record is allocated for it.
    foreach_ptr(KcpConnection, c, kt->connections) {
        if (c->node_id == -1 && c->sock < 0) {
            slot = c;
            break;
        }
    }
    if (slot == nullptr) {
        KT_LOG(KcpTransportDetails, nullptr, "connection attempt from unknown source, dropping it");
        close(sock);
        return;
    }
    if (!set_nonblocking(sock)) {
        KT_LOG(KcpTransportWarn, slot, "failed to make the accepted socket non-blocking: '%m'");
        close(sock);
        return;
    }
    // Control messages are small, and the Nagle algorithm could hold one back until earlier data
    // is acknowledged.
    if (!set_nodelay(sock)) {
        KT_LOG(KcpTransportWarn, slot,
               "failed to disable the Nagle algorithm for the accepted socket: '%m'");
        close(sock);
        return;
    }
    slot->sock = sock;
    slot->peer_addr = addr.sin_addr;
    slot->wanted = kKtReadable;
    slot->since = now_sec();
    // This deadline runs until the peer names its node. Reading does not extend it while node_id
    // is -1, and with TLS the handshake first replaces it by its own timeout and then starts it
    // anew.
    slot->deadline = now_sec() + kt->recv_timeout;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    if (slot->conn_ssl != nullptr) {
        keel_tls_open(kt->ssl, slot->conn_ssl);
        int rc = ssl_handshake_step(kt, slot, true);
        if (rc == -1) {
            KT_LOG(KcpTransportWarn, slot, "failed to make TLS accept from '%s', socket %d", text,
                   sock);
            // The refusal is reported before the close, because it looks at the TLS record and the
            // state that the close resets.
            tls_refused(slot, true);
            close_connection(slot);
            return;
        }
        if (rc == 1) {
            KT_LOG(KcpTransportLog, slot, "processing TLS handshake from '%s', socket %d", text,
                   sock);
            ssl_common_switch_state(kt, slot, true);
            return;
        }
    }
    set_state(slot, KT_ACTIVE);
    KT_LOG(KcpTransportLog, slot, "accepted connection from '%s', socket %d", text, sock);
}

// An anonymous connection takes the identity of the node its first message
// names, if that node may speak on it; false drops the connection.
bool identify_connection(KcpTransport *kt, KcpConnection *conn, int32 sender) {
    // The checks run before anything is stored, so a refused connection stays anonymous and the
    // caller's reset frees the slot. The order goes from list lookups to name resolution, so a
    // hopeless claim costs no lookup of the host.
    KcpPeer *peer = find_peer(kt, sender);
    if (peer == nullptr) {
        KT_MSG(WARNING, conn, "received a message from an unknown node %d", sender);
        return false;
    }
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &conn->peer_addr, text, sizeof text);
    // Only nodes with a larger id dial us, and only once at a time.
    if (sender <= keel_id || find_connection(kt, sender) != nullptr) {
        KT_MSG(WARNING, conn, "node %d cannot connect to this node from '%s', dropping it",
               sender, text);
        return false;
    }
    if (!peer_address_matches(conn, peer)) {
        KT_MSG(WARNING, conn,
               "connection from '%s' claims node %d, whose host is %s, dropping it", text,
               sender, peer->host);
        return false;
    }
    // Over TLS the address is not enough: the certificate must be one for
    // the host of the node it claims.
    if (conn->conn_ssl != nullptr && !keel_tls_peer_names_host(conn->conn_ssl, peer->host)) {
        KT_MSG(WARNING, conn,
               "certificate of the connection from '%s' does not name host %s of node %d, "
               "dropping it",
               text, peer->host, sender);
        return false;
    }
    conn->node_id = sender;
    // From here on the peer is known and process_active_conn extends this deadline with each
    // readable event.
    conn->deadline = now_sec() + kt->recv_timeout;
    // The slot gets its own copy, because close_connection frees it and the peer entry may be
    // removed separately.
    conn->host = MemoryContextStrdup(TopMemoryContext, peer->host);
    snprintf(conn->service, sizeof conn->service, "%d", peer->port);
    peer->established++;
    kt_status_add(sender, peer->host, peer->port, conn->state->number, conn->since,
                  peer->established);
    return true;
}

// Hands one whole message to the node controller; false when it was refused
// (the error is reported here).
bool handle_message(KcpTransport *kt, KcpConnection *conn, const KcpHeader &header,
                    const uint8_t *copy, size_t total, size_t header_size) {
    // An error raised by the handler is caught here, so that one bad message costs its connection
    // and not the whole process. The function returns after PG_END_TRY, since leaving from inside
    // the block would skip restoring the error handler stack.
    volatile bool ok = true;
    PG_TRY();
    {
        kcp_handle_message(conn->node_id, header, copy, total, header_size, kt->nc);
    }
    PG_CATCH();
    {
        // After an error the current context is ErrorContext, which FlushErrorState resets, so the
        // report is prepared in the message context instead.
        MemoryContextSwitchTo(kt->msg_cxt);
        KT_MSG(WARNING, conn, "Keel message %u parsing from %d failed", header.type,
               header.sender_id);
        EmitErrorReport();
        FlushErrorState();
        ok = false;
    }
    PG_END_TRY();
    return ok;
}

enum class Dispatch {
    kKeep,  // every whole message handled; keep reading
    kDrop,  // a bad message: the caller resets the connection
    kGone,  // a handler closed or removed the connection: leave it alone
};

// Handles every whole message in the input buffer.  After each handler the
// connection may have been closed (its buffer emptied) or its node removed,
// so the loop stops there instead of reading on from a stale position.
Dispatch dispatch_messages(KcpTransport *kt, KcpConnection *conn) {
    MemoryContext old = MemoryContextSwitchTo(kt->msg_cxt);
    bool ok = true;
    bool gone = false;
    // Remembered so that a close by a handler shows up as a difference, for instance when a reply
    // sent by kt_write fails on this same connection.
    uint32 closes = conn->closes;
    // While this is set, kt_remove_node does not free the connection but marks it as removed, so
    // that the pointers used in this loop stay valid.
    conn->dispatching = true;
    StringInfo in = &conn->input;
    // The smallest header is the legacy one; the decoder tells whether the
    // rest of a message is still missing.
    while (ok && static_cast<size_t>(in->len - in->cursor) >= kKcpLegacyHeaderSize) {
        int start = in->cursor;
        // The decoder advances this local cursor past the header and leaves in->cursor alone, so
        // an incomplete message is looked at again from its start when more bytes have come.
        size_t cursor = static_cast<size_t>(start);
        KcpHeader header;
        auto *bytes = reinterpret_cast<uint8_t *>(in->data);
        KcpDecodeResult rc =
            decode_header(kcp_server_env(), &header, bytes, static_cast<size_t>(in->len), &cursor);
        if (rc == kKcpInvalid) {
            // A TLS record (content type 20-23, major version 3) from a
            // peer that has keel.use_ssl on.
            bool tls_like = bytes[start] >= 0x14 && bytes[start] <= 0x17 && bytes[start + 1] == 3;
            ereport(WARNING,
                    (errmsg_internal("[Keel KCP %d %s] received invalid message, dropping it",
                                     kt_conn_node_id(conn), kt_conn_state_name(conn)),
                     tls_like ? errhint("The peer speaks TLS: keel.use_ssl must be the same on "
                                        "every node of the cluster.")
                              : 0,
                     errhidestmt(true), errhidecontext(true)));
            ok = false;
            break;
        }
        // The bytes stay in the buffer, and the compaction below moves them to the front for the
        // next read.
        if (rc == kKcpIncomplete)
            break;
        KT_LOG(KcpTransportDebug, conn, "parsing info: %u, %d, %u", static_cast<unsigned>(rc),
               header.sender_id, header.type);
        if (conn->node_id == -1 && !identify_connection(kt, conn, header.sender_id)) {
            ok = false;
            break;
        }
        // A connection speaks for one node only.
        if (header.sender_id != conn->node_id) {
            KT_MSG(WARNING, conn, "received a message from node %d on this connection",
                   header.sender_id);
            ok = false;
            break;
        }
        size_t header_size = cursor - static_cast<size_t>(start);
        // The length covers header and body: a header of 20 bytes with a body_length of 100 gives
        // 120, and the next message starts 120 bytes after this one.
        size_t total = header_size + header.body_length;
        // The handler works on a copy, because it may close the connection, which empties the
        // input buffer while the message is still in use.
        auto *copy = static_cast<uint8_t *>(palloc(total));
        memcpy(copy, bytes + start, total);
        if (!handle_message(kt, conn, header, copy, total, header_size))
            ok = false;
        pfree(copy);
        // This is tested before in->cursor is advanced, since after a close the buffer is already
        // reset and the old position means nothing. It also takes precedence over a failed
        // message, so the caller does not reset a connection that was closed already.
        if (conn->removed || conn->closes != closes) {
            gone = true;
            break;
        }
        in->cursor = start + static_cast<int>(total);
    }
    conn->dispatching = false;
    MemoryContextSwitchTo(old);
    // Frees whatever the handlers left in the message context. The connection and its buffer live
    // in TopMemoryContext and are not touched.
    MemoryContextReset(kt->msg_cxt);
    if (conn->removed) {
        // This carries out the removal that kt_remove_node put off. The caller gets kGone and must
        // not use the pointer again.
        connection_free(conn);
        return Dispatch::kGone;
    }
    if (gone)
        return Dispatch::kGone;
    // Moves the unread tail to the front so that the buffer does not grow with the stream. With
    // 100 bytes read and two messages of 40 handled, the cursor is at 80, and the last 20 bytes
    // move to offset 0.
    if (ok && in->cursor > 0) {
        int left = in->len - in->cursor;
        memmove(in->data, in->data + in->cursor, static_cast<size_t>(left));
        in->len = left;
        in->data[left] = '\0';
        in->cursor = 0;
    }
    return ok ? Dispatch::kKeep : Dispatch::kDrop;
}

// Clearing the readable bit matters as much as asking for input: the handler runs on each pass,
// and a stale bit would make it read again without a new event.
void keep_waiting(KcpConnection *conn) {
    conn->wanted = kKtReadable;
    conn->occurred &= ~kKtReadable;
}

// An idle connection without a deadline just waits. An expired one is dialled again if it is ours
// to dial; an anonymous slot gets its deadline pushed on and waits for accept_connection to fill
// it.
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

// The peer checks that a connection comes from the configured host of the
// node it names, so a dialled connection leaves from keel.host rather than
// from whatever address the route to the peer would pick (a second address,
// a virtual IP).  False after logging why.
bool bind_to_own_host(KcpConnection *conn, int sock, int family) {
    struct addrinfo *own = nullptr;
    // Service 0 lets the kernel choose the local port, so that only the address is fixed. The
    // family must be that of the address being dialled, or the bind would fail.
    int rc = resolve(keel_host, "0", family, AI_PASSIVE, &own);
    if (rc != 0) {
        KT_LOG(KcpTransportWarn, conn, "getting address info for own host %s failed: '%s'",
               keel_host, gai_strerror(rc));
        return false;
    }
    bool ok = bind(sock, own->ai_addr, own->ai_addrlen) == 0;
    // freeaddrinfo may overwrite errno, which the log line below prints through %m.
    int bind_errno = errno;
    freeaddrinfo(own);
    if (!ok) {
        errno = bind_errno;
        KT_LOG(KcpTransportWarn, conn, "binding the dialling socket to own host %s failed: '%m'",
               keel_host);
    }
    return ok;
}

// Starts a dial, or continues one when try_next_address has moved cur_addr on. The host is
// resolved only if no list is held, so one attempt walks through a single list in order. The
// outcome is an active connection, a pending connect or handshake, or a reset.
void process_init(KcpTransport *kt, KcpConnection *conn) {
    KT_LOG(KcpTransportLog, conn, "initializing connection to (%s:%s)", conn->host, conn->service);
    if (conn->addrs == nullptr) {
        int rc = resolve(conn->host, conn->service, AF_UNSPEC, 0, &conn->addrs);
        if (rc != 0) {
            KT_MSG(WARNING, conn, "getting address info for (%s:%s) failed: '%s'", conn->host,
                   conn->service, gai_strerror(rc));
            conn->addrs = nullptr;
            connection_reset(kt, conn);
            return;
        }
        conn->cur_addr = conn->addrs;
    }
    if (conn->cur_addr == nullptr) {
        KT_LOG(KcpTransportWarn, conn, "no address info for (%s:%s)", conn->host, conn->service);
        connection_reset(kt, conn);
        return;
    }
    // Looks for the first address for which a socket can be fully prepared. A failed preparation
    // closes the socket and goes on to the next address, and cur_addr stays on the address the
    // chosen socket belongs to.
    while (conn->sock < 0 && conn->cur_addr != nullptr) {
        struct addrinfo *a = conn->cur_addr;
        int s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s < 0) {
            KT_LOG(KcpTransportWarn, conn, "socket creation for (%s:%s) failed: '%m'", conn->host,
                   conn->service);
        } else if (!set_nonblocking(s)) {
            KT_LOG(KcpTransportWarn, conn, "failed to make socket non-blocking: '%m'");
            close(s);
        } else if (!set_nodelay(s)) {
            KT_LOG(KcpTransportWarn, conn, "failed to disable the Nagle algorithm: '%m'");
            close(s);
        } else if (!bind_to_own_host(conn, s, a->ai_family)) {
            close(s);
        } else {
            conn->sock = s;
            break;
        }
        conn->cur_addr = a->ai_next;
    }
    if (conn->sock < 0) {
        KT_LOG(KcpTransportWarn, conn, "socket setup for (%s:%s) failed", conn->host,
               conn->service);
        connection_reset(kt, conn);
        return;
    }
    KT_LOG(KcpTransportLog, conn, "trying to connect to (%s:%s)", conn->host, conn->service);
    // The TLS session is opened before connect(), because a connect that succeeds at once goes
    // straight into the first handshake step.
    if (conn->conn_ssl != nullptr)
        keel_tls_open(kt->ssl, conn->conn_ssl);
    if (connect(conn->sock, conn->cur_addr->ai_addr, conn->cur_addr->ai_addrlen) == 0) {
        connection_established(kt, conn, false);
    } else if (errno == EINPROGRESS || errno == EAGAIN) {
        KT_LOG(KcpTransportDetails, conn, "connection (%s:%s) IN PROGRESS", conn->host,
               conn->service);
        // A non-blocking connect reports its end, good or bad, by making the socket writable, so
        // this state waits for that and not for input.
        conn->wanted = kKtWritable;
        conn->deadline = now_sec() + kt->connect_timeout;
        set_state(conn, KT_CONNECTING);
    } else if (errno != EISCONN) {
        KT_LOG(KcpTransportWarn, conn, "connect failed: '%m'");
        try_next_address(kt, conn);
    }
}

void process_connect(KcpTransport *kt, KcpConnection *conn) {
    KT_LOG(KcpTransportDebug, conn, "%s starts", "process_connect");
    // Without an event the deadline is all there is to check. A timeout moves on to the next
    // address rather than resetting the connection.
    if (!(conn->occurred & kKtWritable)) {
        if (expired(conn->deadline))
            try_next_address(kt, conn);
        return;
    }
    conn->occurred &= ~kKtWritable;
    int error = 0;
    socklen_t len = sizeof error;
    // Being writable does not mean being connected. SO_ERROR holds the result of the connect, with
    // 0 for success and otherwise the error, such as ECONNREFUSED.
    if (getsockopt(conn->sock, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        KT_LOG(KcpTransportWarn, conn, "getting socket error status failed: '%m'");
        try_next_address(kt, conn);
        return;
    }
    if (error != 0) {
        KT_LOG(KcpTransportWarn, conn, "error when connecting: %s", strerror(error));
        if (error != EINPROGRESS)
            try_next_address(kt, conn);
        return;
    }
    connection_established(kt, conn, true);
}

// The next handshake step once the peer has sent something; a handshake
// that stalls is dropped at its deadline.  A dialled connection is dialled
// again after the reconnect delay, an accepted one returns to waiting.
void ssl_common_process(KcpTransport *kt, KcpConnection *conn) {
    // Read before the step, since the branches below depend on which side of the handshake this is
    // and the state may change under them.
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
        // An accepted peer has not named a node yet, so there is no host to compare its
        // certificate with; identify_connection does that at the first message. A dialled peer is
        // checked right away.
        switch_state_to_active(kt, conn);
    } else {
        tls_connected(kt, conn);
    }
}

// One read of at most 1024 bytes into the input buffer.  With TLS, bytes
// the record already holds decrypted are taken as well: the socket does not
// announce them again.
ssize_t read_input(KcpConnection *conn) {
    ssize_t total = 0;
    do {
        // Makes room for the bytes and the terminating zero, which enlargeStringInfo adds on its
        // own. It may move the buffer, so the write position is computed afterwards.
        enlargeStringInfo(&conn->input, kKtReadSize);
        char *at = conn->input.data + conn->input.len;
        ssize_t n = conn->conn_ssl ? keel_tls_read(conn->conn_ssl, at, kKtReadSize)
                                   : read(conn->sock, at, kKtReadSize);
        // Bytes gathered in earlier rounds are reported before an end or error met later. Only
        // when nothing was read does the caller see the 0 or the negative result.
        if (n <= 0)
            return total > 0 ? total : n;
        conn->input.len += static_cast<int>(n);
        conn->input.data[conn->input.len] = '\0';
        total += n;
    } while (conn->conn_ssl != nullptr && keel_tls_pending(conn->conn_ssl));
    return total;
}

// Handles one pass of an active connection: the timeout first, then one read, then the messages it
// completed. A failed or ended stream leads to a reset, while after kGone the connection is not
// touched again, as it may have been freed.
void process_active_conn(KcpTransport *kt, KcpConnection *conn) {
    bool readable = (conn->occurred & kKtReadable) != 0;
    // An accepted connection has until its deadline to name its node in a
    // whole message: bytes trickled by a stranger do not keep the slot.
    if (expired(conn->deadline) && (!readable || conn->node_id == -1)) {
        KT_LOG(KcpTransportDetails, conn, "data receive timeout has been reached");
        connection_reset(kt, conn);
        return;
    }
    if (!readable) {
        keep_waiting(conn);
        return;
    }
    KT_LOG(KcpTransportDebug, conn, "reading message from %s", conn->host ? conn->host : "unknown");
    if (conn->node_id != -1)
        conn->deadline = now_sec() + kt->recv_timeout;
    ssize_t n = read_input(conn);
    // Saved at once, because the logging that follows may change errno before the branches below
    // look at it.
    int read_errno = errno;
    KT_LOG(KcpTransportDebug, conn, "read return %zd on socket %d", n, conn->sock);
    if (n == 0) {
        KT_LOG(KcpTransportWarn, conn, "broken connection on socket %d", conn->sock);
        connection_reset(kt, conn);
        return;
    }
    if (n < 0) {
        if (read_errno == EINTR || read_errno == EAGAIN) {
            KT_LOG(KcpTransportDebug, conn, "non-critical read error on socket %d: '%s'",
                   conn->sock, strerror(read_errno));
            keep_waiting(conn);
        } else {
            KT_LOG(KcpTransportDebug, conn, "read error on socket %d: '%s'", conn->sock,
                   strerror(read_errno));
            connection_reset(kt, conn);
        }
        return;
    }
    switch (dispatch_messages(kt, conn)) {
    case Dispatch::kKeep:
        keep_waiting(conn);
        break;
    case Dispatch::kDrop:
        connection_reset(kt, conn);
        break;
    case Dispatch::kGone:
        break;
    }
}

// Sends the whole message or closes the connection. A connection that is null or not active drops
// the message silently, so callers must not take a return as delivery.
void kt_write(KcpConnection *conn, const uint8_t *bytes, size_t len) {
    if (conn == nullptr || conn->state->number != KT_ACTIVE)
        return;
    size_t done = 0;
    while (done < len) {
        // The socket may take part of the data, and the loop goes on after the bytes already sent.
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
        ssize_t n = conn->conn_ssl ? keel_tls_write(conn->conn_ssl, bytes + done, len - done)
                                   : send(conn->sock, bytes + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            continue;
        if (errno == EINTR) {
            CHECK_FOR_INTERRUPTS();
            continue;
        }
        // A full socket buffer counts as an error too: a peer that does not
        // read is dropped rather than waited for.
        KT_LOG(KcpTransportDetails, conn, "failed to send to socket %d: '%m'", conn->sock);
        bool dialled = is_dialled(conn);
        close_connection(conn);
        // Closing leaves no deadline, so a dialled connection left idle would not be dialled
        // again. KT_INIT makes the next pass dial, without the reconnect delay.
        if (dialled)
            set_state(conn, KT_INIT);
        return;
    }
}

}  // namespace

// A null connection gives -2, which keeps log lines about the transport itself apart from those of
// an anonymous connection, which show -1.
int kt_conn_node_id(const KcpConnection *conn) { return conn ? conn->node_id : -2; }
const char *kt_conn_state_name(const KcpConnection *conn) {
    return conn ? conn->state->name : "NIL";
}

// Accepts numbers from outside the table, such as one read back from the status mirror, and checks
// the range before indexing.
const char *kt_state_name(int number) {
    if (number >= 0 && number <= KT_ACTIVE)
        return kStates[number].name;
    return "UNKNOWN";
}

// Builds the transport and does not return until the listening socket is open. It then starts the
// first dials and fills the status mirror. The addresses in nodes are copied, so the caller keeps
// its array.
KcpTransport *kt_init(const KtNodeAddr *nodes, int count) {
    auto *kt = static_cast<KcpTransport *>(
        MemoryContextAllocZero(TopMemoryContext, sizeof(KcpTransport)));
    // The delays and timeouts are in seconds and the status log interval is in milliseconds. As
    // the next log time is set to now, the first kt_process pass writes a status log.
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
    kt->msg_cxt = AllocSetContextCreate(TopMemoryContext, "Keel message memory context",
                                        0, 8192, ALLOCSET_DEFAULT_MAXSIZE);
    KT_LOG(KcpTransportDetails, nullptr, "keel_use_ssl is set to %s",
           keel_use_ssl ? "(true)" : "(false)");
    if (keel_use_ssl) {
        kt->ssl = keel_tls_state_new();
        keel_tls_init(kt->ssl);
        KT_MSG(LOG, nullptr, "Keel SSL init");
    }

    // The port may still be held by another process, so the attempt is repeated every
    // reconnect_delay. WL_LATCH_SET is not asked for, so a set latch does not cut the wait short;
    // interrupts are handled after each wait.
    while (!start_server(kt)) {
        KT_LOG(KcpTransportWarn, nullptr,
               "Keel server start on (%s:%d) failed. Waiting for %ld seconds...", keel_host,
               keel_port, static_cast<long>(kt->reconnect_delay));
        (void)WaitLatch(MyLatch, WL_TIMEOUT | WL_EXIT_ON_PM_DEATH,
                        kt->reconnect_delay * 1000, PG_WAIT_EXTENSION);
        CHECK_FOR_INTERRUPTS();
    }
    KT_MSG(LOG, nullptr, "Keel server started on (%s:%d)", keel_host, keel_port);
    KT_LOG(KcpTransportDetails, nullptr, "server socket is %d", kt->listen_sock);

    // Both the entries and the list cells must outlive the caller's memory context.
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
        // For a dialled connection this runs process_init and sends the connect out now; for an
        // anonymous slot it is process_idle, which has nothing to do yet.
        conn->state->handler(kt, conn);
    }
    kt_status_reset();
    foreach_ptr(KcpPeer, p, kt->peers) {
        if (p->node_id != keel_id)
            kt_status_add(p->node_id, p->host, p->port, state_number_of(kt, p->node_id),
                          since_of(kt, p->node_id), p->established);
    }
    return kt;
}

void kt_set_node_controller(KcpTransport *kt, NodeController *nc) { kt->nc = nc; }

// Lists the sockets to wait for, the listening socket first, with a null connection by which
// kt_process recognises it. Entries beyond capacity are left out, so the array needs one place
// more than there are connections.
int kt_get_wait_events(KcpTransport *kt, KtWaitEvent *out, int capacity) {
    int n = 0;
    if (n < capacity)
        out[n++] = {kKtReadable, kt->listen_sock, nullptr};
    foreach_ptr(KcpConnection, c, kt->connections) {
        if (c->sock >= 0 && c->wanted != 0 && n < capacity)
            out[n++] = {c->wanted, c->sock, c};
    }
    return n;
}

// One pass of the transport: it accepts new peers, notes the events, runs the handlers, trims
// surplus slots and refreshes the status mirror. It must also be called when nothing occurred,
// since deadlines are checked in the handlers.
void kt_process(KcpTransport *kt, const KtOccurred *events, int count) {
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
        if (ev.sock == kt->listen_sock && ev.conn == nullptr) {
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
    // The handler runs for connections without an event too, which is how idle, connect, handshake
    // and receive timeouts come to be noticed.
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
    foreach_ptr(KcpPeer, p, kt->peers) {
        if (p->node_id != keel_id)
            kt_status_update(p->node_id, p->host, p->port, state_number_of(kt, p->node_id),
                             since_of(kt, p->node_id), p->established);
    }
}

// Raises an error if no connection carries the node's id, which includes a larger node that has
// not identified itself yet. If the connection exists but is not active, the message is dropped in
// kt_write without notice.
void kt_send(KcpTransport *kt, int32 node_id, const uint8_t *bytes, size_t len) {
    KcpConnection *conn = find_connection(kt, node_id);
    if (conn == nullptr)
        KT_MSG(ERROR, nullptr, "message sending failed: connection does not exist");
    kt_write(conn, bytes, len);
}

void kt_broadcast(KcpTransport *kt, const uint8_t *bytes, size_t len) {
    // An accepted connection hears the cluster only once its peer has been
    // checked to be the node it names.
    foreach_ptr(KcpConnection, c, kt->connections) {
        if (c->node_id != -1)
            kt_write(c, bytes, len);
    }
}

// Unlike kt_init this does not run the handler, so a node with a smaller id is dialled on the next
// kt_process pass. The host must not be null, as it is copied with pstrdup.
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

// Takes the node's connection, peer entry and status row away. It may be called from a message
// handler, even for the connection that delivered the message.
void kt_remove_node(KcpTransport *kt, int32 node_id) {
    KcpConnection *conn = find_connection(kt, node_id);
    if (conn == nullptr) {
        // A node with a larger id that has not connected is represented by one of the
        // interchangeable slots, so a free one goes in its place. If none is free, kt_process
        // trims the surplus later.
        foreach_ptr(KcpConnection, c, kt->connections) {
            if (c->node_id == -1 && c->sock < 0) {
                conn = c;
                break;
            }
        }
    }
    if (conn != nullptr) {
        // Unlisting comes first, so that a running kt_process pass skips the connection from then
        // on.
        kt->connections = list_delete_ptr(kt->connections, conn);
        // The dispatch loop running for this connection frees it once the
        // handler returns.
        if (conn->dispatching) {
            // The socket is closed right away, so nothing more is sent to the node, while the
            // memory remains until dispatch_messages sees the removed mark.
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
