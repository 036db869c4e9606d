// The host's side of the token handshake that opens a local backend: the
// pooler proves to its own server that the session is the pooler's.  A host
// that has these functions installs them with wd_wendrel_token_host_install;
// without them the local backend carries the server's pooler secret in its
// startup packet instead (see wd_local_backend_target).
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t WD_TOKEN_HOST_CONTEXT_SIZE = 260;
constexpr size_t WD_TOKEN_PACKET_OFFSET = 192;  // the packet buffer inside the host context
constexpr size_t WD_TOKEN_PACKET_SIZE = 68;

struct wd_token_context {
    uint8_t host[WD_TOKEN_HOST_CONTEXT_SIZE];
    int32_t result;
};

inline uint8_t *wd_token_packet(wd_token_context *context) {
    return context->host + WD_TOKEN_PACKET_OFFSET;
}

// Each returns 0 on success.
struct wd_wendrel_token_host {
    int (*context_init)(wd_token_context *context, int mode);
    int (*create_first_client_packet)(wd_token_context *context);
    int (*accept_first_server_packet)(wd_token_context *context);
    int (*check_server_proof)(wd_token_context *context);
    int (*create_second_client_packet)(wd_token_context *context);
    void (*context_deinit)(wd_token_context *context);
};

struct wd_scheduler;

// The host's token functions (NULL: none) and the scheduler of the thread
// that may call into the host (the pooler's system thread).
void wd_wendrel_token_host_install(const wd_wendrel_token_host *host, wd_scheduler *system);
const wd_wendrel_token_host *wd_wendrel_token_host_get();
wd_scheduler *wd_wendrel_token_system_scheduler();
