// The remote frontend: the session of a client on another node, arriving on
// an interconnect channel.  Towards this node's local pool it behaves like a
// client session: the bytes that arrive on the channel go to a local
// backend, the server's replies go back on the channel.
#pragma once

#include <stdint.h>

#include "backend/wd_remote_channel_io.hpp"
#include "frontend/wd_base_frontend.hpp"
#include "frontend/wd_frontend_relay.hpp"
#include "interconnect/wd_channel.hpp"

struct wd_varcache;
class wd_remote_frontend;

extern const wd_class_record wd_remote_frontend__vtable;
extern const wd_relay_kind wd_remote_frontend_relay_kind;

// What the channel holds: its reference keeps the frontend alive.
struct wd_remote_frontend_end : wd_channel_owner {
    wd_remote_frontend *frontend;
};

// Event kinds a remote frontend hears.
constexpr uint32_t WD_REMOTE_FRONTEND_EVENT_END = 0;
constexpr uint32_t WD_REMOTE_FRONTEND_EVENT_PACKET = WD_CHANNEL_EVENT_PACKET;
constexpr uint32_t WD_REMOTE_FRONTEND_EVENT_VARCACHE = WD_CHANNEL_EVENT_VARCACHE;
constexpr uint32_t WD_REMOTE_FRONTEND_EVENT_VARCACHE_NEW_CLIENT =
    WD_CHANNEL_EVENT_VARCACHE_NEW_CLIENT;
constexpr uint32_t WD_REMOTE_FRONTEND_EVENT_CONSUMED = WD_CHANNEL_EVENT_CONSUMED;
constexpr uint32_t WD_REMOTE_FRONTEND_EVENT_NEW_CLIENT = WD_CHANNEL_EVENT_NEW_CLIENT;

struct wd_remote_frontend_params {
    const char *user;
    const char *database;
    uint64_t channel_id;
    uint32_t session_mode;
    uint32_t algorithm_index;
};

class wd_remote_frontend final : public wd_base_frontend {
public:
    uint32_t state = WD_FRONTEND_CREATED;
    char *user = nullptr;
    char *database = nullptr;
    wd_frontend_connection_info info{};
    wd_varcache *varcache = nullptr;
    wd_remote_channel_io io{};
    wd_remote_frontend_end end{};
    wd_relay_session relay{};

    ~wd_remote_frontend() override;
    const wd_class_record *wd_class() const override { return &wd_remote_frontend__vtable; }
    int start(wd_thread *thread) override;
    int stop() override;
    int execution_state(uint32_t *out) override;
    int write(wd_postgres_packet *packet) override;
    int notify(const wd_object_event *event) override;
    int get_connection_state() override { return WD_OBJECT_OK; }
    int get_connection_info(wd_frontend_connection_info *out) override;
    int buffered_write(const void *bytes, size_t size) override;
    int flush() override;
    int setup_backend_parser(wd_pg_traffic_parser *parser, wd_base_backend *backend) override;
};

wd_remote_frontend *wd_remote_frontend_new(const wd_remote_frontend_params *params);

// The session of a new server channel, started on that thread; the result
// carries the channel's reference.  NULL when it cannot be made or started,
// or when `limit` sessions from other nodes are alive already.
wd_channel_owner *wd_remote_frontend_open(const char *user, const char *database,
                                          uint64_t channel_id, wd_thread *thread, uint64_t limit);
uint64_t wd_remote_frontend_live_count();

// Coroutine bodies (argument: the frontend).
void wd_remote_frontend_main(void *frontend);
void wd_remote_frontend_write_main(void *frontend);
