// The authentication exchange and the per-method steps on both ends.
#include "interconnect/wd_p2p_auth.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "stream/wd_ssl_stream.hpp"
#include "cluster/wd_cluster_config.hpp"
#include "guc/wd_guc.hpp"
#include "interconnect/wd_interconnector.hpp"
#include "interconnect/wd_p2p_auth_methods.hpp"
#include "interconnect/wd_p2p_token.hpp"
#include "interconnect/wd_wire_le.hpp"
#include "logger/wd_log.hpp"
#include "netid/wd_netid.hpp"

namespace {

// TLS layer verify modes: no peer verification, and a peer certificate
// required and verified against the trusted directory.
constexpr int k_verify_none = 0;
constexpr int k_verify_required = 2;
// The exporter label of the token's channel binding.
constexpr char k_binding_label[] = "EXPORTER-wendrel-p2p-token";
constexpr unsigned k_host_check_flags =
    X509_CHECK_FLAG_NO_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;

int internal__read_exact(wd_i_stream *stream, void *destination, size_t n) {
    size_t count = 0;
    int status = stream->read(destination, n, n, NULL, &count);
    return status == WD_OBJECT_OK && count != n ? WD_OBJECT_EOF : status;
}

// The link is unusable after a failed handshake: the TLS stream (which owns
// the stream below it) and the socket go.
void internal__drop_connection(wd_p2p_auth_conn *conn, wd_ssl_stream *tls) {
    wd_ssl_stream_delete(tls);
    if (conn->socket)
        wd_io_free(conn->socket);
    conn->socket = nullptr;
    conn->stream = nullptr;
}

// Whether the peer's (verified) certificate names the configured host of
// the node it stands for: its host name, or one of its addresses.  Only a
// subject alternative name naming exactly that host counts: a wildcard
// names every host of a domain, and a bare common name may be a user's name
// issued by the same authority.
bool internal__certificate_names_node(wd_ssl_stream *tls, const wd_node_config *node) {
    SSL *ssl = tls->conn ? tls->conn->ssl : nullptr;
    X509 *certificate = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
    if (!certificate || SSL_get_verify_result(ssl) != X509_V_OK || !node || !node->netid)
        return false;
    const wd_netid *netid = node->netid;
    const char *host = wd_netid_get_hostname(netid);
    if (host && host[0] != '\0' &&
        X509_check_host(certificate, host, 0, k_host_check_flags, nullptr) == 1)
        return true;
    for (uint64_t i = 0; i < netid->ipv4_count; ++i)
        if (X509_check_ip_asc(certificate, netid->ipv4[i].text, 0) == 1)
            return true;
    for (uint64_t i = 0; i < netid->ipv6_count; ++i)
        if (X509_check_ip_asc(certificate, netid->ipv6[i].text, 0) == 1)
            return true;
    return false;
}

// Every method admits the peer only from an address of the node it claims
// (trust and the old protocol versions have nothing else).  The client
// connected to that node's address itself.
bool internal__peer_address_agrees(const wd_p2p_auth_conn *conn, bool server, const char *what) {
    if (!server)
        return true;
    if (conn->peer_node && conn->peer_address &&
        wd_node_config_has_address(conn->peer_node, conn->peer_address))
        return true;
    wd_log_error("%s: [auth]: %s refused: peer address '%s' is not an address of node %u",
                 conn->log_tag, what, conn->peer_address ? conn->peer_address : "",
                 conn->peer_node ? conn->peer_node->id : WD_INVALID_NODE_ID);
    return false;
}

// Encryption only (wendrel.p2p_ssl_enabled with a method other than ssl).
bool internal__wrap_encrypted(wd_p2p_auth_conn *conn, bool server) {
    wd_ssl_stream *tls = wd_ssl_stream_new(conn->stream, k_verify_none);
    if (!tls) {
        wd_log_error("%s: cannot open SSL connection", conn->log_tag);
        return false;
    }
    int status = server ? wd_ssl_stream_authenticate_as_server(tls)
                        : wd_ssl_stream_authenticate_as_client(tls);
    if (status != WD_OBJECT_OK) {
        wd_log_error("%s: cannot open SSL connection", conn->log_tag);
        internal__drop_connection(conn, tls);
        return false;
    }
    conn->stream = tls;
    wd_log_info("%s: openned SSL connection", conn->log_tag);
    return true;
}

// Under TLS the token's proof covers keying material both ends export from
// the channel: a relay that runs its own TLS with each end cannot pass the
// proofs through.  False when TLS is on and nothing could be exported.
bool internal__channel_binding(const wd_p2p_auth_conn *conn, uint8_t *out, bool *bound) {
    *bound = false;
    if (!wd_is(conn->stream, wd_ssl_stream))
        return true;
    auto *tls = static_cast<wd_ssl_stream *>(conn->stream);
    SSL *ssl = tls->conn ? tls->conn->ssl : nullptr;
    if (!ssl || SSL_export_keying_material(ssl, out, WD_P2P_TOKEN_BINDING_SIZE, k_binding_label,
                                           sizeof k_binding_label - 1, nullptr, 0, 0) != 1) {
        wd_log_error("%s: [auth: token]: cannot bind the proof to the TLS channel", conn->log_tag);
        return false;
    }
    *bound = true;
    return true;
}

bool internal__ssl_step(wd_p2p_auth_conn *conn, bool server) {
    wd_log_verbose("%s: [auth: SSL]: step 0 - SSL stream create", conn->log_tag);
    wd_ssl_stream *tls = wd_ssl_stream_new(conn->stream, k_verify_required);
    if (!tls) {
        wd_log_error("%s: [auth: SSL]: SSL stream create failed", conn->log_tag);
        return false;
    }
    wd_log_verbose("%s: [auth: SSL]: step 1 - SSL handshake starting", conn->log_tag);
    int status = server ? wd_ssl_stream_authenticate_as_server(tls)
                        : wd_ssl_stream_authenticate_as_client(tls);
    // A certificate from the trusted authority is not enough: it must be
    // the certificate of the node this peer stands for.
    bool named = status == WD_OBJECT_OK && internal__certificate_names_node(tls, conn->peer_node);
    if (status == WD_OBJECT_OK && !named)
        wd_log_error("%s: [auth: SSL]: peer certificate does not name node %u", conn->log_tag,
                     conn->peer_node ? conn->peer_node->id : WD_INVALID_NODE_ID);
    if (!named) {
        wd_log_error("%s: [auth: SSL]: SSL authentication failed", conn->log_tag);
        internal__drop_connection(conn, tls);
        return false;
    }
    conn->stream = tls;
    return true;
}

bool internal__step(wd_p2p_auth_conn *conn, uint32_t method, bool server) {
    switch (method) {
    case WD_P2P_AUTH_NONE:
        wd_log_error("%s: [auth]: not found supported auth method", conn->log_tag);
        return false;
    case WD_P2P_AUTH_TRUST:
        wd_log_info("%s: [auth]: using trust authentication", conn->log_tag);
        return internal__peer_address_agrees(conn, server, "trust authentication");
    case WD_P2P_AUTH_TOKEN: {
        wd_log_info("%s: [auth]: using token authentication", conn->log_tag);
        if (!internal__peer_address_agrees(conn, server, "token authentication") ||
            !conn->peer_node)
            return false;
        uint32_t peer = conn->peer_node->id;
        uint8_t binding[WD_P2P_TOKEN_BINDING_SIZE];
        bool bound = false;
        if (!internal__channel_binding(conn, binding, &bound))
            return false;
        const uint8_t *channel = bound ? binding : nullptr;
        return server ? wd_p2p_token_server_step(conn->log_tag, conn->stream, conn->own_node_id,
                                                 peer, channel)
                      : wd_p2p_token_client_step(conn->log_tag, conn->stream, conn->own_node_id,
                                                 peer, channel);
    }
    case WD_P2P_AUTH_SSL:
        wd_log_info("%s: [auth]: using SSL authentication", conn->log_tag);
        return internal__ssl_step(conn, server);
    default:
        wd_log_error("%s: [auth]: unknown authentication method selected", conn->log_tag);
        return false;
    }
}

// The TLS wrapping both ends add before the step when asked to; ssl sets up
// its own (verified) layer.
bool internal__maybe_encrypt(wd_p2p_auth_conn *conn, uint32_t method, bool server) {
    if (method == WD_P2P_AUTH_SSL || !wd_guc_get_b(wd_gucs.p2p_ssl_enabled))
        return true;
    return internal__wrap_encrypted(conn, server);
}

bool internal__finish(wd_p2p_auth_conn *conn, uint32_t method, bool server) {
    bool ok = internal__maybe_encrypt(conn, method, server) && internal__step(conn, method, server);
    conn->method = ok ? method : WD_P2P_AUTH_NONE;
    if (ok)
        wd_log_info("%s: [auth]: authentication success", conn->log_tag);
    else
        wd_log_error("%s: [auth]: authentication failed", conn->log_tag);
    return ok;
}

bool internal__is_old_version(const wd_p2p_auth_conn *conn) {
    return conn->protocol_version == 1 || conn->protocol_version == 2;
}

// The old versions exchange nothing and encrypt nothing, so taking one is
// taking trust over a plain link: the other end (or whoever answers at its
// address) must not talk this end out of the methods it enabled, nor out
// of the encryption wendrel.p2p_ssl_enabled asks for.
bool internal__old_version_acceptable(const wd_p2p_auth_conn *conn, bool server) {
    if (!(wd_p2p_auth_methods_mask() & WD_P2P_AUTH_TRUST)) {
        wd_log_error("%s: [auth v1/v2]: %s does not support trust auth method", conn->log_tag,
                     server ? "server" : "client");
        return false;
    }
    if (wd_guc_get_b(wd_gucs.p2p_ssl_enabled)) {
        wd_log_error(
            "%s: [auth v1/v2]: refused, wendrel.p2p_ssl_enabled asks for an "
            "encrypted link",
            conn->log_tag);
        return false;
    }
    return internal__peer_address_agrees(conn, server, "protocol v1/v2");
}

}  // namespace

