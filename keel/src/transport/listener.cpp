// The listening side of the control channel: the listening socket on
// keel.host and keel.port, accepted connections in the anonymous waiting
// slots, and the check that gives such a connection the identity of the node
// it names (its configured host, and with TLS its certificate).
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
CRV_PG_END

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "basics/settings.hpp"
#include "transport/internal.hpp"
#include "transport/tls.hpp"
#include "transport/transport.hpp"

namespace keel::transport {

namespace {

// The host of an accepted peer must be the configured host of the node it
// claims to be: anyone else who reaches keel.port could speak for that node.
bool peer_address_matches(const KcpConnection *conn, const KcpPeer *peer) {
    struct addrinfo *addrs = nullptr;
    if (resolve(peer->host, nullptr, AF_INET, 0, &addrs) != 0)
        return false;
    bool match = false;
    for (struct addrinfo *a = addrs; a != nullptr && !match; a = a->ai_next) {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(a->ai_addr);
        match = sin->sin_addr.s_addr == conn->peer_addr.s_addr;
    }
    freeaddrinfo(addrs);
    return match;
}

}  // namespace

// Opens the listening socket; false after logging why (at the transport's
// warning category) with the OS error in `why`.
bool start_server(KcpTransport *kt, char *why, size_t why_len) {
    snprintf(why, why_len, "no usable address");
    char service[32];
    snprintf(service, sizeof service, "%d", keel_port);
    struct addrinfo *addrs = nullptr;
    int rc = resolve(keel_host, service, AF_UNSPEC, AI_PASSIVE, &addrs);
    if (rc != 0) {
        KT_LOG(KcpTransportWarn, nullptr, "getting address info for server socket failed: '%s'",
               gai_strerror(rc));
        snprintf(why, why_len, "%s", gai_strerror(rc));
        return false;
    }
    int sock = -1;
    for (struct addrinfo *a = addrs; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET6)
            continue;
        int s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s < 0) {
            snprintf(why, why_len, "%s", strerror(errno));
            continue;
        }
        if (!set_nonblocking(s)) {
            KT_LOG(KcpTransportWarn, nullptr, "failed to make accepted socket non-blocking: '%m'");
            close(s);
            continue;
        }
        int on = 1;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
            KT_LOG(KcpTransportWarn, nullptr,
                   "allowing reuse of address and port on server socket failed");
        // No SO_REUSEPORT: a second process on the same keel.port must fail
        // as in use rather than share the connections with this one.
        if (bind(s, a->ai_addr, a->ai_addrlen) == 0) {
            sock = s;
            break;
        }
        snprintf(why, why_len, "%s", strerror(errno));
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
        snprintf(why, why_len, "%s", strerror(errno));
        KT_LOG(KcpTransportWarn, nullptr, "listen on socket failed");
        close(sock);
        return false;
    }
    kt->listen_sock = sock;
    return true;
}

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
    slot->deadline = now_sec() + kt->recv_timeout;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    if (slot->conn_ssl != nullptr) {
        keel_tls_open(kt->ssl, slot->conn_ssl);
        int rc = ssl_handshake_step(kt, slot, true);
        if (rc == -1) {
            KT_LOG(KcpTransportWarn, slot, "failed to make TLS accept from '%s', socket %d", text,
                   sock);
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
    KcpPeer *peer = find_peer(kt, sender);
    if (peer == nullptr) {
        KT_MSG(WARNING, conn, "received a message from an unknown node %d", sender);
        return false;
    }
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &conn->peer_addr, text, sizeof text);
    // Only nodes with a larger id dial us, and only once at a time.
    if (sender <= keel_id || find_connection(kt, sender) != nullptr) {
        KT_MSG(WARNING, conn, "node %d cannot connect to this node from '%s', dropping it", sender,
               text);
        return false;
    }
    if (!peer_address_matches(conn, peer)) {
        KT_MSG(WARNING, conn, "connection from '%s' claims node %d, whose host is %s, dropping it",
               text, sender, peer->host);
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
    conn->deadline = now_sec() + kt->recv_timeout;
    conn->host = MemoryContextStrdup(TopMemoryContext, peer->host);
    snprintf(conn->service, sizeof conn->service, "%d", peer->port);
    peer->established++;
    kt_status_add(sender, peer->host, peer->port, conn->state->number, conn->since,
                  peer->established);
    return true;
}

}  // namespace keel::transport
