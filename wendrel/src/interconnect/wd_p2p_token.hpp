// The "token" node-to-node method: a secret every node of the cluster shares,
// read once at pooler start from a file only the server's OS user can read
// (wendrel.p2p_token_file), and proved in the hand-shake by a
// challenge/response that never sends it: each end sends a fresh nonce, the
// client answers with HMAC-SHA-256 over both nonces and both node ids, the
// server checks it and proves itself the same way with another label.  A
// peer that only sends from a node's address, or replays what it saw, proves
// nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

class wd_i_stream;

// Results of wd_p2p_token_load.
enum wd_p2p_token_load_result : int {
    WD_P2P_TOKEN_LOADED = 0,
    WD_P2P_TOKEN_NO_FILE = 1,     // no path set
    WD_P2P_TOKEN_UNREADABLE = 2,  // cannot open, not a regular file, read error
    WD_P2P_TOKEN_EXPOSED = 3,     // group or others may access it, or another owner
    WD_P2P_TOKEN_BAD_LENGTH = 4,  // shorter than the minimum or longer than the maximum
};

// The secret's bounds (after trailing white space is cut): 16 bytes keep it
// out of reach of guessing; the maximum only bounds what is read.
constexpr size_t WD_P2P_TOKEN_MIN_LENGTH = 16;
constexpr size_t WD_P2P_TOKEN_MAX_LENGTH = 1024;

// Reads the secret from `path` (NULL or empty: none); the previous secret is
// forgotten whatever the result.  Logs the reason of a failure.
int wd_p2p_token_load(const char *path);
bool wd_p2p_token_loaded();
// Forgets the secret (unit tests).
void wd_p2p_token_forget();

// Bytes of keying material a TLS channel exports for the proof.
constexpr size_t WD_P2P_TOKEN_BINDING_SIZE = 32;

// The exchange on an authenticated-so-far connection; `own` and `peer` are
// the node ids of this end and of the other.  `binding` (null without TLS,
// else WD_P2P_TOKEN_BINDING_SIZE bytes) ties both proofs to the TLS channel
// they are made on, so a relay cannot pass them to another channel.  False:
// the peer did not prove the secret (or the connection failed); logged with
// `tag`.
bool wd_p2p_token_client_step(const char *tag, wd_i_stream *stream, uint32_t own, uint32_t peer,
                              const uint8_t *binding);
bool wd_p2p_token_server_step(const char *tag, wd_i_stream *stream, uint32_t own, uint32_t peer,
                              const uint8_t *binding);

// The start-up ticket: HMAC-SHA-256 keyed with the secret over both node ids
// and the connection's addresses and ports, sent in the client's first
// message.  It proves nothing on its own (no challenge: whoever saw it could
// send it again on the same addresses and ports), but a stranger who knows
// no secret cannot make one, so a connection that brings a valid one is
// never pushed out by strangers before its proof.
constexpr size_t WD_P2P_TOKEN_TICKET_SIZE = 32;

struct wd_p2p_ticket_ends {
    uint32_t client_node;
    uint32_t server_node;
    const char *client_address;  // address texts as the configuration gives them
    uint16_t client_port;
    const char *server_address;
    uint16_t server_port;
};

// False when no token is loaded (or HMAC failed): no ticket is sent.
bool wd_p2p_token_ticket(const wd_p2p_ticket_ends *ends, uint8_t out[WD_P2P_TOKEN_TICKET_SIZE]);
bool wd_p2p_token_ticket_valid(const wd_p2p_ticket_ends *ends, const uint8_t *ticket);
