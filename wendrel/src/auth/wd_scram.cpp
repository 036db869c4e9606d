// The SCRAM-SHA-256 mechanism: client-first-message -> server-first-message,
// client-final-message -> server-final-message.  The client's proof is
// checked against the role's StoredKey; a role without a usable secret gets
// a mock secret, so the exchange looks the same until the proof fails.
#include "auth/wd_scram.hpp"

#include <errno.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

#include "auth/wd_auth.hpp"
#include "auth/wd_auth_host.hpp"
#include "auth/wd_base64.hpp"
#include "hash/wd_sha256.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_random.hpp"
#include "utils/wd_string.hpp"

namespace {

constexpr char k_name[] = "SCRAM-SHA-256";
constexpr char k_name_plus[] = "SCRAM-SHA-256-PLUS";
constexpr char k_binding_type[] = "tls-server-end-point";
// Refusals end the login, as the server's own errors during authentication
// do.
constexpr int k_severity_fatal = 1;
constexpr size_t k_proof_encoded_limit = 65;

// Returns from the function that uses it, so that function must return a mechanism result and must
// free its locals first. `text` has to be a string literal, because it is joined to the prefix at
// compile time, and it is part of a format string.
#define SCRAM_REFUSE(context, text)                                                              \
    do {                                                                                         \
        wd_auth_sasl_report((context), k_severity_fatal, WD_POSTGRES_ERRCODE_PROTOCOL_VIOLATION, \
                            "(iteration: %i) " text, (int)(context)->iteration);                 \
        return WD_AUTH_SASL_FAILURE;                                                             \
    } while (0)

// The result is owned by the caller and ends in NUL. An empty view gives an empty string, so null
// means only that memory ran out.
char *internal__copy(wd_memref view) {
    char *copy = static_cast<char *>(wd_malloc(view.size + 1));
    if (!copy)
        return NULL;
    if (view.size)
        memcpy(copy, view.ptr, view.size);
    copy[view.size] = '\0';
    return copy;
}

bool internal__equals(wd_memref view, const char *text) {
    size_t length = strlen(text);
    return view.size == length && memcmp(view.ptr, text, length) == 0;
}

// Gives NUL at the end of the view, so callers can compare with an expected character without
// testing the size first.
char internal__peek(const wd_memref &view) {
    return view.size ? static_cast<const char *>(view.ptr)[0] : '\0';
}

void internal__skip(wd_memref *view, size_t n) { *view = wd_memref_tail(*view, n); }

// Builds the list that the server offers: names ending in NUL, closed by an empty name. `sizeof`
// counts each name's NUL, which is why it is used here rather than strlen. The PLUS name comes
// first and appears only when channel binding is available.
bool internal__scram_get_names(wd_auth_sasl_context *context) {
    if (!wd_buffer_reserve(&context->names, 64)) {
        wd_log_error("internal__scram_get_names(): failed to initialize names buffer");
        return false;
    }
    if (context->channel_binding_available &&
        !wd_buffer_append(&context->names, wd_memref{k_name_plus, sizeof k_name_plus})) {
        wd_log_error("internal__scram_get_names(): failed to add 'SCRAM-SHA-256-PLUS' to names");
        return false;
    }
    if (!wd_buffer_append(&context->names, wd_memref{k_name, sizeof k_name})) {
        wd_log_error("internal__scram_get_names(): failed to add 'SCRAM-SHA-256' to names");
        return false;
    }
    if (!wd_buffer_append(&context->names, wd_memref{"", 1})) {
        wd_log_error("internal__scram_get_names(): failed to write end of names list");
        return false;
    }
    return true;
}

// Same salt for the same user name on every attempt, and keys no proof
// can match.
bool internal__mock_scram_secret(wd_auth_sasl_context *context, wd_scram_state *state) {
    uint8_t digest[WD_SHA256_DIGEST];
    wd_sha256_context sha;
    wd_sha256_init(&sha);
    wd_sha256_update(&sha, context->user, strlen(context->user));
    wd_sha256_update(&sha, context->mock_nonce, WD_AUTH_MOCK_NONCE_LENGTH);
    wd_sha256_final(&sha, digest);
    wd_sha256_deinit(&sha);
    // 16 bytes of the digest become 24 characters of salt; the extra byte allocated is for the
    // NUL, which the encoder doesn't write.
    size_t length = wd_b64_enc_len(16);
    char *salt = static_cast<char *>(wd_malloc(length + 1));
    long n = salt ? wd_b64_encode(digest, 16, salt, length) : -1;
    if (n < 0) {
        wd_free(salt);
        wd_log_error("internal__mock_scram_secret(): failed to encode salt");
        return false;
    }
    salt[n] = '\0';
    // The state owns its salt, so whatever it held before is released when the mock one takes its
    // place.
    wd_free(state->salt);
    state->salt = salt;
    state->iterations = WD_SCRAM_MOCK_ITERATIONS;
    memset(state->stored_key, 0, sizeof state->stored_key);
    memset(state->server_key, 0, sizeof state->server_key);
    // internal__client_final refuses whenever this is set, whatever the check of the proof says.
    state->doomed = true;
    return true;
}

bool internal__scram_init(wd_auth_sasl_context *context) {
    auto *state = static_cast<wd_scram_state *>(wd_calloc(sizeof(wd_scram_state)));
    if (!state)
        return false;
    state->state = WD_SCRAM_AUTH_INIT;
    // Handed to the context before anything below can fail: the error returns don't free the
    // state, since the context owns it and has destroy_state for it.
    context->state = state;
    // The PLUS name counts only if channel binding is available; a client that picks it otherwise
    // falls through to the error, like one that picks an unknown name.
    if (context->channel_binding_available && strcmp(context->selected_name, k_name_plus) == 0) {
        state->channel_binding_selected = true;
    } else if (strcmp(context->selected_name, k_name) == 0) {
        state->channel_binding_selected = false;
    } else {
        wd_log_error("internal__scram_init(): unexpected SASL name '%s' selected",
                     context->selected_name);
        return false;
    }
    // A usable SCRAM secret returns from here with the real salt and keys. A secret of another
    // type, or one that can't be parsed, is logged, and a missing one is passed over silently; all
    // of these go on with the mock secret instead of failing, so the client still gets a
    // server-first-message.
    if (context->stored_secret) {
        if (context->stored_secret_type == WD_AUTH_SECRET_SCRAM_SHA256 &&
            wd_scram_parse_secret(context->stored_secret, &state->iterations, &state->salt,
                                  state->stored_key, state->server_key))
            return true;
        if (context->stored_secret_type == WD_AUTH_SECRET_SCRAM_SHA256)
            wd_log_error("invalid SCRAM secret for user \"%s\"", context->user);
        else
            wd_log_error("user \"%s\" does not have a valid SCRAM secret", context->user);
    }
    return internal__mock_scram_secret(context, state);
}

int internal__build_server_first_message(wd_auth_sasl_context *context, wd_scram_state *state) {
    uint8_t raw[WD_SCRAM_RAW_NONCE_LENGTH];
    if (!wd_strong_random(raw, sizeof raw))
        SCRAM_REFUSE(context, "Could not generate random nonce.");
    // Base64 makes the random bytes printable and never contains ',', so the nonce can't end the r
    // attribute early.
    size_t length = wd_b64_enc_len(sizeof raw);
    state->server_nonce = static_cast<char *>(wd_malloc(length + 1));
    if (!state->server_nonce)
        SCRAM_REFUSE(context, "Failed to allocate memory for server nonce.");
    long n = wd_b64_encode(raw, sizeof raw, state->server_nonce, length);
    if (n < 0)
        SCRAM_REFUSE(context, "Could not encode random nonce.");
    state->server_nonce[n] = '\0';
    // Kept in the state and not just sent, because the HMAC in the final step covers exactly this
    // text. The r attribute is the client's nonce followed directly by the server's, and
    // internal__client_final expects the same joined nonce back.
    state->server_first_message = wd_sprintf("r=%s%s,s=%s,i=%d", state->client_nonce,
                                             state->server_nonce, state->salt, state->iterations);
    if (!state->server_first_message) {
        wd_log_error(
            "internal__build_server_first_message(): failed to format server first message (errno "
            "= %i)",
            errno);
        return WD_AUTH_SASL_FAILURE;
    }
    if (!wd_buffer_append(context->output->data, wd_memref{state->server_first_message,
                                                           strlen(state->server_first_message)}))
        SCRAM_REFUSE(context, "Failed to write into output message stream.");
    // Changed only once the reply is in the output; from here the next client message goes to
    // internal__client_final.
    state->state = WD_SCRAM_AUTH_SALT_SENT;
    return WD_AUTH_SASL_CONTINUE;
}

// Reads the gs2 header, then the bare message. For "n,,n=,r=abc" the flag is 'n', the next ','
// ends it, the second ',' shows an empty authorization identity, and "n=,r=abc" is left as the
// bare message. Refused input leaves what was already copied in the state, for
// wd_scram_destroy_state to free.
int internal__client_first(wd_auth_sasl_context *context, wd_scram_state *state) {
    wd_memref view = context->input_view;
    char flag = internal__peek(view);
    // Remembered because the client-final-message must repeat this header in its c attribute,
    // where the flag is compared again.
    state->gs2_flag = flag;
    switch (flag) {
    case 'p': {
        if (!state->channel_binding_selected)
            SCRAM_REFUSE(context,
                         "(p) The client selected SCRAM-SHA-256 without channel binding, but the "
                         "SCRAM message includes channel binding data.");
        wd_memref type;
        if (!wd_scram_read_attribute(&view, 'p', &type))
            SCRAM_REFUSE(context, "(p) Failed to read whole p-attribute.");
        if (!internal__equals(type, k_binding_type)) {
            char *text = internal__copy(type);
            wd_auth_sasl_report(context, k_severity_fatal, WD_POSTGRES_ERRCODE_PROTOCOL_VIOLATION,
                                "(iteration: %i) (p) Unsupported channel binding type '%s'.",
                                (int)context->iteration, text ? text : "");
            wd_free(text);
            return WD_AUTH_SASL_FAILURE;
        }
        state->channel_binding_type = internal__copy(type);
        if (!state->channel_binding_type)
            return WD_AUTH_SASL_FAILURE;
        break;
    }
    case 'y':
    case 'n': {
        if (state->channel_binding_selected)
            SCRAM_REFUSE(context,
                         "The client selected SCRAM-SHA-256-PLUS, but the SCRAM message does not "
                         "include channel binding data.");
        // 'y' says that the client could bind but believes the server can't. When binding is
        // available here, the client can't have seen the list of names as offered, so the login
        // stops.
        if (flag == 'y' && context->channel_binding_available)
            SCRAM_REFUSE(context,
                         "The client supports SCRAM channel binding but thinks the server does "
                         "not. However, this server does support channel binding.");
        // The flag was read from the view, so at least one character is there to skip; the
        // separator after it needs its own size test.
        internal__skip(&view, 1);
        int iteration = (int)context->iteration;
        if (view.size == 0) {
            wd_auth_sasl_report(context, k_severity_fatal, WD_POSTGRES_ERRCODE_PROTOCOL_VIOLATION,
                                "(iteration: %i) (%c) Failed to read separator.", iteration, flag);
            return WD_AUTH_SASL_FAILURE;
        }
        if (internal__peek(view) != ',') {
            wd_auth_sasl_report(context, k_severity_fatal, WD_POSTGRES_ERRCODE_PROTOCOL_VIOLATION,
                                "(iteration: %i) (%c) Unexpected character, ',' is expected.",
                                iteration, flag);
            return WD_AUTH_SASL_FAILURE;
        }
        internal__skip(&view, 1);
        break;
    }
    default: SCRAM_REFUSE(context, "Unexpected channel-binding flag.");
    }
    // The authorization identity must be empty.
    if (view.size == 0)
        SCRAM_REFUSE(context, "Failed to read separator.");
    if (internal__peek(view) == 'a')
        SCRAM_REFUSE(context, "Client uses authorization identity, but it is not supported.");
    if (internal__peek(view) != ',')
        SCRAM_REFUSE(context, "Unexpected character, ',' is expected.");
    internal__skip(&view, 1);

    // Copied after the header is skipped and before the attributes are read, since reading moves
    // the view on. The HMAC needs these bytes just as the client sent them.
    state->client_first_message_bare = internal__copy(view);
    if (!state->client_first_message_bare)
        SCRAM_REFUSE(context, "Failed to allocate memory for first message.");
    if (internal__peek(view) == 'm')
        SCRAM_REFUSE(context, "Client requires an unsupported SCRAM extension.");
    wd_memref user, nonce;
    if (!wd_scram_read_attribute(&view, 'n', &user))
        SCRAM_REFUSE(context, "Failed to read user name attribute.");
    if (!wd_scram_read_attribute(&view, 'r', &nonce))
        SCRAM_REFUSE(context, "Failed to read nonce attribute.");
    // Allows '!' to '~' except ','. The nonce is echoed in the server-first-message, where a comma
    // would start a new attribute and change what the client reads.
    for (size_t i = 0; i < nonce.size; ++i) {
        char c = static_cast<const char *>(nonce.ptr)[i];
        if (c < '!' || c > '~' || c == ',')
            SCRAM_REFUSE(context, "Non-printable characters in SCRAM nonce.");
    }
    // The mock salt and the text of the refusals go by context->user, not by this name.
    state->user_name = internal__copy(user);
    state->client_nonce = internal__copy(nonce);
    if (!state->user_name || !state->client_nonce)
        SCRAM_REFUSE(context, "Failed to allocate memory for first message.");
    return internal__build_server_first_message(context, state);
}

// HMAC-SHA-256(key, client-first-message-bare "," server-first-message ","
// client-final-message-without-proof).
bool internal__auth_message_hmac(const wd_scram_state *state,
                                 const uint8_t key[WD_SCRAM_KEY_LENGTH],
                                 uint8_t out[WD_SHA256_DIGEST]) {
    // The key decides what comes out: StoredKey gives the client signature and ServerKey the
    // server signature. All three messages must already be in the state, as they are measured with
    // strlen, so this can run only after internal__client_final has stored the last one.
    wd_hmac_context hmac;
    if (!wd_hmac_init(&hmac, WD_HMAC_SHA256, key, WD_SCRAM_KEY_LENGTH))
        return false;
    wd_hmac_update(&hmac, state->client_first_message_bare,
                   strlen(state->client_first_message_bare));
    wd_hmac_update(&hmac, ",", 1);
    wd_hmac_update(&hmac, state->server_first_message, strlen(state->server_first_message));
    wd_hmac_update(&hmac, ",", 1);
    wd_hmac_update(&hmac, state->client_final_message_without_proof,
                   strlen(state->client_final_message_without_proof));
    wd_hmac_result result;
    wd_hmac_final(&hmac, &result);
    wd_hmac_deinit(&hmac);
    memcpy(out, result.digest, WD_SHA256_DIGEST);
    // `out` is filled in either case and means something only when this is true.
    bool ok = result.status == 0;
    explicit_bzero(&result, sizeof result);
    return ok;
}

}  // namespace

