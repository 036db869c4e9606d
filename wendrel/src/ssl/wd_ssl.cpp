// TLS contexts, sessions over the callback BIO, handshakes, reads, writes
// and the key-file permission check.
#include "ssl/wd_ssl.hpp"

#include <errno.h>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/wd_current.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_assert.hpp"
#include "utils/wd_host_sink.hpp"
#include "utils/wd_string.hpp"

namespace {

// Runs TLS for the pooler on top of OpenSSL. keel_tls_init has to succeed first: it fills
// g_contexts, from which later connections are made. A connection then goes through wd_ssl_open,
// one of the two authenticate calls, reads and writes, and keel_tls_close, with its state kept in
// the caller's wd_ssl_conn. When callback_bio is set, the encrypted bytes pass through a custom
// BIO that calls the record's own callbacks. A fatal TLS or I/O error clears may_shut_down, which
// makes the close skip the shutdown message.
constexpr int k_contexts = 3;

// The index is also the verify mode the context was built with. Slots that the settings do not ask
// for stay null, and wd_ssl_open refuses them.
SSL_CTX *g_contexts[k_contexts];
bool g_initialised = false;
// The raw settings (0 to 4), not OpenSSL's version constants. They are kept only to name the
// allowed range when a handshake fails.
int g_min_protocol = 0;
int g_max_protocol = 0;

std::once_flag g_bio_method_once;
BIO_METHOD *g_bio_method = nullptr;

// A message for the server log itself (LOG level), not the pooler's queue.
void internal__server_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void internal__server_log(const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 1023 characters plus the terminating zero.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    wd_host_sink_get().log_line(line);
}

// Zero means "no limit" and is passed through as 0, so the caller can tell it from -1, a setting
// outside 0 to 4.
int internal__protocol(int setting) {
    switch (setting) {
    case 0: return 0;
    case 1: return TLS1_VERSION;
    case 2: return TLS1_1_VERSION;
    case 3: return TLS1_2_VERSION;
    case 4: return TLS1_3_VERSION;
    default: return -1;
    }
}

const char *internal__protocol_name(int setting, bool minimum) {
    switch (setting) {
    // An unset limit is shown as the end of the range on its side: TLSv1 for the minimum and
    // TLSv1.3 for the maximum.
    case 0: return minimum ? "TLSv1" : "TLSv1.3";
    case 1: return "TLSv1";
    case 2: return "TLSv1.1";
    case 3: return "TLSv1.2";
    case 4: return "TLSv1.3";
    default: return "(unrecognized)";
    }
}

// BIO methods over the record's callbacks.
int wd_ssl_read(BIO *bio, char *buffer, int length) {
    wd_log_debug("%s: %d", "wd_ssl_read", length);
    // Retry flags left from an earlier call would make OpenSSL report WANT_READ for a result that
    // is final, and the callers panic on that.
    BIO_clear_retry_flags(bio);
    if (!buffer)
        return 0;
    // The app data is the connection record set in internal__setup_bio, so the record must keep
    // its address for as long as the SSL object lives.
    auto *conn = static_cast<wd_ssl_conn *>(BIO_get_app_data(bio));
    return conn->read_callback(bio, buffer, length);
}

int wd_ssl_write(BIO *bio, const char *buffer, int length) {
    wd_log_debug("%s: %d", "wd_ssl_write", length);
    BIO_clear_retry_flags(bio);
    if (!buffer)
        return 0;
    auto *conn = static_cast<wd_ssl_conn *>(BIO_get_app_data(bio));
    return conn->write_callback(bio, buffer, length);
}

// OpenSSL flushes the BIO during a handshake and treats a result of 0 as failure, so the flush has
// to answer 1 although there is nothing to do. Commands not listed answer 0, meaning unsupported.
long internal__bio_ctrl(BIO *bio, int command, long number, void *) {
    switch (command) {
    case BIO_CTRL_FLUSH: return 1;  // nothing is buffered here
    case BIO_CTRL_GET_CLOSE: return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE: BIO_set_shutdown(bio, (int)number); return 1;
    default: return 0;
    }
}

int internal__bio_create(BIO *bio) {
    // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    BIO_set_shutdown(bio, BIO_NOCLOSE);  // descriptor -1: nothing to close
    return 1;
}

int internal__bio_destroy(BIO *) { return 1; }

// Runs once per process through g_bio_method_once. The global is set only after every method is in
// place, so a failure leaves it null, and later handshakes that need the callback BIO log that it
// could not be set.
void internal__create_bio_method() {
    int index = BIO_get_new_index();
    if (index == -1)
        return;
    BIO_METHOD *m = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "PostgreSQL backend socket");
    if (!m)
        return;
    if (!BIO_meth_set_read(m, wd_ssl_read) || !BIO_meth_set_write(m, wd_ssl_write) ||
        !BIO_meth_set_ctrl(m, internal__bio_ctrl) ||
        !BIO_meth_set_create(m, internal__bio_create) ||
        !BIO_meth_set_destroy(m, internal__bio_destroy)) {
        BIO_meth_free(m);
        return;
    }
    g_bio_method = m;
}

