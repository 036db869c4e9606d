// TLS for the control channel: the context built once at transport start,
// the per-connection record with its socket BIO, the handshake steps, reads,
// writes and close.  Set-up failures are FATAL (the server restarts the
// worker); later failures are returned to the transport, which closes and
// retries.
#include "host/pg.hpp"

// Runs OpenSSL over non-blocking sockets that the transport owns. keel_tls_init builds one context
// for both roles; keel_tls_open makes a connection's SSL object from it; the accept or connect
// step is repeated while it returns 1, and then reads and writes carry the messages until
// keel_tls_close. The Keel_SSL record ties this together: the BIO callbacks take the socket from
// it and keep the first received bytes there, the verify callback leaves its failure there, and
// the step functions log that failure and set the direction to wait for.
CRV_PG_BEGIN
#include "common/string.h"
#include "libpq/libpq.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "utils/guc.h"
#include "utils/memutils.h"
CRV_PG_END

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "core/protocol_codec.hpp"
#include "basics/log.hpp"
#include "transport/tls.hpp"

// TLS messages: "[Keel KCP SSL] ".
#define TLS_MSG(level, fmt, ...)                                                         \
    ereport((level), (errmsg_internal("[Keel KCP SSL] " fmt __VA_OPT__(, ) __VA_ARGS__), \
                      errhidestmt(true), errhidecontext(true)))
#define TLS_LOG(category, fmt, ...) \
    TLS_MSG(::keel::keel_log_level(::keel::category), fmt __VA_OPT__(, ) __VA_ARGS__)