// The proof is the ClientKey XORed with the client signature. The server computes the same
// signature from StoredKey, XORs it away and hashes what remains; the result must equal StoredKey.
// So neither the password nor the ClientKey has to be stored. It needs client_proof and the three
// messages in the state.
bool wd_scram_verify_client_proof(const wd_scram_state *state) {
    uint8_t signature[WD_SHA256_DIGEST];
    if (!internal__auth_message_hmac(state, state->stored_key, signature)) {
        wd_log_error("internal__verify_client_proof(): failed to initialize HMAC context");
        return false;
    }
    uint8_t client_key[WD_SCRAM_KEY_LENGTH];
    // XOR undoes itself: a key byte 0x5a under signature byte 0x0f arrives as 0x55, and 0x55 ^
    // 0x0f is 0x5a again.
    for (size_t i = 0; i < WD_SCRAM_KEY_LENGTH; ++i)
        client_key[i] = state->client_proof[i] ^ signature[i];
    uint8_t check[WD_SHA256_DIGEST];
    wd_sha256_context sha;
    wd_sha256_init(&sha);
    wd_sha256_update(&sha, client_key, sizeof client_key);
    wd_sha256_final(&sha, check);
    wd_sha256_deinit(&sha);
    // Constant time: the comparison tells nothing of how much of the key matched.
    bool ok = CRYPTO_memcmp(check, state->stored_key, WD_SCRAM_KEY_LENGTH) == 0;
    // Whoever holds the ClientKey can make valid proofs for this secret, so it must not stay on
    // the stack. explicit_bzero is used because a plain memset before return may be optimized
    // away.
    explicit_bzero(client_key, sizeof client_key);
    explicit_bzero(signature, sizeof signature);
    return ok;
}