bool wd_p2p_auth_method_proves_identity(uint32_t method) {
    return method == WD_P2P_AUTH_TOKEN || method == WD_P2P_AUTH_SSL;
}

bool wd_p2p_auth_client_step(wd_p2p_auth_conn *conn, uint32_t method) {
    wd_assert(conn != nullptr && conn->stream != nullptr);
    return internal__step(conn, method, false);
}

bool wd_p2p_auth_server_step(wd_p2p_auth_conn *conn, uint32_t method) {
    wd_assert(conn != nullptr && conn->stream != nullptr);
    return internal__step(conn, method, true);
}

bool wd_p2p_auth_client_authenticate(wd_p2p_auth_conn *conn) {
    wd_assert(conn != nullptr && conn->stream != nullptr);
    wd_log_info("%s: [auth]: authentication process starting", conn->log_tag);
    if (internal__is_old_version(conn)) {
        if (!internal__old_version_acceptable(conn, false))
            return false;
        conn->method = WD_P2P_AUTH_TRUST;
        wd_log_info("%s: [auth v1/v2]: authentication success (trusted)", conn->log_tag);
        return true;
    }
    uint8_t mask[2];
    wd_put_u16_le(mask, wd_p2p_auth_methods_mask());
    int status = conn->stream->write(mask, sizeof mask);
    if (status != WD_OBJECT_OK) {
        wd_log_error("%s: [auth]: send supported authentication methods failed, errcode = %d",
                     conn->log_tag, status);
        return false;
    }
    uint8_t choice[4];
    status = internal__read_exact(conn->stream, choice, sizeof choice);
    if (status != WD_OBJECT_OK) {
        wd_log_error("%s: [auth]: receive server authentiocation method failed, errcode = %d",
                     conn->log_tag, status);
        return false;
    }
    // A method this end did not offer would let a server skip the one asked for.
    uint32_t method = wd_get_u32_le(choice);
    if (method > 0xffff || !(wd_p2p_auth_methods_mask() & method)) {
        wd_log_error("%s: [auth]: server chose a method that was not offered (%u)", conn->log_tag,
                     method);
        wd_log_error("%s: [auth]: authentication failed", conn->log_tag);
        return false;
    }
    return internal__finish(conn, method, false);
}

