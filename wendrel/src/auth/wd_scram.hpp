// SCRAM-SHA-256 (RFC 5802, RFC 7677) on the server side, as a SASL
// mechanism, and the stored secrets it verifies against.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "auth/wd_auth_sasl.hpp"
#include "collections/wd_memref.hpp"

constexpr size_t WD_SCRAM_KEY_LENGTH = 32;
constexpr int WD_SCRAM_MOCK_ITERATIONS = 4096;
constexpr size_t WD_SCRAM_RAW_NONCE_LENGTH = 18;

enum wd_scram_auth_state : int {
    WD_SCRAM_AUTH_INIT = 0,
    WD_SCRAM_AUTH_SALT_SENT = 1,
    WD_SCRAM_AUTH_FINISHED = 2,
};

struct wd_scram_state {
    int state;
    bool channel_binding_selected;
    int iterations;
    char *salt;  // base64, as the secret holds it
    uint8_t stored_key[WD_SCRAM_KEY_LENGTH];
    uint8_t server_key[WD_SCRAM_KEY_LENGTH];
    char gs2_flag;
    char *channel_binding_type;
    char *client_first_message_bare;
    char *user_name;
    char *client_nonce;
    char *client_final_message_without_proof;
    char *final_nonce;
    uint8_t client_proof[WD_SCRAM_KEY_LENGTH];
    char *server_first_message;
    char *server_nonce;
    bool doomed;  // a mock secret: the proof never holds
};

extern const wd_auth_sasl_mechanism wd_scram_sha256_mechanism;

void wd_scram_destroy_state(void *state);

// The proof arithmetic of RFC 5802 over the messages the state holds:
// SHA-256(ClientProof XOR HMAC(StoredKey, AuthMessage)) == StoredKey, in
// constant time; and ServerSignature = HMAC(ServerKey, AuthMessage).
bool wd_scram_verify_client_proof(const wd_scram_state *state);
bool wd_scram_server_signature(const wd_scram_state *state, uint8_t signature[WD_SCRAM_KEY_LENGTH]);

// "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>".  `salt` gets
// an owned copy of the salt text.
bool wd_scram_parse_secret(const char *secret, int *iterations, char **salt,
                           uint8_t stored_key[WD_SCRAM_KEY_LENGTH],
                           uint8_t server_key[WD_SCRAM_KEY_LENGTH]);
bool wd_scram_is_valid_secret(const char *secret);

// Attribute readers over a view of a SCRAM message ("x=value,..."): on
// success the view moves past the value and its ','.
bool wd_scram_read_any_attribute(wd_memref *view, char *name, wd_memref *value);
bool wd_scram_read_attribute(wd_memref *view, char name, wd_memref *value);
