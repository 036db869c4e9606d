// The shared secret of the "token" method: loading it from its file, and the
// challenge/response both ends run after the method is chosen.
#include "interconnect/wd_p2p_token.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interconnect/wd_wire_le.hpp"
#include "logger/wd_log.hpp"
#include "stream/wd_i_stream.hpp"
#include "utils/wd_random.hpp"

namespace {

// A run puts four 32-byte messages on the stream, without length prefixes: the client's nonce, the
// server's nonce, the client's proof, the server's proof. Both steps read exactly these sizes, so
// the two ends must agree on them.
constexpr size_t k_nonce_size = 32;
constexpr size_t k_proof_size = 32;  // SHA-256

// Written once at pooler start, before any other pooler thread exists, and
// only read afterwards.
unsigned char g_secret[WD_P2P_TOKEN_MAX_LENGTH];
// Zero means no secret is loaded. It is set only after the bytes are in g_secret.
size_t g_secret_length = 0;

// Distinct labels: a client's proof can never be sent back as a server's.
constexpr char k_client_label[] = "wendrel p2p token client proof";
// As long as k_client_label (30 characters), whose size dimensions the buffer in internal__proof;
// a longer label needs a larger buffer there.
constexpr char k_server_label[] = "wendrel p2p token server proof";
// Keeps start-up tickets apart from the proofs, which are keyed with the same secret.
constexpr char k_ticket_label[] = "wendrel p2p token start-up ticket";
constexpr size_t k_address_max = 128;

// HMAC-SHA-256 keyed with the secret over the label, the client's and the
// server's node ids, both nonces and, under TLS, the channel's exported
// keying material: a proof made for one pair of nodes, one hand-shake or one
// TLS channel is worth nothing in another.
bool internal__proof(const char *label, uint32_t client_node, uint32_t server_node,
                     const uint8_t *client_nonce, const uint8_t *server_nonce,
                     const uint8_t *binding, uint8_t out[k_proof_size]) {
    // The label goes in without its NUL, so a proof covers 30 + 8 + 64 = 102 bytes on a plain
    // link, plus the binding under TLS.
    uint8_t data[sizeof k_client_label + 8 + 2 * k_nonce_size + WD_P2P_TOKEN_BINDING_SIZE];
    size_t label_length = strlen(label);
    memcpy(data, label, label_length);
    size_t size = label_length;
    wd_put_u32_le(data + size, client_node);
    wd_put_u32_le(data + size + 4, server_node);
    size += 8;
    memcpy(data + size, client_nonce, k_nonce_size);
    memcpy(data + size + k_nonce_size, server_nonce, k_nonce_size);
    size += 2 * k_nonce_size;
    // Both ends must agree on whether there is a binding: if only one passes it, the hashed data
    // differ and the proofs do not match.
    if (binding) {
        memcpy(data + size, binding, WD_P2P_TOKEN_BINDING_SIZE);
        size += WD_P2P_TOKEN_BINDING_SIZE;
    }
    unsigned int length = 0;
    return HMAC(EVP_sha256(), g_secret, (int)g_secret_length, data, size, out, &length) !=
               nullptr &&
           length == k_proof_size;
}

// An OK status with fewer than n bytes counts as failure too, so no proof is computed over a
// partly filled nonce.
bool internal__read_exact(wd_i_stream *stream, void *destination, size_t n) {
    size_t count = 0;
    return stream->read(destination, n, n, nullptr, &count) == WD_OBJECT_OK && count == n;
}

bool internal__fail(const char *tag, const char *what) {
    wd_log_error("%s: [auth: token]: %s", tag, what);
    return false;
}

// Checks the open descriptor rather than the path, so the file examined is the file read. g_secret
// changes only on success, and the caller keeps ownership of fd.
int internal__read_file(int fd, const char *path) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        wd_log_error("[P2P auth]: token file \"%s\" is not a regular file", path);
        return WD_P2P_TOKEN_UNREADABLE;
    }
    // As the server does with its private key: a secret others may read
    // proves nothing.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 || st.st_uid != geteuid()) {
        wd_log_error(
            "[P2P auth]: token file \"%s\" must be owned by the server's user and have no "
            "group or other permissions (u=rw (0600) or less)",
            path);
        return WD_P2P_TOKEN_EXPOSED;
    }
    // One spare byte takes a final newline after a token of maximum length; the other shows that
    // the file may go on. A completely filled buffer is therefore refused below.
    unsigned char buffer[WD_P2P_TOKEN_MAX_LENGTH + 2];
    size_t total = 0;
    // read may return less than asked for, so go on until end of file or a full buffer.
    while (total < sizeof buffer) {
        ssize_t n = read(fd, buffer + total, sizeof buffer - total);
        if (n < 0) {
            // Earlier rounds may already have put part of the secret here.
            OPENSSL_cleanse(buffer, sizeof buffer);
            wd_log_error("[P2P auth]: could not read token file \"%s\"", path);
            return WD_P2P_TOKEN_UNREADABLE;
        }
        if (n == 0)
            break;
        total += (size_t)n;
    }
    // Only trailing whitespace is dropped, so a newline left by an editor does not make two nodes'
    // secrets differ: "abc \r\n" goes from 6 bytes to 3. Leading and inner blanks remain part of
    // the token.
    size_t length = total;
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r' ||
                          buffer[length - 1] == ' ' || buffer[length - 1] == '\t'))
        --length;
    int result = WD_P2P_TOKEN_LOADED;
    // The total is tested as well as the trimmed length, because trimming could bring a full
    // buffer back into range while the rest of the file was never read.
    if (total == sizeof buffer || length > WD_P2P_TOKEN_MAX_LENGTH ||
        length < WD_P2P_TOKEN_MIN_LENGTH) {
        wd_log_error("[P2P auth]: token in \"%s\" must be %zu to %zu bytes long", path,
                     WD_P2P_TOKEN_MIN_LENGTH, WD_P2P_TOKEN_MAX_LENGTH);
        result = WD_P2P_TOKEN_BAD_LENGTH;
    } else {
        memcpy(g_secret, buffer, length);
        g_secret_length = length;
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    return result;
}

}  // namespace

