// Node-to-node authentication on a new interconnect connection, after the
// start-up message fixed the protocol version.  Version 3: the client sends
// the u16 mask of its methods, the server answers the u32 bit it chose (no
// answer when nothing matches), both optionally wrap the link in TLS
// (wendrel.p2p_ssl_enabled) and run the chosen method's step.  Versions 1
// and 2 have no exchange and no encryption: both ends take them only with
// "trust" enabled and wendrel.p2p_ssl_enabled off.
//
// The interconnect lets a peer open server sessions as any user it names,
// so a peer gets in only as a configured node: every method admits it only
// from an address of the node it claims; "token" also requires the proof of
// the cluster's shared secret (wd_p2p_token.hpp), and "ssl" a certificate
// verified against wendrel.ssl_trusted_certs_dir that names that node's
// host.  "trust" and the old versions prove nothing more than the address,
// which any local process can send from.
#pragma once

#include <stdint.h>

#include "coroutines/wd_io.hpp"

class wd_i_stream;
struct wd_node_config;

// One end of a connection as authentication sees it; the interconnect
// client and the server worker fill it from their own records.
struct wd_p2p_auth_conn {
    const char *log_tag;              // "[node-%u-cli]" or "[node-%u-srv]"
    wd_io *socket;                    // freed and cleared by a failed TLS step
    wd_i_stream *stream;              // replaced by a TLS stream over it
    uint32_t protocol_version;        // 1 to 3, from the start-up exchange
    const wd_node_config *peer_node;  // the node at the other end, as configured
    const char *peer_address;         // server side: the peer's address text
    uint32_t own_node_id;             // this end's node (bound into the token's proof)
    uint32_t method;                  // out: the method that authenticated the peer
};

// Whether a method proves more than the peer's address (a secret or a
// certificate): only such a peer may take over a live link.
bool wd_p2p_auth_method_proves_identity(uint32_t method);

// The whole exchange for the connection's protocol version.
bool wd_p2p_auth_client_authenticate(wd_p2p_auth_conn *conn);
bool wd_p2p_auth_server_authenticate(wd_p2p_auth_conn *conn);

// The chosen method's step on either side.
bool wd_p2p_auth_client_step(wd_p2p_auth_conn *conn, uint32_t method);
bool wd_p2p_auth_server_step(wd_p2p_auth_conn *conn, uint32_t method);
