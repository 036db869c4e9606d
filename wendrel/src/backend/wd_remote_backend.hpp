// The remote backend: a session on another node's server, reached through
// one interconnect channel to that node's pooler, which serves the channel
// with a remote frontend.  To the local frontend that holds it, it is a
// backend like any other.
#pragma once

#include <atomic>
#include <stdint.h>

#include "backend/wd_base_backend.hpp"
#include "backend/wd_remote_channel_io.hpp"
#include "interconnect/wd_channel.hpp"

extern const wd_class_record wd_remote_backend__vtable;

struct wd_remote_backend;

// What the channel holds: its reference keeps the backend alive.
struct wd_remote_backend_end : wd_channel_owner {
    wd_remote_backend *backend;
};

// Event kinds a remote backend hears (beyond close and cancel).
constexpr uint32_t WD_REMOTE_BACKEND_EVENT_GONE = WD_CHANNEL_EVENT_GONE;
constexpr uint32_t WD_REMOTE_BACKEND_EVENT_PACKET = WD_CHANNEL_EVENT_PACKET;

struct wd_remote_backend final : public wd_base_backend {
    wd_remote_channel_io io{};
    wd_remote_backend_end end{};
    std::atomic<uint8_t> closed{0};

    ~wd_remote_backend() override;
    const wd_class_record *wd_class() const override { return &wd_remote_backend__vtable; }
    int read(wd_postgres_packet **out) override;
    int notify(const wd_object_event *event) override;
    int sync(const wd_varcache *frontend_varcache) override;
    int buffered_write(const void *bytes, size_t size) override;
    int flush() override;
    int get_connection_state() override;
};

// Opens a channel to the bucket's node and hands it the session parameters
// of the bucket's user and database; NULL when that fails.
wd_remote_backend *wd_remote_backend_new(wd_backend_pool_bucket *bucket);
