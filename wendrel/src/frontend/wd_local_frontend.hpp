// The local frontend: one client connection on a client port.  Its main
// coroutine runs the start-up (TLS answer, startup packet, cancel requests,
// authentication, session parameters, welcome) and then reads the client's
// messages into the session's backend; its write coroutine relays the
// backend's replies and gives the backend back to its pool between requests.
#pragma once

#include <atomic>
#include <stdint.h>

#include "frontend/wd_base_frontend.hpp"
#include "collections/wd_buffer.hpp"
#include "frontend/wd_frontend_relay.hpp"
#include "frontend/wd_lfrontend_registry.hpp"

class wd_coroutine_stream;
class wd_i_stream;
class wd_local_frontend;
struct wd_backend_pool_request;
struct wd_io;
struct wd_varcache;

extern const wd_class_record wd_local_frontend__vtable;
extern const wd_relay_kind wd_local_frontend_relay_kind;

// What a login hears when the pooler stops before it is served (FATAL
// 57P03, as a server that shuts down answers a new client).
constexpr const char *WD_LOCAL_FRONTEND_STOPPING = "wendrel: the pooler is shutting down";

constexpr size_t WD_LOCAL_FRONTEND_OUTPUT_SIZE = 65536;
// The most one read of client traffic takes.  The buffer lives as long as
// the session, idle ones included, so it stays small: pgbench-sized queries
// fit, and larger messages arrive in several reads.
constexpr size_t WD_LOCAL_FRONTEND_INPUT_SIZE = 1024;

// The registry's view of a local frontend, with the way back to it.
struct wd_local_frontend_self : wd_lfrontend_self {
    wd_local_frontend *frontend;
};

class wd_local_frontend final : public wd_base_frontend {
public:
    uint32_t state = WD_FRONTEND_CREATED;
    char *user = nullptr;
    char *database = nullptr;
    const wd_io_peer_address *address = nullptr;  // the connection's
    wd_varcache *client_varcache = nullptr;
    wd_io *connection = nullptr;
    wd_coroutine_stream *plain_stream = nullptr;
    wd_i_stream *tls_stream = nullptr;  // after an accepted SSLRequest
    wd_i_stream *stream = nullptr;      // the one the session uses
    wd_buffer output{};
    wd_relay_session relay{};
    wd_local_frontend_self self{};
    uint32_t fake_pid = 0;
    // The epoch of role and database defaults at the login: its server
    // sessions run with the defaults a direct login then got.
    uint64_t defaults_epoch = 0;

    ~wd_local_frontend() override;
    const wd_class_record *wd_class() const override { return &wd_local_frontend__vtable; }
    int start(wd_thread *thread) override;
    int stop() override;
    int execution_state(uint32_t *out) override;
    int write(wd_postgres_packet *packet) override;
    int notify(const wd_object_event *event) override;
    int get_connection_state() override;
    int get_connection_info(wd_frontend_connection_info *info) override;
    bool client_tls() const override { return tls_stream != nullptr; }
    int buffered_write(const void *bytes, size_t size) override;
    int flush() override;
    int setup_backend_parser(wd_pg_traffic_parser *parser, wd_base_backend *backend) override;
};

// Creates the session over an accepted connection; NULL (the connection
// closed) when it cannot.  A worker that stops starts no session: the
// connection is then told so (wd_local_frontend_refuse_unserved).
wd_local_frontend *wd_local_frontend_new(wd_io *connection, wd_frontend_settings settings);

// Tells a client connection that the stopping pooler will not serve it
// (FATAL 57P03) with one write that does not wait, after reading what it
// sent so far (a close over unread bytes resets the connection, and the
// client may lose the message).  The caller closes it.
void wd_local_frontend_refuse_unserved(int descriptor);

// The session's pool request: unrouted, its user, database, unique
// variables (borrowed from the frontend) and its login's defaults epoch.
bool wd_local_frontend_pool_request(wd_local_frontend *frontend, wd_backend_pool_request *request);

// Tells the client that no server session came free in time (FATAL 53300);
// the session then ends.
void wd_local_frontend_send_pool_wait_error(wd_local_frontend *frontend);

// Why the session got no server session, before it ends: the pool's wait
// ran out, the server refused to start one (then its own ErrorResponse), or
// no server session could start (FATAL 57P03).
void wd_local_frontend_send_no_backend_error(wd_local_frontend *frontend);

// Set by the system thread as the pooler's stop (or disable) begins, before
// anything is cancelled, and cleared as it starts: a login the stop cuts is
// then told so.
void wd_local_frontend_set_stopping(bool stopping);

// Set by the pooler's start-up before the client ports open.
void wd_local_frontend_set_registry(wd_lfrontend_registry *registry);
wd_lfrontend_registry *wd_local_frontend_registry();
void wd_local_frontend_set_live_counter(std::atomic<uint32_t> *counter);

// Coroutine bodies (argument: the frontend).
void wd_local_frontend_main(void *frontend);
void wd_local_frontend_write_main(void *frontend);
// Runs a CancelRequest for (pid, key) on the calling coroutine.
void wd_local_frontend_cancel(uint32_t pid, uint32_t key);
