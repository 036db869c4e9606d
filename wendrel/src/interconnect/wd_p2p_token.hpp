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

// The exchange on an authenticated-so-far connection; `own` and `peer` are
// the node ids of this end and of the other.  False: the peer did not prove
// the secret (or the connection failed); logged with `tag`.
bool wd_p2p_token_client_step(const char *tag, wd_i_stream *stream, uint32_t own, uint32_t peer);
bool wd_p2p_token_server_step(const char *tag, wd_i_stream *stream, uint32_t own, uint32_t peer);