namespace keel {

namespace {

constexpr const char *kCertName = "keel_pub_cert.pem";
constexpr const char *kKeyName = "keel_priv_key.pem";

BIO_METHOD *sock_bio_method = nullptr;  // made once per process

// The worker runs in its top memory context: text built for a handshake's
// messages goes here and is dropped when the step returns.
MemoryContext step_cxt = nullptr;

// The server's protocol setting as an OpenSSL version; 0 no bound, -1 unknown.
int protocol_version(int setting) {
    switch (setting) {
    case PG_TLS_ANY: return 0;
    case PG_TLS1_VERSION: return TLS1_VERSION;
    case PG_TLS1_1_VERSION: return TLS1_1_VERSION;
    case PG_TLS1_2_VERSION: return TLS1_2_VERSION;
    case PG_TLS1_3_VERSION: return TLS1_3_VERSION;
    default: return -1;
    }
}

// With no bound set, the answer depends on which end of the range is asked for. The names only
// serve the hint logged when a handshake fails.
const char *protocol_name(int setting, bool minimum) {
    switch (setting) {
    case PG_TLS_ANY: return minimum ? "TLSv1" : "TLSv1.3";
    case PG_TLS1_VERSION: return "TLSv1";
    case PG_TLS1_1_VERSION: return "TLSv1.1";
    case PG_TLS1_2_VERSION: return "TLSv1.2";
    case PG_TLS1_3_VERSION: return "TLSv1.3";
    default: return "(unrecognized)";
    }
}

// The record a BIO or an SSL object belongs to.
Keel_SSL *record_of(SSL *ssl) { return static_cast<Keel_SSL *>(SSL_get_app_data(ssl)); }

// Socket BIO read and write.  They run inside OpenSSL calls: no server
// calls, only the system's.
int my_sock_read(BIO *bio, char *buffer, int length) {
    if (buffer == nullptr)
        return 0;
    auto *rec = static_cast<Keel_SSL *>(BIO_get_data(bio));
    int n = static_cast<int>(recv(rec->sock, buffer, static_cast<size_t>(length), 0));
    BIO_clear_retry_flags(bio);
    // The retry flag makes SSL_get_error answer WANT_READ instead of a system error. At end of
    // stream recv returns 0 and leaves errno alone, so this test relies on the callers setting
    // errno to 0 before the SSL call.
    if (n <= 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_read(bio);
    // Keeps the start of the peer's stream for keel_tls_peer_spoke_plain. Short reads are joined:
    // after 3 bytes, the next read is stored from offset 3, and copying stops when the array is
    // full.
    if (n > 0 && rec->first_len < static_cast<int>(sizeof rec->first_bytes)) {
        int take = std::min(n, static_cast<int>(sizeof rec->first_bytes) - rec->first_len);
        memcpy(rec->first_bytes + rec->first_len, buffer, static_cast<size_t>(take));
        rec->first_len += take;
    }
    return n;
}

int my_sock_write(BIO *bio, const char *buffer, int length) {
    auto *rec = static_cast<Keel_SSL *>(BIO_get_data(bio));
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it the
    // process would get SIGPIPE.
    int n = static_cast<int>(send(rec->sock, buffer, static_cast<size_t>(length), MSG_NOSIGNAL));
    BIO_clear_retry_flags(bio);
    if (n <= 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_write(bio);
    return n;
}

// The socket stays the transport's: the BIO only moves bytes, buffers
// nothing, and never closes it.
long my_sock_ctrl(BIO *bio, int command, long number, void *) {
    switch (command) {
    // OpenSSL flushes the BIO after writing handshake messages and takes anything but a positive
    // answer as failure, so flush must report success although nothing is buffered.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_GET_CLOSE: return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE: BIO_set_shutdown(bio, static_cast<int>(number)); return 1;
    default: return 0;
    }
}

int my_sock_create(BIO *bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked initialized.
    BIO_set_init(bio, 1);
    BIO_set_shutdown(bio, BIO_NOCLOSE);
    return 1;
}

// Nothing to free: the data pointer is the connection's record, which keel_ssl_free releases, and
// the socket is the transport's.
int my_sock_destroy(BIO *) { return 1; }

// Null on any failure, with a half-filled method freed first; attach_socket turns the null into a
// FATAL.
BIO_METHOD *make_sock_bio_method() {
    int index = BIO_get_new_index();
    if (index == -1)
        return nullptr;
    BIO_METHOD *m = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "PostgreSQL backend socket");
    if (m == nullptr)
        return nullptr;
    if (!BIO_meth_set_read(m, my_sock_read) || !BIO_meth_set_write(m, my_sock_write) ||
        !BIO_meth_set_ctrl(m, my_sock_ctrl) || !BIO_meth_set_create(m, my_sock_create) ||
        !BIO_meth_set_destroy(m, my_sock_destroy)) {
        BIO_meth_free(m);
        return nullptr;
    }
    return m;
}

// "/CN=..." text of a certificate name into a fixed buffer: RFC 2253
// escaping without escaping bytes above 127 (still UTF-8; converted when
// logged).  Runs inside the verify callback, so it only uses OpenSSL.
void name_text(X509_NAME *name, char *out, size_t size) {
    // Set first, so that a failed BIO_new leaves an empty string and not uninitialized bytes.
    out[0] = '\0';
    BIO *mem = BIO_new(BIO_s_mem());
    if (mem == nullptr)
        return;
    int count = X509_NAME_entry_count(name);
    // Each entry appends "/name=value" in certificate order: O=lab followed by CN=node2 gives
    // "/O=lab/CN=node2". The short name is preferred, then the long one, and "?" stands for a type
    // OpenSSL does not know.
    for (int i = 0; i < count; i++) {
        X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        const char *field = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
        if (field == nullptr && nid != NID_undef)
            field = OBJ_nid2ln(nid);
        BIO_printf(mem, "/%s=", field ? field : "?");
        ASN1_STRING_print_ex(
            mem, X509_NAME_ENTRY_get_data(entry),
            (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT);
    }
    char *data = nullptr;
    // The data pointer leads into the BIO's own memory and has no terminator, so the text is
    // copied, cut to size - 1 and terminated before BIO_free. A 512-byte buffer holds at most 511
    // bytes of text.
    long len = BIO_get_mem_data(mem, &data);
    if (len > 0) {
        size_t n = std::min(static_cast<size_t>(len), size - 1);
        memcpy(out, data, n);
        out[n] = '\0';
    }
    BIO_free(mem);
}

// A refused certificate: its details go into the connection's record.
int verify_cb(int ok, X509_STORE_CTX *store) {
    if (ok)
        return ok;
    // The callback receives only the store context; the SSL object hangs on it as ex data, and the
    // record on the SSL object since attach_socket.
    auto *ssl =
        static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    Keel_SSL *rec = ssl ? record_of(ssl) : nullptr;
    // The first failure is kept until it has been logged. The certificate is refused even when
    // there is no record to write to.
    if (rec == nullptr || rec->verify.present)
        return 0;
    KeelTlsVerifyFailure &v = rec->verify;
    v.present = true;
    v.depth = X509_STORE_CTX_get_error_depth(store);
    snprintf(v.reason, sizeof v.reason, "%s",
             X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    v.cert_known = cert != nullptr;
    if (cert != nullptr) {
        name_text(X509_get_subject_name(cert), v.subject, sizeof v.subject);
        name_text(X509_get_issuer_name(cert), v.issuer, sizeof v.issuer);
        // Stays in place if either conversion below fails. Serial numbers can be longer than 64
        // bits, so the decimal text is made through a BIGNUM.
        snprintf(v.serial, sizeof v.serial, "unknown");
        if (BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr)) {
            if (char *dec = BN_bn2dec(bn)) {
                snprintf(v.serial, sizeof v.serial, "%s", dec);
                OPENSSL_free(dec);
            }
            BN_free(bn);
        }
    }
    return 0;
}

// A certificate name as the server would print it: in the server encoding,
// the last 71 characters of a longer text, non-printable bytes escaped.
char *printable_name(const char *utf8) {
    // When no conversion is needed this returns its argument, so the text may still be the
    // record's own buffer. The dots below are therefore written into a fresh copy.
    char *text = pg_any_to_server(utf8, static_cast<int>(strlen(utf8)), PG_UTF8);
    size_t len = strlen(text);
    // The three dots replace the first 3 of the 71 bytes kept. A text of 100 bytes is copied from
    // offset 29, and its last 68 bytes remain readable after the dots.
    if (len > 71) {
        text = pstrdup(text + len - 71);
        memcpy(text, "...", 3);
    }
    return pg_clean_ascii(text, 0);
}

// Logs what the verify callback carried out of the last handshake step.
void report_verify_failure(Keel_SSL *rec) {
    KeelTlsVerifyFailure &v = rec->verify;
    if (!v.present)
        return;
    // Cleared before logging, so the next step of the same connection does not report the failure
    // again and verify_cb can record a new one.
    v.present = false;
    if (!v.cert_known) {
        TLS_LOG(KcpTransportWarn, "Client certificate verification failed at depth %d: %s.",
                v.depth, v.reason);
        return;
    }
    TLS_LOG(KcpTransportWarn,
            "Client certificate verification failed at depth %d: %s.\n"
            "Failed certificate data (unverified): subject \"%s\", serial number %s, "
            "issuer \"%s\".",
            v.depth, v.reason, printable_name(v.subject), v.serial, printable_name(v.issuer));
}

// A stat that fails for any reason, missing permission included, counts as no file.
bool file_exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// The certificate and key: in the first candidate directory that holds the
// key, else in ./pg_keel.
void set_cert_files(KeelTlsContext *tls) {
    char share[MAXPGPATH];
    get_share_path(my_exec_path, share);
    // The installation prefix is the parent of the server's program folder.
    char prefix[MAXPGPATH];
    strlcpy(prefix, my_exec_path, sizeof prefix);
    // The first call drops the program name, the second its folder: /opt/pg/bin/postgres becomes
    // /opt/pg/bin and then /opt/pg.
    get_parent_directory(prefix);
    get_parent_directory(prefix);
    const char *candidates[] = {psprintf("%s/extension", share), psprintf("%s/etc/ssl", prefix),
                                "./pg_keel"};
    // The last candidate is the default even if it holds no key; the load in keel_tls_init then
    // fails and names that path. Only the key is looked for, so a directory with just the
    // certificate is passed over.
    const char *dir = candidates[lengthof(candidates) - 1];
    for (const char *c : candidates) {
        if (file_exists(psprintf("%s/%s", c, kKeyName))) {
            dir = c;
            break;
        }
    }
    snprintf(tls->cert_file, sizeof tls->cert_file, "%s/%s", dir, kCertName);
    snprintf(tls->key_file, sizeof tls->key_file, "%s/%s", dir, kKeyName);
    TLS_LOG(KcpTransportDetails, "Certificate and private key location: %s", dir);
}

// A bound of 0 skips its call and leaves the limit to OpenSSL. The FATAL reports do not return, so
// each check can count on the earlier ones having passed.
void set_protocol_range(SSL_CTX *ctx) {
    int min = protocol_version(ssl_min_protocol_version);
    int max = protocol_version(ssl_max_protocol_version);
    if (min < 0)
        TLS_MSG(FATAL, "%s setting \"%s\" not supported by this build", "ssl_min_protocol_version",
                GetConfigOption("ssl_min_protocol_version", false, false));
    if (min > 0 && !SSL_CTX_set_min_proto_version(ctx, min))
        TLS_MSG(FATAL, "could not set minimum SSL protocol version");
    if (max < 0)
        TLS_MSG(FATAL, "%s setting \"%s\" not supported by this build", "ssl_max_protocol_version",
                GetConfigOption("ssl_max_protocol_version", false, false));
    if (max > 0 && !SSL_CTX_set_max_proto_version(ctx, max))
        TLS_MSG(FATAL, "could not set maximum SSL protocol version");
    // The version constants grow with the protocol version, so they compare as plain numbers: a
    // minimum of TLS 1.3 with a maximum of TLS 1.2 stops here. An open end cannot conflict and is
    // left out.
    if (min > 0 && max > 0 && min > max)
        TLS_MSG(FATAL, "could not set SSL protocol version range\n%s cannot be higher than %s",
                "ssl_min_protocol_version", "ssl_max_protocol_version");
}

// Diffie-Hellman parameters: the server's file when one is set, else the
// 2048-bit MODP group of RFC 3526 (group 14, generator 2).
void initialize_dh(SSL_CTX *ctx) {
    EVP_PKEY *params = nullptr;
    if (ssl_dh_params_file != nullptr && ssl_dh_params_file[0] != '\0') {
        BIO *in = BIO_new_file(ssl_dh_params_file, "r");
        if (in == nullptr)
            TLS_MSG(FATAL, "could not open DH parameters file \"%s\": %m", ssl_dh_params_file);
        params = PEM_read_bio_Parameters(in, nullptr);
        BIO_free(in);
        // The PEM reader accepts parameters of other key types too, so the type is checked as well
        // as the result. Freeing a null key does nothing.
        if (params == nullptr || EVP_PKEY_get_base_id(params) != EVP_PKEY_DH) {
            EVP_PKEY_free(params);
            TLS_MSG(FATAL, "could not load DH parameters file");
        }
        EVP_PKEY_CTX *check = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
        bool valid = check != nullptr && EVP_PKEY_param_check(check) == 1;
        EVP_PKEY_CTX_free(check);
        if (!valid) {
            EVP_PKEY_free(params);
            TLS_MSG(FATAL, "invalid DH parameters");
        }
    } else {
        EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        // Naming a group makes paramgen take the standard parameters instead of searching for a
        // prime, which would be slow. The length of 0 tells OpenSSL to measure the string itself.
        OSSL_PARAM group[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                             const_cast<char *>("modp_2048"), 0),
            OSSL_PARAM_construct_end(),
        };
        bool made = gen != nullptr && EVP_PKEY_paramgen_init(gen) > 0 &&
                    EVP_PKEY_CTX_set_params(gen, group) > 0 && EVP_PKEY_paramgen(gen, &params) > 0;
        EVP_PKEY_CTX_free(gen);
        if (!made) {
            TLS_LOG(KcpTransportDebug, "DH load buffer");
            TLS_MSG(FATAL, "DH: could not load DH parameters");
        }
    }
    // The context owns the parameters once they are set.
    if (SSL_CTX_set0_tmp_dh_pkey(ctx, params) != 1) {
        // A failed set0 call does not take ownership, so the parameters are still ours to free.
        EVP_PKEY_free(params);
        TLS_MSG(FATAL, "DH: could not set DH parameters");
    }
}

// The setting is looked up as one short name, such as prime256v1; a colon-separated list is not
// recognized and ends in FATAL. The group also becomes the only one offered for TLS 1.3 key
// exchange, so both ends need it in common.
void initialize_ecdh(SSL_CTX *ctx) {
    int nid = OBJ_sn2nid(SSLECDHCurve);
    if (nid == NID_undef)
        TLS_MSG(FATAL, "ECDH: unrecognized curve name: %s", SSLECDHCurve);
    if (SSL_CTX_set1_groups(ctx, &nid, 1) != 1)
        TLS_MSG(FATAL, "ECDH: could not create key");
}

// Trusted roots.  Peers are always verified, on both ends: without a root
// any certificate would be taken, and a node could not tell a peer from a
// stranger who copied its address.
void load_trusted_roots(KeelTlsContext *tls, SSL_CTX *ctx) {
    if (ssl_ca_file == nullptr || ssl_ca_file[0] == '\0')
        ereport(FATAL, (errmsg_internal("[Keel KCP SSL] ssl_ca_file is not set, so the "
                                        "certificates of other nodes cannot be verified"),
                        errhint("Set ssl_ca_file to the authority that signs the nodes' "
                                "certificates, or turn keel.use_ssl off."),
                        errhidestmt(true), errhidecontext(true)));
    STACK_OF(X509_NAME) *names = nullptr;
    // The file is read twice for two purposes: the first call fills the store that peer
    // certificates are verified against, the second collects the authority names a server sends
    // when it asks a client for its certificate.
    if (SSL_CTX_load_verify_locations(ctx, ssl_ca_file, nullptr) != 1 ||
        (names = SSL_load_client_CA_file(ssl_ca_file)) == nullptr)
        TLS_MSG(FATAL, "could not load root certificate file \"%s\"", ssl_ca_file);
    SSL_CTX_set_client_CA_list(ctx, names);
    // The second flag matters on the accepting side: without it a client that presents no
    // certificate at all would complete the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_cb);
    tls->verify_locations_loaded = true;
}

// With neither a file nor a directory set, no revocation check is made. Either one may be given
// alone, the other being passed as null.
void load_revocation_lists(SSL_CTX *ctx) {
    bool file = ssl_crl_file != nullptr && ssl_crl_file[0] != '\0';
    bool dir = ssl_crl_dir != nullptr && ssl_crl_dir[0] != '\0';
    if (!file && !dir)
        return;
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    if (store == nullptr || X509_STORE_load_locations(store, file ? ssl_crl_file : nullptr,
                                                      dir ? ssl_crl_dir : nullptr) != 1) {
        if (file && dir)
            TLS_MSG(FATAL,
                    "could not load SSL certificate revocation list file \"%s\" or directory "
                    "\"%s\"",
                    ssl_crl_file, ssl_crl_dir);
        if (file)
            TLS_MSG(FATAL, "could not load SSL certificate revocation list file \"%s\"",
                    ssl_crl_file);
        TLS_MSG(FATAL, "could not load SSL certificate revocation list directory \"%s\"",
                ssl_crl_dir);
    }
    // The first flag checks only the peer's own certificate, the second extends this to the whole
    // chain. Once they are set, a certificate whose issuer has no list loaded is refused.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
}

// Why a handshake step failed; the step answers -1 (or 1 to wait).
int process_ssl_accept_connect_errors(Keel_SSL *rec, int rc, int saved_errno, bool accept) {
    const char *side = accept ? "accept" : "connect";
    // This looks at the thread's OpenSSL error queue as well as at rc, so no other OpenSSL call
    // that could change the queue may come between the handshake call and this one.
    int error = SSL_get_error(rec->ssl, rc);
    switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        TLS_LOG(KcpTransportDetails, "SSL %s did not complete and can be retried later (%d)", side,
                error);
        // The direction is the one OpenSSL asks for, 2 for WANT_READ and 4 for WANT_WRITE. Either
        // can occur in an accept or a connect, so the caller must wait by this field and not by
        // its role.
        rec->wait_direction = error == SSL_ERROR_WANT_READ ? 2 : 4;
        return 1;
    case SSL_ERROR_SSL: {
        // Peeking leaves the error on the queue; accept_connect_step empties the queue before the
        // next handshake call. Codes without a reason text are printed as numbers.
        unsigned long code = ERR_peek_error();
        const char *reason = "no SSL error reported";
        if (code != 0) {
            reason = ERR_reason_error_string(code);
            if (reason == nullptr)
                reason = psprintf("SSL error code %lu", code);
        }
        TLS_LOG(KcpTransportWarn,
                "SSL_ERROR_SSL (%s, reason %d): %s\nThis may indicate that the peer does not "
                "support any SSL protocol version between %s and %s.",
                side, static_cast<int>(ERR_GET_REASON(code)), reason,
                protocol_name(ssl_min_protocol_version, true),
                protocol_name(ssl_max_protocol_version, false));
        // After this kind of error SSL_shutdown must not be called on the object; keel_tls_close
        // reads the flag and goes straight to freeing it.
        rec->may_shut_down = false;
        return -1;
    }
    case SSL_ERROR_SYSCALL:
        // The logging since the handshake call may have changed errno, and %m below prints it. An
        // rc of 0, or an errno still at 0, means the peer closed the connection without a system
        // error.
        errno = saved_errno;
        if (rc < 0 && saved_errno != 0)
            TLS_LOG(KcpTransportWarn, "SSL_ERROR_SYSCALL (%s, errno %d, TLS handshake rc %d): %m",
                    side, saved_errno, rc);
        else
            TLS_LOG(KcpTransportWarn,
                    "SSL_ERROR_SYSCALL (%s, errno %d, TLS handshake rc %d): EOF detected", side,
                    saved_errno, rc);
        rec->may_shut_down = false;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        TLS_LOG(KcpTransportWarn, "SSL_ERROR_ZERO_RETURN (%s): EOF detected", side);
        return -1;
    default:
        TLS_LOG(KcpTransportWarn, "unrecognized SSL error code (%s): %d", side, error);
        return -1;
    }
}

// The client side takes the connection only with a server certificate.
int check_peer_cert(Keel_SSL *rec) {
    TLS_LOG(KcpTransportSSLDebug, "%s starts", "check_peer_cert");
    // This takes a reference of its own, which keel_tls_close drops. The null test keeps a
    // repeated call from taking a second reference and losing the first.
    if (rec->peer_cert == nullptr)
        rec->peer_cert = SSL_get1_peer_certificate(rec->ssl);
    if (rec->peer_cert == nullptr) {
        TLS_LOG(KcpTransportWarn, "Certificate could not be obtained");
        return -1;
    }
    TLS_LOG(KcpTransportLog, "TLS connection established: %s", SSL_get_cipher(rec->ssl));
    char subject[512], issuer[512];
    name_text(X509_get_subject_name(rec->peer_cert), subject, sizeof subject);
    name_text(X509_get_issuer_name(rec->peer_cert), issuer, sizeof issuer);
    TLS_LOG(KcpTransportDebug, "Server certificates:");
    TLS_LOG(KcpTransportDebug, "Subject: %s", printable_name(subject));
    TLS_LOG(KcpTransportDebug, "Issuer: %s", printable_name(issuer));
    TLS_LOG(KcpTransportSSLDebug, "%s finished", "check_peer_cert");
    return 0;
}

void attach_socket(Keel_SSL *rec) {
    TLS_LOG(KcpTransportSSLDebug, "%s starts", "fd_set_ssl_wrapper");
    if (sock_bio_method == nullptr)
        sock_bio_method = make_sock_bio_method();
    BIO *bio = sock_bio_method ? BIO_new(sock_bio_method) : nullptr;
    if (bio == nullptr)
        TLS_MSG(FATAL, "could not set SSL socket (%d)", rec->sock);
    // Both links are needed before the first handshake call: the socket callbacks find the record
    // through the BIO, verify_cb finds it through the SSL object.
    BIO_set_data(bio, rec);
    // The SSL object takes over the BIO, here as both its read and its write side, so SSL_free
    // releases it and nothing else may.
    SSL_set_bio(rec->ssl, bio, bio);
    SSL_set_app_data(rec->ssl, rec);
    TLS_LOG(KcpTransportSSLDebug, "%s finished", "fd_set_ssl_wrapper");
    rec->bio_attached = true;
}

int accept_connect_step(Keel_SSL *rec, bool accept) {
    if (!rec->bio_attached)
        attach_socket(rec);
    // Both resets matter: an error left on the queue by another connection would make
    // SSL_get_error blame this one, and an old errno would hide an end of stream.
    errno = 0;
    ERR_clear_error();
    int rc = accept ? SSL_accept(rec->ssl) : SSL_connect(rec->ssl);
    int saved_errno = errno;
    // Logs here because OpenSSL has returned and server calls are allowed again. Logging may
    // change errno, so it is saved before and put back after for the %m below.
    report_verify_failure(rec);
    errno = saved_errno;
    TLS_LOG(KcpTransportDebug, "%s: %d (%m), socket %d", accept ? "SSL_accept" : "SSL_connect", rc,
            rec->sock);
    // The accepting side needs no further check here, since the verify mode has already refused a
    // client without a certificate. The connecting side also has to obtain the server's
    // certificate before it reports 0.
    if (rc == 1)
        return accept ? 0 : check_peer_cert(rec);
    return process_ssl_accept_connect_errors(rec, rc, saved_errno, accept);
}

// Text allocated during the step is gone when this returns, so what must outlive it is kept in the
// record's own fields. The caller's context is restored before the reset.
int keel_tls_accept_connect_common(Keel_SSL *rec, bool accept) {
    if (step_cxt == nullptr)
        step_cxt = AllocSetContextCreate(TopMemoryContext, "Keel TLS step memory context",
                                         ALLOCSET_SMALL_SIZES);
    MemoryContext old = MemoryContextSwitchTo(step_cxt);
    int rc = accept_connect_step(rec, accept);
    MemoryContextSwitchTo(old);
    MemoryContextReset(step_cxt);
    return rc;
}

// Behaves like recv or send towards the transport: a positive byte count, or -1 with the reason in
// errno. EAGAIN asks for a retry once the socket is ready in wait_direction.
int64 keel_tls_read_write_common(Keel_SSL *rec, void *buffer, size_t length, bool read) {
    const char *side = read ? "read" : "write";
    errno = 0;
    ERR_clear_error();
    // SSL_read and SSL_write take an int, so a request of 3 GiB is cut to 2147483647 bytes. The
    // caller has to go on from the count returned.
    int n = static_cast<int>(std::min(length, static_cast<size_t>(INT_MAX)));
    int rc = read ? SSL_read(rec->ssl, buffer, n) : SSL_write(rec->ssl, buffer, n);
    int saved_errno = errno;
    rec->last_result = rc;
    TLS_LOG(KcpTransportDebug, "Bytes %s: %zd, socket %d", read ? "read" : "written",
            static_cast<ssize_t>(rc), rec->sock);
    int error = SSL_get_error(rec->ssl, rc);
    switch (error) {
    case SSL_ERROR_NONE: return rc;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        TLS_LOG(KcpTransportDetails, "SSL %s did not complete and can be retried later (%d)", side,
                error);
        // The direction may differ from the call: a read can need to write first and a write can
        // need to read, for instance during a TLS 1.3 key update.
        rec->wait_direction = error == SSL_ERROR_WANT_READ ? 2 : 4;
        errno = EAGAIN;
        break;
    case SSL_ERROR_SSL:
        TLS_LOG(KcpTransportWarn, "SSL_ERROR_SSL (%s)", side);
        rec->may_shut_down = false;
        errno = ECONNRESET;
        break;
    case SSL_ERROR_SYSCALL:
        TLS_LOG(KcpTransportWarn, "SSL_ERROR_SYSCALL (%s)", side);
        rec->may_shut_down = false;
        // A real system error such as EPIPE is passed on. With errno still at 0, or with an rc of
        // 0, the stream simply ended, and the caller sees ECONNRESET.
        errno = rc == -1 && saved_errno != 0 ? saved_errno : ECONNRESET;
        break;
    // The peer closed TLS in an orderly way, which the transport still sees as a lost connection.
    // may_shut_down is left alone, so keel_tls_close can send our own close alert.
    case SSL_ERROR_ZERO_RETURN:
        TLS_LOG(KcpTransportWarn, "SSL connection has been closed unexpectedly (%s).", side);
        errno = ECONNRESET;
        break;
    default:
        TLS_LOG(KcpTransportWarn, "unrecognized SSL error code (%s): %d", side, error);
        errno = ECONNRESET;
        break;
    }
    // Failures end with -1 even where OpenSSL returned 0, so the caller never has to tell a 0 from
    // an end of stream.
    rec->last_result = -1;
    return -1;
}

}  // namespace

// Zeroed memory leaves the context pointer null, which keel_tls_open refuses until keel_tls_init
// has run.
KeelTlsContext *keel_tls_state_new() {
    return static_cast<KeelTlsContext *>(
        MemoryContextAllocZero(TopMemoryContext, sizeof(KeelTlsContext)));
}

// Failures are raised as FATAL, so 0 is the only value returned. The new context is stored in the
// state only after all set-up steps have succeeded.
int keel_tls_init(KeelTlsContext *tls) {
    TLS_LOG(KcpTransportSSLDebug, "%s starts", "keel_tls_init");
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1)
        TLS_MSG(FATAL, "could not initialize SSL library");
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr)
        TLS_MSG(FATAL, "could not create SSL context");
    // A retried write may come from another address, as long as the bytes are the same; by default
    // OpenSSL rejects that. Partial writes let SSL_write return after one record, so a message of
    // 40000 bytes may report 16384 first.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    // With automatic retry on, a read that meets only protocol records would go on to read the
    // socket again; with it off, control returns to the transport's event loop.
    SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);

    set_cert_files(tls);
    // The certificate first: with neither file present, the missing
    // certificate is the message an operator needs.
    if (SSL_CTX_use_certificate_chain_file(ctx, tls->cert_file) != 1)
        TLS_MSG(FATAL, "could not load server certificate file \"%s\"", tls->cert_file);
    (void)check_ssl_key_file_permissions(tls->key_file, true);
    if (SSL_CTX_use_PrivateKey_file(ctx, tls->key_file, SSL_FILETYPE_PEM) != 1)
        TLS_MSG(FATAL, "could not load private key file \"%s\"", tls->key_file);
    if (SSL_CTX_check_private_key(ctx) != 1)
        TLS_MSG(FATAL, "check of private key failed");

    set_protocol_range(ctx);
    // Under TLS 1.3 the ticket option only changes the kind of ticket sent, so the ticket count is
    // set to 0 as well. With the cache off too, each connection does a full handshake and has its
    // certificate verified anew.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // No resumption at all: TLS 1.3 would send tickets after the handshake.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    initialize_dh(ctx);
    initialize_ecdh(ctx);
    // This list governs TLS 1.2 and older; the TLS 1.3 suites keep OpenSSL's defaults.
    if (SSL_CTX_set_cipher_list(ctx, SSLCipherSuites) != 1)
        TLS_MSG(FATAL, "could not set the cipher list (no valid ciphers available)");
    load_trusted_roots(tls, ctx);
    load_revocation_lists(ctx);

    // SSL objects hold their own reference to the context they were made from, so open connections
    // survive the replacement of the old one.
    if (tls->context != nullptr)
        SSL_CTX_free(tls->context);
    tls->context = ctx;
    TLS_LOG(KcpTransportSSLDebug, "%s finished", "keel_tls_init");
    return 0;
}