// Makes certificate text fit for the log: bytes outside printable ASCII become \xNN, and long text
// keeps its end, where the most specific part of a name usually stands. For 100 bytes the copy
// starts at byte 29, and its first three characters become dots, so bytes 32 to 99 remain. The
// caller frees the result with wd_free; it is null when memory runs out.
char *internal__pg_clean_ascii(const char *text) {
    size_t length = strlen(text);
    const char *start = text;
    bool cut = length > 71;
    if (cut) {
        start = text + length - 71;
        length = 71;
    }
    // A byte grows to at most four characters, as 0x0a does to "\x0a"; the extra one is for the
    // terminating zero.
    auto *out = static_cast<char *>(wd_calloc(length * 4 + 1));
    if (!out)
        return nullptr;
    char *p = out;
    for (size_t i = 0; i < length; ++i) {
        unsigned char ch = (unsigned char)start[i];
        if (cut && i < 3)
            ch = '.';
        if (ch >= 32 && ch <= 126)
            *p++ = (char)ch;
        else
            p += sprintf(p, "\\x%02x", ch);
    }
    *p = '\0';
    return out;
}

// OpenSSL calls this for each certificate it checks in the chain. A passing result goes back
// unchanged and a failure stays a failure, so the callback adds log lines but does not alter the
// verdict.
int wd_ssl_verify_cb(int ok, X509_STORE_CTX *store) {
    if (ok)
        return ok;
    int depth = X509_STORE_CTX_get_error_depth(store);
    int error = X509_STORE_CTX_get_error(store);
    wd_log_warning("[SSL] client certificate verification failed at depth %d: %s.", depth,
                   X509_verify_cert_error_string(error));
    // A lone self-signed certificate gets just the warning above, without the dump of its fields.
    if (error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)
        return 0;
    X509 *certificate = X509_STORE_CTX_get_current_cert(store);
    if (certificate) {
        // These names come from the peer and have not been verified, so they are cleaned before
        // they reach the log. Each of the four strings is a separate allocation, freed below.
        char *subject = X509_NAME_to_cstring(X509_get_subject_name(certificate));
        char *issuer = X509_NAME_to_cstring(X509_get_issuer_name(certificate));
        char *clean_subject = subject ? internal__pg_clean_ascii(subject) : nullptr;
        char *clean_issuer = issuer ? internal__pg_clean_ascii(issuer) : nullptr;
        char *serial = nullptr;
        BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(certificate), nullptr);
        if (bn)
            serial = BN_bn2dec(bn);
        wd_log_error(
            "[SSL] failed certificate data (unverified): subject \"%s\", serial number %s, issuer "
            "\"%s\".",
            clean_subject ? clean_subject : "", serial ? serial : "unknown",
            clean_issuer ? clean_issuer : "");
        OPENSSL_free(serial);
        BN_free(bn);
        wd_free(clean_subject);
        wd_free(clean_issuer);
        wd_free(subject);
        wd_free(issuer);
    }
    return 0;
}