// Lets the client check that the server knows its ServerKey. It covers the same three messages as
// the proof, so it too needs them all in the state.
bool wd_scram_server_signature(const wd_scram_state *state,
                               uint8_t signature[WD_SCRAM_KEY_LENGTH]) {
    return internal__auth_message_hmac(state, state->server_key, signature);
}

namespace {

// Runs only after the proof was accepted. The reply is "v=" and the 44 base64 characters of the
// 32-byte signature.
int internal__build_server_final_message(wd_auth_sasl_context *context, wd_scram_state *state) {
    int iteration = (int)context->iteration;
    uint8_t signature[WD_SHA256_DIGEST];
    if (!wd_scram_server_signature(state, signature)) {
        wd_log_error(
            "internal__build_server_final_message(): (iteration: %i) failed to initialize HMAC "
            "context",
            iteration);
        return WD_AUTH_SASL_FAILURE;
    }
    size_t length = wd_b64_enc_len(sizeof signature);
    // No room for a NUL: the text is appended by its length `n` and never used as a string.
    char *encoded = static_cast<char *>(wd_malloc(length));
    if (!encoded) {
        wd_log_error(
            "internal__build_server_final_message(): (iteration: %i) failed to allocate memory for "
            "encoding server signrature",
            iteration);
        return WD_AUTH_SASL_FAILURE;
    }
    long n = wd_b64_encode(signature, sizeof signature, encoded, length);
    if (n < 0) {
        wd_free(encoded);
        wd_log_error(
            "internal__build_server_final_message(): (iteration: %i) could not encode server "
            "signature",
            iteration);
        return WD_AUTH_SASL_FAILURE;
    }
    wd_buffer *out = context->output->data;
    bool ok = wd_buffer_append(out, wd_memref{"v=", 2}) &&
              wd_buffer_append(out, wd_memref{encoded, (size_t)n});
    wd_free(encoded);
    if (!ok) {
        // Drops a half-written reply, such as a lone "v=", so that it can't be sent.
        out->size = 0;
        wd_log_error(
            "internal__build_server_final_message(): (iteration: %i) failed to write output "
            "message",
            iteration);
        return WD_AUTH_SASL_FAILURE;
    }
    // Ends the exchange: a further message would find no case for this state and fail.
    state->state = WD_SCRAM_AUTH_FINISHED;
    return WD_AUTH_SASL_SUCCESS;
}

// Takes the attributes in a fixed order: c, then r, then optional others, with p last. The proof
// is checked only after the header, the nonce and the layout of the message have passed, as the
// HMAC is built from them.
int internal__client_final(wd_auth_sasl_context *context, wd_scram_state *state) {
    wd_memref whole = context->input_view;
    wd_memref view = whole;
    wd_memref binding;
    if (!wd_scram_read_attribute(&view, 'c', &binding))
        SCRAM_REFUSE(context, "Failed to read channel binding.");
    if (state->channel_binding_selected)
        SCRAM_REFUSE(context, "SSL connections not supported, yet.");
    // The base64 of the gs2 header "n,," or "y,,".
    if (!((state->gs2_flag == 'n' && internal__equals(binding, "biws")) ||
          (state->gs2_flag == 'y' && internal__equals(binding, "eSws"))))
        SCRAM_REFUSE(context,
                     "Unexpected SCRAM channel-binding attribute in client-final-message.");
    wd_memref nonce;
    if (!wd_scram_read_attribute(&view, 'r', &nonce))
        SCRAM_REFUSE(context, "Failed to read final client nonce.");
    state->final_nonce = internal__copy(nonce);
    if (!state->final_nonce)
        SCRAM_REFUSE(context, "Failed to read final client nonce.");
    char name = '\0';
    wd_memref proof;
    // Passes over extension attributes between the nonce and the proof. They are not interpreted
    // but stay part of the signed text. The loop ends only at p or at a failed read.
    do {
        if (!wd_scram_read_any_attribute(&view, &name, &proof))
            SCRAM_REFUSE(context, "Failed to read attribute.");
    } while (name != 'p');
    const char *end = static_cast<const char *>(whole.ptr) + whole.size;
    uint8_t decoded[k_proof_encoded_limit];
    // The first test bounds the length before decoding. The 44 characters of a proper proof give a
    // bound of 33 and decode to exactly 32 bytes; any other decoded length is refused.
    if (wd_b64_dec_len(proof.size) > sizeof decoded ||
        wd_b64_decode(static_cast<const char *>(proof.ptr), proof.size, decoded, sizeof decoded) !=
            (long)WD_SCRAM_KEY_LENGTH)
        SCRAM_REFUSE(context, "Failed to decode client proof.");
    memcpy(state->client_proof, decoded, WD_SCRAM_KEY_LENGTH);
    // The HMAC covers only what stands before the proof, so text after it would be accepted
    // unsigned if this test were missing.
    if (static_cast<const char *>(proof.ptr) + proof.size != end)
        SCRAM_REFUSE(context, "Garbage found at the end of client-final-message.");
    // Up to, not including, the ',' before "p=".
    size_t without_proof =
        (size_t)(static_cast<const char *>(proof.ptr) - 3 - static_cast<const char *>(whole.ptr));
    // The 3 taken off above is the length of ",p=". In "c=biws,r=abc,p=..." the proof starts at
    // offset 15, so the first 12 characters, "c=biws,r=abc", are kept.
    state->client_final_message_without_proof =
        internal__copy(wd_memref_head(whole, without_proof));
    if (!state->client_final_message_without_proof)
        SCRAM_REFUSE(context, "Failed to allocate memory for final message without proof.");
    size_t client_length = strlen(state->client_nonce);
    size_t server_length = strlen(state->server_nonce);
    // The length is compared first, which keeps both memcmp calls inside the nonce. The server's
    // half was made at random for this exchange, so a final message recorded from another one
    // doesn't match.
    if (nonce.size != client_length + server_length ||
        memcmp(nonce.ptr, state->client_nonce, client_length) != 0 ||
        memcmp(static_cast<const char *>(nonce.ptr) + client_length, state->server_nonce,
               server_length) != 0)
        SCRAM_REFUSE(context, "Nonce does not match.");
    // The proof is checked for a mock secret too: the same work either way.
    bool verified = wd_scram_verify_client_proof(state);
    if (!verified || state->doomed) {
        // The client learns what the server tells it, whether the role
        // exists, has no usable secret or gave a wrong password; why goes
        // to the log alone.
        wd_log_info("(iteration: %i) Incorrect client proof.", (int)context->iteration);
        wd_auth_sasl_report(context, k_severity_fatal, WD_POSTGRES_ERRCODE_INVALID_PASSWORD,
                            "password authentication failed for user \"%s\"", context->user);
        return WD_AUTH_SASL_FAILURE;
    }
    return internal__build_server_final_message(context, state);
}

// Called once per client message; the state, not the iteration count, picks the step.
int internal__scram_exchange(wd_auth_sasl_context *context) {
    auto *state = static_cast<wd_scram_state *>(context->state);
    // A client may choose the mechanism without sending data. The answer is then Continue with
    // nothing written to the output, and the state stays at INIT, so the next message is read as
    // the client-first-message. Empty data at any later point is refused.
    if (context->input_view.size == 0) {
        if (state->state == WD_SCRAM_AUTH_INIT)
            return WD_AUTH_SASL_CONTINUE;
        SCRAM_REFUSE(context, "Unexpected scram state (expected: WD_SCRAM_AUTH_INIT)");
    }
    switch (state->state) {
    case WD_SCRAM_AUTH_INIT: return internal__client_first(context, state);
    case WD_SCRAM_AUTH_SALT_SENT: return internal__client_final(context, state);
    default:
        wd_log_error("internal__scram_exchange(): invalid SCRAM exchange state");
        return WD_AUTH_SASL_FAILURE;
    }
}

}  // namespace

void wd_scram_destroy_state(void *pointer) {
    auto *state = static_cast<wd_scram_state *>(pointer);
    if (!state)
        return;
    // Every string the state owns has to be listed here; a new field that is left out would leak.
    // They are freed before the wipe, which clears the pointers along with the keys and the proof.
    char *owned[] = {
        state->salt,        state->channel_binding_type, state->client_first_message_bare,
        state->user_name,   state->client_nonce,         state->client_final_message_without_proof,
        state->final_nonce, state->server_first_message, state->server_nonce};
    for (char *text : owned)
        wd_free(text);
    explicit_bzero(state, sizeof *state);
    wd_free(state);
}

// Filled by position, so the order must follow the fields of wd_auth_sasl_mechanism. The first two
// have the same type, and swapping them would still compile.
const wd_auth_sasl_mechanism wd_scram_sha256_mechanism = {
    internal__scram_get_names,
    internal__scram_init,
    internal__scram_exchange,
    wd_scram_destroy_state,
};