// Everything else starts at zero. The caller must put the socket into the record before the first
// handshake step, because the BIO reads it from there on each transfer.
Keel_SSL *keel_ssl_new() {
    auto *rec = static_cast<Keel_SSL *>(MemoryContextAllocZero(TopMemoryContext, sizeof(Keel_SSL)));
    rec->last_result = -1;
    rec->sock = -1;
    rec->may_shut_down = true;
    return rec;
}

// Closing comes first, because the OpenSSL objects live outside the server's memory contexts and
// pfree would not release them.
void keel_ssl_free(Keel_SSL *rec) {
    keel_tls_close(rec);
    pfree(rec);
}

void keel_tls_open(KeelTlsContext *tls, Keel_SSL *rec) {
    if (tls == nullptr || tls->context == nullptr)
        TLS_MSG(FATAL, "SSL context not set up");
    // An object that is still open is kept, so opening twice without a close does not leak one.
    if (rec->ssl == nullptr) {
        rec->ssl = SSL_new(tls->context);
        if (rec->ssl == nullptr)
            TLS_MSG(FATAL, "Could not create SSL object");
        // An earlier connection on this record may have ended in an error that cleared the flag.
        rec->may_shut_down = true;
    }
    rec->in_use = true;
}

// Returns 0 when the handshake is done, 1 when it must be called again after waiting for
// wait_direction, and -1 when it failed. The context argument is unused, since the SSL object
// already carries it.
int keel_tls_server_accept(KeelTlsContext *, Keel_SSL *rec) {
    TLS_LOG(KcpTransportSSLDebug, "%s starts", "keel_tls_server_accept");
    int rc = keel_tls_accept_connect_common(rec, true);
    TLS_LOG(KcpTransportSSLDebug, "%s finished", "keel_tls_server_accept");
    return rc;
}