void wd_ssl_info_cb(const SSL *ssl, int where, int value) {
    // Lower levels are more verbose, so this leaves before the state text is looked up when debug
    // messages are off.
    if (wd_log_level() > WD_LOG_DEBUG)
        return;
    const char *state = SSL_state_string_long(ssl);
    switch (where) {
    case SSL_CB_HANDSHAKE_START: wd_log_debug("SSL: handshake start: \"%s\"", state); break;
    case SSL_CB_HANDSHAKE_DONE: wd_log_debug("SSL: handshake done: \"%s\"", state); break;
    case SSL_CB_CONNECT_LOOP: wd_log_debug("SSL: connect loop: \"%s\"", state); break;
    case SSL_CB_CONNECT_EXIT: wd_log_debug("SSL: connect exit (%d): \"%s\"", value, state); break;
    case SSL_CB_ACCEPT_LOOP: wd_log_debug("SSL: accept loop: \"%s\"", state); break;
    case SSL_CB_ACCEPT_EXIT: wd_log_debug("SSL: accept exit (%d): \"%s\"", value, state); break;
    case SSL_CB_READ_ALERT: wd_log_debug("SSL: read alert (0x%04x): \"%s\"", value, state); break;
    case SSL_CB_WRITE_ALERT: wd_log_debug("SSL: write alert (0x%04x): \"%s\"", value, state); break;
    default: break;
    }
}

// DH parameters: the server's file when one is set, else the built-in
// 2048-bit MODP group of RFC 3526 (group 14, generator 2).
bool internal__set_dh(SSL_CTX *ctx, const char *file) {
    // Stays null until usable parameters are found, and that null selects the built-in group
    // below. A file that is missing, unreadable or invalid is therefore logged but does not stop
    // the start-up.
    EVP_PKEY *parameters = nullptr;
    if (file && *file) {
        BIO *in = BIO_new_file(file, "r");
        if (!in) {
            int saved = errno;
            errno = saved;
            wd_log_error("could not open DH parameters file \"%s\": %m", file);
        } else {
            parameters = PEM_read_bio_Parameters(in, nullptr);
            BIO_free(in);
            if (!parameters) {
                wd_log_error("could not load DH parameters file");
            } else {
                // A file can parse well and still hold unsuitable numbers, so the parameters are
                // checked before they are accepted.
                EVP_PKEY_CTX *check = EVP_PKEY_CTX_new_from_pkey(nullptr, parameters, nullptr);
                bool valid = check && EVP_PKEY_param_check(check) == 1;
                EVP_PKEY_CTX_free(check);
                if (!valid) {
                    wd_log_error("invalid DH parameters");
                    EVP_PKEY_free(parameters);
                    parameters = nullptr;
                }
            }
        }
    }
    if (!parameters) {
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                             const_cast<char *>("modp_2048"), 0),
            OSSL_PARAM_construct_end(),
        };
        // The steps depend on each other: the generation has to be initialised before the group
        // name can be set, and the name has to be set before the parameters are produced. With no
        // fallback left, a failure here fails the whole context.
        if (!pctx || EVP_PKEY_paramgen_init(pctx) <= 0 ||
            EVP_PKEY_CTX_set_params(pctx, params) <= 0 ||
            EVP_PKEY_paramgen(pctx, &parameters) <= 0) {
            wd_log_debug("DH load buffer");
            internal__server_log("DH: could not load DH parameters");
            EVP_PKEY_CTX_free(pctx);
            return false;
        }
        EVP_PKEY_CTX_free(pctx);
    }
    // The context takes the key over on success.
    if (SSL_CTX_set0_tmp_dh_pkey(ctx, parameters) != 1) {
        EVP_PKEY_free(parameters);
        internal__server_log("DH: could not set DH parameters");
        return false;
    }
    return true;
}

// Applies the version limits to the context. A setting of 0 leaves OpenSSL's own limit in place,
// and an unknown one is an error rather than being ignored.
bool internal__set_protocols(SSL_CTX *ctx, const wd_ssl_settings *s) {
    int min = internal__protocol(s->min_protocol), max = internal__protocol(s->max_protocol);
    if (min < 0) {
        internal__server_log("[WENDREL:E] %s setting \"%s\" not supported by this build",
                             "ssl_min_protocol_version",
                             internal__protocol_name(s->min_protocol, true));
        return false;
    }
    if (min > 0 && !SSL_CTX_set_min_proto_version(ctx, min)) {
        internal__server_log("[WENDREL:E] could not set minimum SSL protocol version");
        return false;
    }
    if (max < 0) {
        internal__server_log("[WENDREL:E] %s setting \"%s\" not supported by this build",
                             "ssl_max_protocol_version",
                             internal__protocol_name(s->max_protocol, false));
        return false;
    }
    if (max > 0 && !SSL_CTX_set_max_proto_version(ctx, max)) {
        internal__server_log("[WENDREL:E] could not set maximum SSL protocol version");
        return false;
    }
    // OpenSSL's constants for these versions rise with the version, so plain comparison works.
    // Minimum 4 with maximum 3 compares TLS 1.3 with TLS 1.2 and is refused; if either is 0 there
    // is nothing to compare.
    if (min > 0 && max > 0 && min > max) {
        internal__server_log("[WENDREL:E] %s cannot be higher than %s", "ssl_min_protocol_version",
                             "ssl_max_protocol_version");
        return false;
    }
    return true;
}