bool wd_p2p_auth_server_authenticate(wd_p2p_auth_conn *conn) {
    wd_assert(conn != nullptr && conn->stream != nullptr);
    wd_log_info("%s: [auth]: authentication process starting", conn->log_tag);
    if (internal__is_old_version(conn)) {
        if (!internal__old_version_acceptable(conn, true))
            return false;
        conn->method = WD_P2P_AUTH_TRUST;
        wd_log_info("%s: [auth v1/v2]: authentication success (trusted)", conn->log_tag);
        return true;
    }
    uint8_t mask[2];
    int status = internal__read_exact(conn->stream, mask, sizeof mask);
    if (status != WD_OBJECT_OK) {
        wd_log_error("%s: [auth]: receive client authentiocation methods failed, errcode = %d",
                     conn->log_tag, status);
        return false;
    }
    uint32_t method = wd_p2p_auth_method_choose(wd_get_u16_le(mask));
    if (method == WD_P2P_AUTH_NONE) {
        // No answer: the client fails when the connection closes.
        wd_log_error("%s: [auth]: all clients auth methods is not supported", conn->log_tag);
        return false;
    }
    uint8_t choice[4];
    wd_put_u32_le(choice, method);
    status = conn->stream->write(choice, sizeof choice);
    if (status != WD_OBJECT_OK) {
        wd_log_error("%s: [auth]: send supported authentication methods failed, errcode = %d",
                     conn->log_tag, status);
        return false;
    }
    return internal__finish(conn, method, true);
}