int keel_tls_client_connect(KeelTlsContext *, Keel_SSL *rec) {
    TLS_LOG(KcpTransportSSLDebug, "%s starts", "keel_tls_client_connect");
    int rc = keel_tls_accept_connect_common(rec, false);
    TLS_LOG(KcpTransportSSLDebug, "%s finished", "keel_tls_client_connect");
    return rc;
}

int64 keel_tls_read(Keel_SSL *rec, void *buffer, size_t size) {
    TLS_LOG(KcpTransportSSLDebug, "%s starts", "keel_tls_read");
    int64 rc = keel_tls_read_write_common(rec, buffer, size, true);
    // errno is part of the result, and the log call after it could overwrite it.
    int saved_errno = errno;
    TLS_LOG(KcpTransportSSLDebug, "%s finished", "keel_tls_read");
    errno = saved_errno;
    return rc;
}

// After -1 with EAGAIN the caller must offer the same bytes again, because OpenSSL may already
// have encrypted part of them.
int64 keel_tls_write(Keel_SSL *rec, const void *bytes, size_t length) {
    TLS_LOG(KcpTransportSSLDebug, "%s starts", "keel_tls_write");
    int64 rc = keel_tls_read_write_common(rec, const_cast<void *>(bytes), length, false);
    int saved_errno = errno;
    TLS_LOG(KcpTransportSSLDebug, "%s finished", "keel_tls_write");
    errno = saved_errno;
    return rc;
}