// Does the handshake for both roles and returns 0 or -1. The BIO is attached on the first call
// only, and bio_installed makes later calls on the same record skip that step.
int internal__setup_bio(wd_ssl_conn *conn, bool server) {
    const char *step = server ? "SSL_accept" : "SSL_connect";
    const char *side = server ? "accept" : "connect";
    if (!conn->bio_installed) {
        wd_assert(conn->ssl != NULL);
        if (conn->callback_bio) {
            std::call_once(g_bio_method_once, internal__create_bio_method);
            BIO *bio = g_bio_method ? BIO_new(g_bio_method) : nullptr;
            if (!bio) {
                wd_log_error("[SSL] could not set BIO");
            } else {
                BIO_set_app_data(bio, conn);
                // The same BIO serves both directions, and the SSL object takes it over, so
                // SSL_free in keel_tls_close releases it too.
                SSL_set_bio(conn->ssl, bio, bio);
            }
        }
        conn->bio_installed = true;
    }
    wd_coroutine_set_errno(0);
    // SSL_get_error looks at the thread's error queue, so an old entry would be taken for a
    // failure of this handshake.
    ERR_clear_error();
    int rc = server ? SSL_accept(conn->ssl) : SSL_connect(conn->ssl);
    if (rc == 1) {
        wd_log_info("[SSL] %s: %s", step, "success");
        if (!server) {
            // This takes a reference of its own, which keel_tls_close releases. As a client, a
            // finished handshake without a server certificate still counts as failed.
            if (!conn->peer_certificate)
                conn->peer_certificate = SSL_get1_peer_certificate(conn->ssl);
            if (!conn->peer_certificate) {
                wd_log_warning("[SSL] Certificate could not be obtained");
                return -1;
            }
            if (wd_log_level() <= WD_LOG_DEBUG) {
                char *subject = X509_NAME_to_cstring(X509_get_subject_name(conn->peer_certificate));
                char *issuer = X509_NAME_to_cstring(X509_get_issuer_name(conn->peer_certificate));
                wd_log_debug("[SSL] connection established: %s", SSL_get_cipher(conn->ssl));
                wd_log_debug("Server certificates:");
                wd_log_debug("Subject: %s", subject ? subject : "");
                wd_log_debug("Issuer: %s", issuer ? issuer : "");
                wd_free(subject);
                wd_free(issuer);
            }
        }
        return 0;
    }
    wd_log_info("[SSL] %s: %s", step, "failed");
    int error = SSL_get_error(conn->ssl, rc);
    switch (error) {
    case SSL_ERROR_SSL: {
        // Peeking leaves the entry in the queue. The queue can be empty, and a code can lack a
        // text, so the reason falls back to a fixed phrase or to the bare number.
        unsigned long code = ERR_peek_error();
        char unknown[64];
        const char *reason = "no SSL error reported";
        if (code) {
            reason = ERR_reason_error_string(code);
            if (!reason) {
                snprintf(unknown, sizeof unknown, "SSL error code %lu", code);
                reason = unknown;
            }
        }
        wd_log_error(
            "[SSL] SSL_ERROR_SSL (%s, reason %d): %s\nThis may indicate that the peer does "
            "not support any SSL protocol version between %s and %s.",
            side, (int)(code & 0xfff), reason, internal__protocol_name(g_min_protocol, true),
            internal__protocol_name(g_max_protocol, false));
        // After a fatal error OpenSSL does not allow SSL_shutdown on the connection, and this flag
        // is how keel_tls_close learns of it.
        conn->may_shut_down = false;
        break;
    }
    case SSL_ERROR_WANT_READ:
    // The callbacks are expected to wait inside the call until they have a result. A retry request
    // breaks that contract, and there is no loop here that could serve it.
    case SSL_ERROR_WANT_WRITE: wd_panic("[SSL] unexpected BIO error: WANT_READ/WANT_WRITE");
    case SSL_ERROR_SYSCALL: {
        int number = wd_coroutine_errno();
        // A negative result with an error number is a real I/O error; otherwise the peer ended the
        // stream in the middle of the handshake. The number is copied to errno because %m reads it
        // from there.
        if (rc < 0 && number != 0) {
            errno = number;
            wd_log_warning("SSL_ERROR_SYSCALL (%s, errno %d, TLS handshake rc %d): %m", side,
                           number, rc);
        } else {
            wd_log_warning("SSL_ERROR_SYSCALL (%s, errno %d, TLS handshake rc %d): EOF detected",
                           side, number, rc);
        }
        conn->may_shut_down = false;
        break;
    }
    case SSL_ERROR_ZERO_RETURN:
        wd_log_warning("SSL_ERROR_ZERO_RETURN (%s): EOF detected", side);
        break;
    default: wd_log_warning("unrecognized SSL error code (%s): %d", side, error); break;
    }
    return -1;
}