// The old secret goes first, so a failed load leaves no token at all rather than the previous one.
int wd_p2p_token_load(const char *path) {
    wd_p2p_token_forget();
    if (!path || path[0] == '\0') {
        wd_log_error("[P2P auth]: token authentication needs wendrel.p2p_token_file");
        return WD_P2P_TOKEN_NO_FILE;
    }
    // Not through a symbolic link, and never blocking on a FIFO.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        wd_log_error("[P2P auth]: could not open token file \"%s\"", path);
        return WD_P2P_TOKEN_UNREADABLE;
    }
    // internal__read_file returns here on success and failure alike, so this one close is enough.
    int result = internal__read_file(fd, path);
    close(fd);
    return result;
}

bool wd_p2p_token_loaded() { return g_secret_length > 0; }

void wd_p2p_token_forget() {
    OPENSSL_cleanse(g_secret, sizeof g_secret);
    g_secret_length = 0;
}

// Must mirror the server step message for message, since each side blocks on what the other sends
// next. Here own is the client's id and peer the server's.
bool wd_p2p_token_client_step(const char *tag, wd_i_stream *stream, uint32_t own, uint32_t peer,
                              const uint8_t *binding) {
    if (!wd_p2p_token_loaded())
        return internal__fail(tag, "no token loaded");
    uint8_t client_nonce[k_nonce_size], server_nonce[k_nonce_size];
    if (!wd_strong_random(client_nonce, sizeof client_nonce))
        return internal__fail(tag, "no random bytes for the challenge");
    if (stream->write(client_nonce, sizeof client_nonce) != WD_OBJECT_OK)
        return internal__fail(tag, "failed to send the challenge");
    if (!internal__read_exact(stream, server_nonce, sizeof server_nonce))
        return internal__fail(tag, "failed to receive the server's challenge");
    uint8_t proof[k_proof_size], expected[k_proof_size], answer[k_proof_size];
    // Ids go in client, server order on both ends: with client 3 and server 5, this side passes
    // own 3, peer 5 and the server passes peer 3, own 5, so both hash 3 then 5.
    if (!internal__proof(k_client_label, own, peer, client_nonce, server_nonce, binding, proof) ||
        !internal__proof(k_server_label, own, peer, client_nonce, server_nonce, binding, expected))
        return internal__fail(tag, "failed to compute the proof");
    if (stream->write(proof, sizeof proof) != WD_OBJECT_OK)
        return internal__fail(tag, "failed to send the proof");
    // The server answers only a valid proof: a closed connection here is a
    // server that holds another token.
    if (!internal__read_exact(stream, answer, sizeof answer))
        return internal__fail(tag, "the server did not accept this node's token");
    // CRYPTO_memcmp takes the same time wherever the bytes differ, unlike memcmp.
    if (CRYPTO_memcmp(answer, expected, k_proof_size) != 0)
        return internal__fail(tag, "the server did not prove the token");
    return true;
}