// Decrypted bytes waiting inside OpenSSL do not make the socket readable. If a record of 1000
// bytes is read with a 600-byte buffer, 400 remain that only this check reveals; a caller that
// just waits for the socket could stall.
bool keel_tls_pending(const Keel_SSL *rec) {
    return rec->ssl != nullptr && SSL_pending(rec->ssl) > 0;
}

void keel_tls_close(Keel_SSL *rec) {
    TLS_LOG(KcpTransportSSLDebug, "%s starts", "keel_tls_close");
    if (rec->ssl != nullptr) {
        // An unfinished handshake or a fatal error rules out a close alert. Otherwise the alert is
        // sent once and the result ignored, so closing never waits for the peer's answer.
        if (SSL_is_init_finished(rec->ssl) && rec->may_shut_down)
            (void)SSL_shutdown(rec->ssl);
        // This frees the BIO as well, but the socket stays open for the transport to close.
        SSL_free(rec->ssl);
        rec->ssl = nullptr;
    }
    rec->in_use = false;
    X509_free(rec->peer_cert);
    rec->peer_cert = nullptr;
    rec->verify.present = false;
    // Forgets the peer's first bytes, so keel_tls_peer_spoke_plain has to be asked before the
    // close.
    rec->first_len = 0;
    TLS_LOG(KcpTransportSSLDebug, "%s finished", "keel_tls_close");
}

