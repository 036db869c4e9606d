// The dialling side of the control channel: this node dials every node with
// a smaller id, from its own keel.host, address by address, and with TLS
// checks that the peer's certificate names the host it dialled.
#include "host/pg.hpp"

// Opens one non-blocking TCP connection to a peer and carries it up to the active state.
// process_init resolves the peer's name, prepares a socket and starts the connect; process_connect
// picks up the result once the socket turns writable. Both end in connection_established, which
// goes active at once or through the TLS handshake. Failures on one address go to
// try_next_address, which re-enters process_init, while running out of addresses resets the
// connection. The position in the address list lives in conn->cur_addr.
CRV_PG_BEGIN
#include "miscadmin.h"
CRV_PG_END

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

// Declared early because the calls form a ring: connection_established, try_next_address,
// process_init and back.
void try_next_address(KcpTransport *kt, KcpConnection *conn);

// The dialled TCP connection is up: without TLS it is ready, with TLS the
// client handshake starts.
void connection_established(KcpTransport *kt, KcpConnection *conn, bool deferred) {
    if (conn->conn_ssl == nullptr) {
        switch_state_to_active(kt, conn);
        return;
    }
    // The step returns -1 on failure, 1 while the handshake needs more traffic, and anything else
    // counts as finished.
    switch (ssl_handshake_step(kt, conn, false)) {
    case -1:
        if (deferred)
            KT_LOG(KcpTransportWarn, conn, "failed to process TLS connect: '%m'");
        else
            KT_LOG(KcpTransportWarn, conn, "failed to try TLS connect: '%m'");
        try_next_address(kt, conn);
        break;
    case 1:
        KT_LOG(KcpTransportLog, conn, "TLS connection (%s:%s) IN PROGRESS", conn->host,
               conn->service);
        ssl_common_switch_state(kt, conn, false);
        break;
    default: tls_connected(kt, conn); break;
    }
}

void try_next_address(KcpTransport *kt, KcpConnection *conn) {
    KT_LOG(KcpTransportDebug, conn, "%s starts", "try_next_address");
    // With addresses A and B, a failure on A moves to B and a failure on B gives null, which ends
    // the round. Every call moves forward, so the recursion through process_init is bounded by the
    // list's length.
    conn->cur_addr = conn->cur_addr ? conn->cur_addr->ai_next : nullptr;
    if (conn->cur_addr == nullptr) {
        connection_reset(kt, conn);
        return;
    }
    kt_ssl_close(conn);
    if (conn->sock >= 0)
        close(conn->sock);
    // process_init creates a socket only while this is negative; a stale number would make it
    // connect on a closed descriptor.
    conn->sock = -1;
    set_state(conn, KT_INIT);
    process_init(kt, conn);
}

// The peer checks that a connection comes from the configured host of the
// node it names, so a dialled connection leaves from keel.host rather than
// from whatever address the route to the peer would pick (a second address,
// a virtual IP).  False after logging why.
bool bind_to_own_host(KcpConnection *conn, int sock, int family) {
    struct addrinfo *own = nullptr;
    // Service "0" lets the kernel choose the source port. The family must match the peer address,
    // since an IPv4 socket cannot bind an IPv6 address.
    int rc = resolve(keel_host, "0", family, AI_PASSIVE, &own);
    if (rc != 0) {
        KT_LOG(KcpTransportWarn, conn, "getting address info for own host %s failed: '%s'",
               keel_host, gai_strerror(rc));
        return false;
    }
    bool ok = bind(sock, own->ai_addr, own->ai_addrlen) == 0;
    // freeaddrinfo may change errno, and the '%m' below prints errno, so the bind error is kept
    // across it.
    int bind_errno = errno;
    freeaddrinfo(own);
    if (!ok) {
        errno = bind_errno;
        KT_LOG(KcpTransportWarn, conn, "binding the dialling socket to own host %s failed: '%m'",
               keel_host);
    }
    return ok;
}

}  // namespace

// The dialled peer finished its handshake: it must hold a certificate for
// the host this node dialled.
void tls_connected(KcpTransport *kt, KcpConnection *conn) {
    if (!keel_tls_peer_names_host(conn->conn_ssl, conn->host)) {
        KT_MSG(WARNING, conn, "certificate of node %d does not name its host %s, dropping it",
               conn->node_id, conn->host);
        // A wrong certificate resets the whole connection, unlike a failed handshake step, which
        // moves on to the next address.
        connection_reset(kt, conn);
        return;
    }
    switch_state_to_active(kt, conn);
}

void process_init(KcpTransport *kt, KcpConnection *conn) {
    KT_LOG(KcpTransportLog, conn, "initializing connection to (%s:%s)", conn->host, conn->service);
    // The list is resolved once and kept while its addresses are tried; a re-entry from
    // try_next_address must not restart at the first one.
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
    // Local setup failures skip to the next address here. Success breaks out before the advance,
    // so cur_addr still matches the socket when connect uses it.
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
    // Comes before connect, which may succeed at once and start the handshake straight away.
    if (conn->conn_ssl != nullptr)
        keel_tls_open(kt->ssl, conn->conn_ssl);
    if (connect(conn->sock, conn->cur_addr->ai_addr, conn->cur_addr->ai_addrlen) == 0) {
        connection_established(kt, conn, false);
    } else if (errno == EINPROGRESS || errno == EAGAIN) {
        KT_LOG(KcpTransportDetails, conn, "connection (%s:%s) IN PROGRESS", conn->host,
               conn->service);
        // A pending connect reports its end, good or bad, by making the socket writable. With a
        // connect_timeout of 5, an attempt begun at second 100 gets deadline 105.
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
    if (!(conn->occurred & kKtWritable)) {
        if (expired(conn->deadline))
            try_next_address(kt, conn);
        return;
    }
    conn->occurred &= ~kKtWritable;
    int error = 0;
    socklen_t len = sizeof error;
    // Writable does not mean connected: SO_ERROR holds the outcome, 0 for success.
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

}  // namespace keel::transport