// Returns the number of bytes moved, or -1 with the coroutine's errno set to a nonzero value.
// Unlike a plain socket read, the end of the stream is not reported as 0.
int64_t internal__read_write_common(wd_ssl_conn *conn, void *buffer, size_t length, bool read) {
    const char *command = read ? "read" : "write";
    wd_coroutine_set_errno(0);
    ERR_clear_error();
    // SSL_read and SSL_write take an int, so a request of 3 GiB is cut to 2147483647 bytes. The
    // caller must go by the returned count, not by the length it asked for.
    int n = (int)(length > INT32_MAX ? INT32_MAX : length);
    int rc = read ? SSL_read(conn->ssl, buffer, n) : SSL_write(conn->ssl, buffer, n);
    conn->last_result = rc;
    wd_log_debug("[SSL] Bytes %s: %zd", read ? "read" : "written", (ssize_t)rc);
    int error = SSL_get_error(conn->ssl, rc);
    switch (error) {
    case SSL_ERROR_NONE: return rc;
    case SSL_ERROR_SSL:
        wd_log_warning("[SSL] SSL_ERROR_SSL (command %s)", command);
        conn->may_shut_down = false;
        break;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: wd_panic("[SSL] unexpected BIO error: WANT_READ/WANT_WRITE");
    case SSL_ERROR_SYSCALL:
        // An errno left by the callback is kept for the caller. Without one, as on a sudden end of
        // stream, ECONNRESET is put in its place so that -1 does not come with errno 0.
        if (!(rc == -1 && wd_coroutine_errno() != 0))
            wd_coroutine_set_errno(ECONNRESET);
        wd_log_warning("[SSL] SSL_ERROR_SYSCALL (command: %s)", command);
        conn->may_shut_down = false;
        return -1;
    // The peer closed the TLS session in good order. The caller still gets -1 and ECONNRESET, but
    // may_shut_down stays set, so the close can answer with its own shutdown message.
    case SSL_ERROR_ZERO_RETURN:
        wd_log_warning("[SSL] connection has been closed unexpectedly (%s).", command);
        break;
    default:
        wd_log_warning("[SSL] unrecognized SSL error code (command %s): %d", command, error);
        break;
    }
    wd_coroutine_set_errno(ECONNRESET);
    return -1;
}

}  // namespace

// Writes the entries in certificate order, giving for example "/C=US/CN=db1". An entry whose type
// OpenSSL does not know is logged and left out, so the text may lack parts of the name. The caller
// frees the result with wd_free.
char *X509_NAME_to_cstring(X509_NAME *name) {
    BIO *out = BIO_new(BIO_s_mem());
    if (!out) {
        wd_log_error("could not create BIO");
        return wd_strdup("");
    }
    int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        ASN1_OBJECT *object = X509_NAME_ENTRY_get_object(entry);
        int nid = OBJ_obj2nid(object);
        if (nid == NID_undef) {
            wd_log_error("could not get NID for ASN1_OBJECT object");
            continue;
        }
        const char *field = OBJ_nid2sn(nid);
        if (!field)
            field = OBJ_nid2ln(nid);
        if (!field) {
            wd_log_error("could not convert NID %d to an ASN1_OBJECT structure", nid);
            continue;
        }
        BIO_printf(out, "/%s=", field);
        // Special characters are escaped, but bytes above 127 are not, so names with accents come
        // out as readable UTF-8.
        ASN1_STRING_print_ex(
            out, X509_NAME_ENTRY_get_data(entry),
            (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT);
    }
    BIO_write(out, "", 1);  // the terminating zero
    char *data = nullptr;
    BIO_get_mem_data(out, &data);
    char *result = wd_strdup(data ? data : "");
    if (BIO_free(out) != 1)
        wd_log_error("could not free OpenSSL BIO structure");
    return result;
}

