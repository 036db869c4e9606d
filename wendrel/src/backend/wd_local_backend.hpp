// The local backend: a session on this node's own server, opened by the
// pooler and authenticated as the pooler's.
#pragma once

#include <stdint.h>

#include "backend/wd_base_backend.hpp"
#include "collections/wd_buffer.hpp"
#include "coroutines/wd_idle_watch.hpp"

class wd_coroutine_stream;
struct wd_io;

extern const wd_class_record wd_local_backend__vtable;

// Name of the startup parameter that carries the server's pooler secret.
constexpr const char *WD_POOLER_SECRET_PARAMETER = "wendrel.pooler_secret";
constexpr size_t WD_POOLER_SECRET_SIZE = 32;

// Where local backends connect and how they are admitted.  Set once at the
// pooler's start-up, before any local backend is made.
struct wd_local_backend_target {
    int family;         // AF_UNIX or AF_INET
    char address[108];  // socket path, or dotted IPv4
    uint16_t port;
    // Without host token functions: the server's per-start secret, as hex.
    bool has_secret;
    char secret_hex[2 * WD_POOLER_SECRET_SIZE + 1];
};

void wd_local_backend_set_target(const wd_local_backend_target *target);
void wd_local_backend_clear_target();

struct wd_local_backend final : public wd_base_backend {
    wd_io *socket = nullptr;
    wd_coroutine_stream *stream = nullptr;
    wd_buffer output{};
    int32_t pid = 0;
    // Kept while the session is idle in its pool: see get_connection_state.
    wd_idle_watch idle_watch{};

    ~wd_local_backend() override;
    const wd_class_record *wd_class() const override { return &wd_local_backend__vtable; }
    int read(wd_postgres_packet **out) override;
    int notify(const wd_object_event *event) override;
    int sync(const wd_varcache *frontend_varcache) override;
    int buffered_write(const void *bytes, size_t size) override;
    int flush() override;
    int get_connection_state() override;
    void watch_while_idle() override;
};

constexpr size_t WD_LOCAL_BACKEND_OUTPUT_SIZE = 65536;
// The most one read of server traffic takes.
constexpr size_t WD_LOCAL_BACKEND_INPUT_SIZE = 16384;

// Connects and authenticates; NULL with the status on failure, and the
// server's ErrorResponse in `refusal` (when not NULL) if it refused.
wd_local_backend *wd_local_backend_new(wd_backend_pool_bucket *bucket, int *status,
                                       wd_buffer *refusal = nullptr);
