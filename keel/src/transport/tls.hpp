// TLS for the control channel: one context per worker, built from the
// server's own TLS settings and keel's certificate files, and one record per
// connection driving a stepwise handshake, reads, writes and close over the
// transport's non-blocking socket.
//
// Nothing here raises a server error from inside an OpenSSL callback: what a
// callback learns is kept in the record and reported after the OpenSSL call
// has returned.
#pragma once

#include "host/pg.hpp"

#include <openssl/ssl.h>

namespace keel {

struct KeelTlsContext {
    bool verify_locations_loaded;
    char cert_file[1024];
    char key_file[1024];
    SSL_CTX *context;
};

// What the certificate check saw of a certificate it refused; filled by the
// verify callback, logged once the handshake step returns.
struct KeelTlsVerifyFailure {
    bool present;
    int depth;
    char reason[256];
    bool cert_known;
    char subject[512];
    char issuer[512];
    char serial[128];
};

struct Keel_SSL {
    int64 last_result;
    int sock;
    int wait_direction;  // 2 read, 4 write, 0 none
    bool in_use;
    bool bio_attached;
    bool may_shut_down;
    SSL *ssl;
    X509 *peer_cert;
    KeelTlsVerifyFailure verify;
    // The first bytes the peer sent on this connection: a peer that speaks
    // the control protocol in the clear is told apart from a TLS failure.
    unsigned char first_bytes[4];
    int first_len;
};

KeelTlsContext *keel_tls_state_new();
int keel_tls_init(KeelTlsContext *tls);

Keel_SSL *keel_ssl_new();
void keel_ssl_free(Keel_SSL *rec);

void keel_tls_open(KeelTlsContext *tls, Keel_SSL *rec);
// 0 handshake complete, 1 call again when the socket is readable, -1 failed.
int keel_tls_server_accept(KeelTlsContext *tls, Keel_SSL *rec);
int keel_tls_client_connect(KeelTlsContext *tls, Keel_SSL *rec);
// Bytes moved, or -1 with errno EAGAIN (try again when readable) or
// ECONNRESET (the connection is dead).
int64 keel_tls_read(Keel_SSL *rec, void *buffer, size_t size);
int64 keel_tls_write(Keel_SSL *rec, const void *bytes, size_t length);
// Decrypted bytes already held by the record: the socket will not signal
// them again.
bool keel_tls_pending(const Keel_SSL *rec);
void keel_tls_close(Keel_SSL *rec);

// Whether the verified peer certificate names `host` (a DNS name or an
// address literal) in its subject alternative names or common name.
bool keel_tls_peer_names_host(const Keel_SSL *rec, const char *host);
// Whether the peer opened with a control-protocol header in the clear.
bool keel_tls_peer_spoke_plain(const Keel_SSL *rec);

}  // namespace keel