bool wd_check_ssl_key_file_permissions(const char *path) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is accepted, and the owner and mode
    // tested below are those of the target.
    if (stat(path, &st) != 0) {
        internal__server_log("could not access private key file \"%s\"", path);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        internal__server_log("private key file \"%s\" is not a regular file", path);
        return false;
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        internal__server_log("private key file \"%s\" must be owned by the database user or root",
                             path);
        return false;
    }
    // A key owned by the server's user may have no group or world bits: 0600 passes and 0640 does
    // not. A key owned by root may also be readable by its group, so 0640 passes and 0660 does
    // not. If the process itself runs as root, the stricter first test applies as well.
    if ((st.st_uid == geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO))) ||
        (st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IXGRP | S_IRWXO)))) {
        internal__server_log("private key file \"%s\" has group or world access", path);
        return false;
    }
    return true;
}

// Builds one context, or returns null with nothing left allocated, since each failing step leaves
// through fail. The same context can serve accepting and connecting sides, because TLS_method is
// tied to neither role.
SSL_CTX *wd_ssl_ctx_new(const wd_ssl_ctx_params *params, const wd_ssl_settings *settings) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (!ctx)
        return nullptr;
    auto fail = [ctx]() -> SSL_CTX * {
        SSL_CTX_free(ctx);
        return nullptr;
    };
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_RENEGOTIATION);
    // Lets a repeated write come from a different address with the same contents, as happens when
    // the caller's buffer moves.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // With this mode SSL_read goes on after a record that carries no application data instead of
    // returning WANT_READ, on which internal__read_write_common would panic. It is cleared
    // explicitly because recent OpenSSL turns it on by default.
    if (params->auto_retry)
        SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    else
        SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);

    if (!params->key_file || !wd_check_ssl_key_file_permissions(params->key_file))
        return fail();
    if (!params->cert_file || SSL_CTX_use_certificate_chain_file(ctx, params->cert_file) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, params->key_file, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1)
        return fail();
    if (!internal__set_protocols(ctx, settings))
        return fail();
    // The session cache is off and no stateless tickets are issued, so no session state is kept
    // for later connections.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (params->allow_compression)
        SSL_CTX_clear_options(ctx, SSL_OP_NO_COMPRESSION);
    else
        SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
    if (!internal__set_dh(ctx, settings->dh_params_file))
        return fail();
    // A null or empty list keeps OpenSSL's default groups. The cipher list below works the same
    // way and governs TLS 1.2 and older; the TLS 1.3 suites are configured separately in OpenSSL.
    if (settings->ecdh_curve && *settings->ecdh_curve &&
        SSL_CTX_set1_groups_list(ctx, settings->ecdh_curve) != 1) {
        internal__server_log("ECDH: unrecognized curve name: %s", settings->ecdh_curve);
        return fail();
    }
    if (settings->ciphers && *settings->ciphers &&
        SSL_CTX_set_cipher_list(ctx, settings->ciphers) != 1)
        return fail();

    int flags = SSL_VERIFY_NONE;
    if (params->verify_mode != 0) {
        if (!params->trusted_certs_dir ||
            SSL_CTX_load_verify_locations(ctx, nullptr, params->trusted_certs_dir) != 1)
            return fail();
        // These names are sent to clients as the accepted authorities. The context owns the stack
        // once it is set, so it is freed here only on the failing path.
        STACK_OF(X509_NAME) *names = sk_X509_NAME_new_null();
        if (!names || SSL_add_dir_cert_subjects_to_stack(names, params->trusted_certs_dir) != 1) {
            sk_X509_NAME_pop_free(names, X509_NAME_free);
            return fail();
        }
        SSL_CTX_set_client_CA_list(ctx, names);
        // Mode 1 asks for a client certificate but accepts a client that has none; mode 2 rejects
        // such a client. In both modes a certificate that is sent and fails the check ends the
        // handshake.
        if (params->verify_mode == 1)
            flags = SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE;
        else if (params->verify_mode == 2)
            flags = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE;
        else
            wd_panic("[SSL engine: set verify mode] unexpected ssl verify mode");
    }
    // Set even for SSL_VERIFY_NONE. A connecting side then still checks the server's chain, so the
    // callback may log a failure while the handshake goes on.
    SSL_CTX_set_verify(ctx, flags, wd_ssl_verify_cb);
    SSL_CTX_set_info_callback(ctx, wd_ssl_info_cb);
    return ctx;
}

