// The pooler's TLS layer: up to three process-wide contexts (no peer
// verification, verify when offered, verify required), one connection
// record per session, handshakes, reads and writes whose bytes travel
// through callbacks of the stream above (so only the calling coroutine
// waits), and close.
#pragma once

#include <openssl/ssl.h>
#include <stddef.h>
#include <stdint.h>

// What the context set-up reads from the pooler's settings mirror and the
// server's settings.  The worker fills it on its first thread, holding the
// mirror's shared locks of wendrel.ssl_cert and wendrel.ssl_key.
struct wd_ssl_settings {
    int verify_mode;                // 0, or 2 when a trusted directory is set
    const char *trusted_certs_dir;  // may be NULL
    const char *pooler_cert;        // wendrel.ssl_cert; NULL when never set
    const char *pooler_key;         // wendrel.ssl_key; NULL when never set
    const char *server_cert_file;   // ssl_cert_file
    const char *server_key_file;    // ssl_key_file
    int min_protocol;               // ssl_min_protocol_version: 0 none, 1..4 TLSv1..TLSv1.3
    int max_protocol;               // ssl_max_protocol_version
    const char *dh_params_file;     // ssl_dh_params_file; may be empty
    const char *ecdh_curve;         // ssl_ecdh_curve
    const char *ciphers;            // ssl_ciphers
};

struct wd_ssl_ctx_params {
    int32_t verify_mode;
    const char *cert_file;
    const char *key_file;
    const char *trusted_certs_dir;
    bool auto_retry;
    bool allow_compression;
};

struct wd_ssl_conn {
    int64_t last_result;
    int (*read_callback)(BIO *bio, char *buffer, int length);
    int (*write_callback)(BIO *bio, const char *buffer, int length);
    void *user_data;
    int32_t state;
    bool in_use;
    bool bio_installed;
    bool callback_bio;
    bool may_shut_down;
    SSL *ssl;
    X509 *peer_certificate;
};

int keel_tls_init(const wd_ssl_settings *settings);
void keel_tls_deinit();
SSL_CTX *wd_ssl_ctx_new(const wd_ssl_ctx_params *params, const wd_ssl_settings *settings);

int wd_ssl_open(wd_ssl_conn *conn, int context_index);
int wd_ssl_authenticate_as_server(wd_ssl_conn *conn);
int wd_ssl_authenticate_as_client(wd_ssl_conn *conn);
int64_t wd_ssl_conn_read(wd_ssl_conn *conn, void *buffer, size_t size);
int64_t wd_ssl_conn_write(wd_ssl_conn *conn, const void *bytes, size_t length);
void keel_tls_close(wd_ssl_conn *conn);

bool wd_check_ssl_key_file_permissions(const char *path);

// Subject or issuer as "/CN=..." text (allocated with the pooler allocator).
char *X509_NAME_to_cstring(X509_NAME *name);