bool wd_p2p_token_server_step(const char *tag, wd_i_stream *stream, uint32_t own, uint32_t peer,
                              const uint8_t *binding) {
    if (!wd_p2p_token_loaded())
        return internal__fail(tag, "no token loaded");
    uint8_t client_nonce[k_nonce_size], server_nonce[k_nonce_size];
    if (!internal__read_exact(stream, client_nonce, sizeof client_nonce))
        return internal__fail(tag, "failed to receive the client's challenge");
    if (!wd_strong_random(server_nonce, sizeof server_nonce))
        return internal__fail(tag, "no random bytes for the challenge");
    if (stream->write(server_nonce, sizeof server_nonce) != WD_OBJECT_OK)
        return internal__fail(tag, "failed to send the challenge");
    uint8_t proof[k_proof_size], expected[k_proof_size], answer[k_proof_size];
    if (!internal__read_exact(stream, proof, sizeof proof))
        return internal__fail(tag, "failed to receive the client's proof");
    if (!internal__proof(k_client_label, peer, own, client_nonce, server_nonce, binding,
                         expected) ||
        !internal__proof(k_server_label, peer, own, client_nonce, server_nonce, binding, answer))
        return internal__fail(tag, "failed to compute the proof");
    // This check must stay ahead of the write: a client that fails it gets no answer computed from
    // the secret.
    if (CRYPTO_memcmp(proof, expected, k_proof_size) != 0)
        return internal__fail(tag, "the client did not prove the token");
    if (stream->write(answer, sizeof answer) != WD_OBJECT_OK)
        return internal__fail(tag, "failed to send the proof");
    return true;
}

// No nonce goes in, so the same ends and secret give the same ticket each time, and the other side
// can recompute it without an exchange.
bool wd_p2p_token_ticket(const wd_p2p_ticket_ends *ends, uint8_t out[WD_P2P_TOKEN_TICKET_SIZE]) {
    if (!wd_p2p_token_loaded() || !ends->client_address || !ends->server_address)
        return false;
    // Address text beyond k_address_max bytes is cut, which keeps both copies within the buffer.
    size_t client_length = strnlen(ends->client_address, k_address_max);
    size_t server_length = strnlen(ends->server_address, k_address_max);
    // label, two ids, two ports, two addresses with their NULs
    uint8_t data[sizeof k_ticket_label + 12 + 2 * (k_address_max + 1)];
    size_t size = sizeof k_ticket_label - 1;
    memcpy(data, k_ticket_label, size);
    wd_put_u32_le(data + size, ends->client_node);
    wd_put_u32_le(data + size + 4, ends->server_node);
    wd_put_u16_le(data + size + 8, ends->client_port);
    wd_put_u16_le(data + size + 10, ends->server_port);
    size += 12;
    memcpy(data + size, ends->client_address, client_length);
    // The NUL marks where the first address ends; without it "ab" with "c" and "a" with "bc" would
    // hash alike.
    data[size + client_length] = '\0';
    size += client_length + 1;
    memcpy(data + size, ends->server_address, server_length);
    data[size + server_length] = '\0';
    size += server_length + 1;
    unsigned int length = 0;
    return HMAC(EVP_sha256(), g_secret, (int)g_secret_length, data, size, out, &length) !=
               nullptr &&
           length == WD_P2P_TOKEN_TICKET_SIZE;
}

// The order of the tests matters: a null ticket or a failed computation gives false before
// expected is compared.
bool wd_p2p_token_ticket_valid(const wd_p2p_ticket_ends *ends, const uint8_t *ticket) {
    uint8_t expected[WD_P2P_TOKEN_TICKET_SIZE];
    return ticket && wd_p2p_token_ticket(ends, expected) &&
           CRYPTO_memcmp(expected, ticket, WD_P2P_TOKEN_TICKET_SIZE) == 0;
}