// Picks the certificate and key, then builds the contexts the verify mode needs. Returns 0, or -1
// with all contexts freed.
int keel_tls_init(const wd_ssl_settings *settings) {
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
        internal__server_log("[WENDREL:E] could not initialize SSL library");
        return -1;
    }
    const char *cert, *key;
    // The pooler's own pair is used only when both are set; with just one of them, both files come
    // from the server's settings.
    if (settings->pooler_cert && settings->pooler_key) {
        internal__server_log("[WENDREL:I] postgres SSL settings overrided");
        cert = settings->pooler_cert;
        key = settings->pooler_key;
    } else {
        internal__server_log("[WENDREL:I] startup with Postgres SSL certificate and private key");
        cert = settings->server_cert_file;
        key = settings->server_key_file;
    }
    internal__server_log("[WENDREL:I] Certificate location: %s", cert ? cert : "");
    internal__server_log("[WENDREL:I] Private key location: %s", key ? key : "");
    g_min_protocol = settings->min_protocol;
    g_max_protocol = settings->max_protocol;

    for (int index = k_contexts - 1; index >= 0; --index) {
        // Verify mode 0 builds context 0 alone, mode 1 builds 1 and 0, and mode 2 builds all
        // three.
        bool wanted = index == 0 || (index == 1 && settings->verify_mode >= 1) ||
                      (index == 2 && settings->verify_mode == 2);
        if (!wanted)
            continue;
        wd_ssl_ctx_params params = {index, cert, key, settings->trusted_certs_dir, true, false};
        g_contexts[index] = wd_ssl_ctx_new(&params, settings);
        if (!g_contexts[index]) {
            keel_tls_deinit();
            return -1;
        }
    }
    // Set last, so wd_ssl_open refuses connections until every wanted context exists.
    g_initialised = true;
    return 0;
}

// Works on a partly filled array too, because freeing a null context does nothing. Open
// connections hold their own reference to their context and are not cut off.
void keel_tls_deinit() {
    for (SSL_CTX *&ctx : g_contexts) {
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }
    g_initialised = false;
}

// Calling it again on a record that already has an SSL object keeps that object and its
// may_shut_down value.
int wd_ssl_open(wd_ssl_conn *conn, int context_index) {
    if (!g_initialised) {
        wd_log_error("[SSL] engine is not initialized");
        return -1;
    }
    if (!conn->ssl) {
        SSL_CTX *ctx =
            context_index >= 0 && context_index < k_contexts ? g_contexts[context_index] : nullptr;
        conn->ssl = ctx ? SSL_new(ctx) : nullptr;
        if (!conn->ssl) {
            wd_log_error("Could not create SSL object");
            return -1;
        }
        conn->may_shut_down = true;
    }
    conn->in_use = true;
    return 0;
}

int wd_ssl_authenticate_as_server(wd_ssl_conn *conn) { return internal__setup_bio(conn, true); }

int wd_ssl_authenticate_as_client(wd_ssl_conn *conn) { return internal__setup_bio(conn, false); }

int64_t wd_ssl_conn_read(wd_ssl_conn *conn, void *buffer, size_t size) {
    return internal__read_write_common(conn, buffer, size, true);
}

int64_t wd_ssl_conn_write(wd_ssl_conn *conn, const void *bytes, size_t length) {
    return internal__read_write_common(conn, const_cast<void *>(bytes), length, false);
}

void keel_tls_close(wd_ssl_conn *conn) {
    wd_assert(conn != NULL);
    if (conn->ssl) {
        // The shutdown message needs a finished handshake and a session without a fatal error. It
        // is written through the record's write callback, so the stream below must still work at
        // this point. One call sends it without waiting for the peer's answer.
        if (SSL_is_init_finished(conn->ssl) && conn->may_shut_down)
            SSL_shutdown(conn->ssl);
        SSL_free(conn->ssl);
        conn->ssl = nullptr;
        conn->in_use = false;
    }
    X509_free(conn->peer_certificate);
    conn->peer_certificate = nullptr;
}
