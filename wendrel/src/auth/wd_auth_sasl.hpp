// The SASL exchange of the PostgreSQL protocol, generic over a mechanism
// table: AuthenticationSASL with the offered names, then one client message
// per step until the mechanism succeeds or fails.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "collections/wd_buffer.hpp"
#include "collections/wd_memref.hpp"
#include "protocol/wd_postgres.hpp"

class wd_i_stream;
struct wd_auth_sasl_context;

// Results of a mechanism's exchange step.
enum wd_auth_sasl_result : int {
    WD_AUTH_SASL_CONTINUE = 0,
    WD_AUTH_SASL_SUCCESS = 1,
    WD_AUTH_SASL_FAILURE = 2,
};

struct wd_auth_sasl_mechanism {
    bool (*get_names)(wd_auth_sasl_context *context);
    bool (*init)(wd_auth_sasl_context *context);
    int (*exchange)(wd_auth_sasl_context *context);
    void (*destroy_state)(void *state);
};

struct wd_auth_sasl_context {
    bool (*get_names)(wd_auth_sasl_context *context);
    bool (*init)(wd_auth_sasl_context *context);
    int (*exchange)(wd_auth_sasl_context *context);
    void (*destroy_state)(void *state);
    uint32_t iteration;  // client messages read so far
    wd_buffer names;
    char *selected_name;  // owned
    wd_postgres_packet *input;
    wd_memref input_view;        // the SASL data of the current client message
    wd_postgres_packet *output;  // reply data for the next Continue/Final
    wd_postgres_packet *reply;   // ErrorResponse/NoticeResponse to flush
    void *state;                 // the mechanism's, owned
    const char *user;
    wd_i_stream *stream;
    uint8_t channel_binding_available;
    int stored_secret_type;
    const char *stored_secret;
    const uint8_t *mock_nonce;  // WD_AUTH_MOCK_NONCE_LENGTH bytes
};

// A client message is never longer than the server's own limit for
// authentication messages.
constexpr int32_t WD_AUTH_SASL_MESSAGE_LIMIT = 65535;

wd_auth_sasl_context *wd_auth_sasl_context_create(const wd_auth_sasl_mechanism *mechanism);
void wd_auth_sasl_context_destroy(wd_auth_sasl_context *context);
bool wd_auth_sasl(wd_auth_sasl_context *context);
void wd_auth_sasl_report(wd_auth_sasl_context *context, int severity, int error_index,
                         const char *format, ...) __attribute__((format(printf, 4, 5)));
void wd_auth_sasl_flush_reply(wd_auth_sasl_context *context);
