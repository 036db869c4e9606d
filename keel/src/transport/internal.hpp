// What the transport's own files share: the connection steps of the state
// table and the helpers both the dialler and the listener use.  Nothing
// outside keel/src/transport includes this.
#pragma once

#include "host/pg.hpp"

#include <sys/types.h>

#include "transport/transport.hpp"

struct addrinfo;

namespace keel::transport {

// Wall-clock seconds and milliseconds; a deadline of -1 never expires.
int64 now_sec();
int64 now_ms();
bool expired(int64 deadline);

// A dialled connection is one to a node with a smaller id than ours.
bool is_dialled(const KcpConnection *conn);
KcpPeer *find_peer(KcpTransport *kt, int32 node_id);
KcpConnection *find_connection(KcpTransport *kt, int32 node_id);

// getaddrinfo for stream sockets; its return code.
int resolve(const char *host, const char *service, int family, int flags, struct addrinfo **out);
bool set_nonblocking(int sock);
bool set_nodelay(int sock);

void set_state(KcpConnection *conn, KcpConnStateId id);
void kt_ssl_close(KcpConnection *conn);
void close_connection(KcpConnection *conn);
// Closes and waits the reconnect delay before the next attempt.
void connection_reset(KcpTransport *kt, KcpConnection *conn);
void switch_state_to_active(KcpTransport *kt, KcpConnection *conn);
void connection_free(KcpConnection *conn);
void keep_waiting(KcpConnection *conn);

// TLS handshake steps both sides take.
int ssl_handshake_step(KcpTransport *kt, KcpConnection *conn, bool accept);
void ssl_common_switch_state(KcpTransport *kt, KcpConnection *conn, bool accept);
void tls_refused(KcpConnection *conn, bool accept);

// State handlers: idle and the handshake (transport.cpp), init and
// connect (dialler.cpp), active (framing.cpp).
void process_idle(KcpTransport *kt, KcpConnection *conn);
void ssl_common_process(KcpTransport *kt, KcpConnection *conn);
void process_init(KcpTransport *kt, KcpConnection *conn);
void process_connect(KcpTransport *kt, KcpConnection *conn);
void process_active_conn(KcpTransport *kt, KcpConnection *conn);

// Dialler: the dialled peer finished its TLS handshake.
void tls_connected(KcpTransport *kt, KcpConnection *conn);

// Listener.
bool start_server(KcpTransport *kt, char *why, size_t why_len);
void accept_connection(KcpTransport *kt);
bool identify_connection(KcpTransport *kt, KcpConnection *conn, int32 sender);

// Status mirror: every peer's entry at start, and their refresh each pass.
void kt_status_start(KcpTransport *kt);
void kt_status_refresh(KcpTransport *kt);

}  // namespace keel::transport