bool keel_tls_peer_names_host(const Keel_SSL *rec, const char *host) {
    if (rec->ssl == nullptr || host == nullptr || host[0] == '\0')
        return false;
    // A borrowed pointer: no reference is taken, so it must not be freed here.
    X509 *cert = SSL_get0_peer_certificate(rec->ssl);
    // OpenSSL also reports X509_V_OK when the peer sent no certificate, so the verify result means
    // nothing without the null test before it.
    if (cert == nullptr || SSL_get_verify_result(rec->ssl) != X509_V_OK)
        return false;
    unsigned char addr[sizeof(struct in6_addr)];
    // The parsed address is not used; this only decides how to compare. A literal address must
    // match an IP entry of the certificate, any other host goes through the name check.
    bool literal = inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
    if (literal)
        return X509_check_ip_asc(cert, host, 0) == 1;
    // The flag still allows a wildcard for a whole label, so *.lan.example matches
    // node2.lan.example, but node*.lan.example does not.
    return X509_check_host(cert, host, strlen(host), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                           nullptr) == 1;
}

bool keel_tls_peer_spoke_plain(const Keel_SSL *rec) {
    // Too little has arrived to tell, so the answer is no.
    if (rec->first_len < 4)
        return false;
    // The bytes are joined with the first as the highest: 16 03 01 02 in hex becomes 0x16030102,
    // the start of a TLS handshake record and not the magic. Casting before the shift keeps the
    // top byte out of an int's sign bit.
    uint32 word = (static_cast<uint32>(rec->first_bytes[0]) << 24) |
                  (static_cast<uint32>(rec->first_bytes[1]) << 16) |
                  (static_cast<uint32>(rec->first_bytes[2]) << 8) | rec->first_bytes[3];
    return word == kKcpMagic;
}

}  // namespace keel
