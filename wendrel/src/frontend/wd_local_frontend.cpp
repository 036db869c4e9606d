// The local frontend's construction, destruction and methods.
#include "frontend/wd_local_frontend.hpp"

#include <string.h>

#include <stdio.h>
#include <sys/socket.h>

#include "auth/wd_auth.hpp"
#include "backend/wd_base_backend.hpp"
#include "backend/wd_be_events.hpp"
#include "stream/wd_coroutine_stream.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_io.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "metrics/wd_clients_metric.hpp"
#include "pool/wd_backend_pool.hpp"
#include "pool/wd_backend_pool_request.hpp"
#include "protocol/wd_postgres.hpp"
#include "varcache/wd_varcache.hpp"
#include "utils/wd_assert.hpp"

namespace {

// Builds a client session around an accepted connection, gives the rest of the pooler its methods,
// and takes it apart again. Construction fills the fields one by one and the destructor copes with
// any that are still null, so one path cleans up both failed and finished sessions. Relayed
// replies collect in the output buffer and leave through the current stream, plain or TLS, while
// error messages and single packets go to the stream directly. Process-wide atomics hold the
// registry and the count of live clients, which also decides when freed memory is given back.
const wd_typeid k_parents[] = {&wd_i_object__vtable, nullptr};

std::atomic<wd_lfrontend_registry *> g_registry{nullptr};
std::atomic<std::atomic<uint32_t> *> g_live{nullptr};

// A client's buffers go back to malloc when it closes, but malloc keeps the
// freed pages of its per-thread arenas, so a crowd of clients that came and
// went left the pooler at its peak footprint.  Once the clients fall to half
// the peak since the last give-back, the free pages go back to the system.
std::atomic<uint32_t> g_peak{0};
// A peak below 64 clients never triggers a give-back.
constexpr uint32_t k_crowd_worth_giving_back = 64;

void internal__live_add(int delta) {
    std::atomic<uint32_t> *live = g_live.load();
    if (!live)
        return;
    // A delta of -1 becomes 2^32 - 1, and unsigned wrap-around makes the sum right: 10 plus that
    // is 9. fetch_add returns the old count, so delta is added once more to get the new one.
    uint32_t now = live->fetch_add(static_cast<uint32_t>(delta)) + static_cast<uint32_t>(delta);
    uint32_t peak = g_peak.load();
    if (delta > 0) {
        // A failed exchange reloads peak, so the loop ends once this thread has stored its count
        // or another has stored one at least as high.
        while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
        }
        return;
    }
    // With a peak of 200, the fall to 100 clients gives memory back and makes 100 the new peak;
    // the next give-back comes at 50. Several threads may see the same fall, but the exchange
    // succeeds for only one of them.
    if (peak >= k_crowd_worth_giving_back && now <= peak / 2 &&
        g_peak.compare_exchange_strong(peak, now))
        wd_allocator_give_back();
}

// Returns false at the first failure and frees nothing itself: what was made so far stays in the
// fields for the destructor.
bool internal__construct(wd_local_frontend *frontend, wd_io *connection,
                         const wd_frontend_settings *settings) {
    wd_base_frontend__ctor(frontend, settings);
    // Stored before the first step that can fail, so the destructor finds the connection and
    // closes it.
    frontend->connection = connection;
    wd_relay_session_init(&frontend->relay, frontend, &wd_local_frontend_relay_kind);
    if (!wd_buffer_init(&frontend->output, WD_LOCAL_FRONTEND_OUTPUT_SIZE)) {
        wd_log_error("local frontend: couldn't init output buffer");
        return false;
    }
    frontend->client_varcache = wd_varcache_new();
    if (!frontend->client_varcache) {
        wd_log_error("local frontend: couldn't create varcache");
        return false;
    }
    frontend->plain_stream = wd_coroutine_stream_new(connection);
    if (!frontend->plain_stream) {
        wd_log_error("local frontend: couldn't create coro stream");
        return false;
    }
    // Sessions start in the clear; the main coroutine moves this pointer to the TLS stream after a
    // successful handshake. It is only an alias and is never freed through this field.
    frontend->stream = frontend->plain_stream;
    // Borrowed from the connection, so it is valid only until the destructor frees that.
    frontend->address = connection->peer_address;
    // The registry counts its references on the frontend's own counter, so holding self keeps the
    // whole frontend alive.
    frontend->self.refs = &frontend->refs;
    frontend->self.frontend = frontend;
    // Made last, when the fields it works with are in place. It does not run until start() is
    // called.
    if (!wd_base_frontend_create_main(frontend, "local-frontend-main", wd_local_frontend_main)) {
        wd_log_error("local frontend: couldn't create read coroutine");
        return false;
    }
    return true;
}

}  // namespace

const wd_class_record wd_local_frontend__vtable = {k_parents, "wd_local_frontend_t",
                                                   "local frontend"};

void wd_local_frontend_set_registry(wd_lfrontend_registry *registry) { g_registry.store(registry); }

// Null until start-up sets it. A login then fails to register, and a cancel request does nothing.
wd_lfrontend_registry *wd_local_frontend_registry() { return g_registry.load(); }

void wd_local_frontend_set_live_counter(std::atomic<uint32_t> *counter) { g_live.store(counter); }

// Takes over the connection: every failure path here closes it, so the caller must not.
wd_local_frontend *wd_local_frontend_new(wd_io *connection, wd_frontend_settings settings) {
    wd_assert(connection != NULL);
    auto *frontend = wd_object_new<wd_local_frontend>();
    if (!frontend) {
        wd_io_free(connection);
        return nullptr;
    }
    // Counted before construction, because the destructor subtracts one even for a session that
    // was only half built.
    internal__live_add(1);
    if (!internal__construct(frontend, connection, &settings)) {
        // The refusal has to go out before the delete below, which closes the descriptor.
        if (const wd_thread *thread = wd_thread_current(); thread && thread->stop_requested.load())
            wd_local_frontend_refuse_unserved(connection->descriptor);
        // The destructor undoes what was made and closes the connection.
        wd_delete(frontend);
        return nullptr;
    }
    return frontend;
}

void wd_local_frontend_refuse_unserved(int descriptor) {
    wd_buffer refusal;
    if (!wd_buffer_init(&refusal, 128))
        return;
    wd_postgres_status_response_data data = {};
    data.severity = 1;  // FATAL
    data.code = WD_POSTGRES_ERRCODE_CANNOT_CONNECT_NOW;
    data.message = WD_LOCAL_FRONTEND_STOPPING;
    if (wd_postgres_write_status_response(&refusal, &data)) {
        // Neither call waits and both results are ignored: a client that has sent nothing, or has
        // gone, holds up nobody. MSG_NOSIGNAL turns a write to a closed peer into an error instead
        // of a SIGPIPE.
        char sent[1024];
        (void)recv(descriptor, sent, sizeof sent, MSG_DONTWAIT);
        (void)send(descriptor, refusal.ptr, refusal.size, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    wd_buffer_deinit(&refusal);
}

wd_local_frontend::~wd_local_frontend() {
    wd_base_frontend_drop_backend(this);
    // Only a coroutine that was never started is deleted here; main moves state on from CREATED as
    // soon as it runs.
    if (main_coroutine && state == WD_FRONTEND_CREATED)
        wd_coroutine_delete(main_coroutine);  // never ran
    wd_free(user);
    wd_free(database);
    // At most one branch has work to do, since main clears plain_stream when the TLS stream takes
    // it over. Both streams go before the connection they use.
    if (tls_stream)
        wd_delete(tls_stream);  // owns the plain stream under it
    else if (plain_stream)
        wd_coroutine_stream_delete(plain_stream);
    if (connection)
        wd_io_free(connection);
    if (client_varcache)
        wd_varcache_delete(client_varcache);
    wd_buffer_deinit(&output);
    wd_base_frontend__dtor(this);
    // Comes after the buffers are released, so a give-back started here can include their pages.
    internal__live_add(-1);
}

// The request only borrows the names and variables, so it must not outlive the frontend.
bool wd_local_frontend_pool_request(wd_local_frontend *frontend, wd_backend_pool_request *request) {
    if (!wd_backend_pool_request_init(request, WD_BACKEND_POOL_REQUEST_UNROUTED,
                                      WD_BACKEND_POOL_NODE_UNROUTED, frontend->user,
                                      WD_OWNERSHIP_NONE, frontend->database, WD_OWNERSHIP_NONE,
                                      &frontend->client_varcache->uniq, WD_OWNERSHIP_NONE))
        return false;
    // Main sets defaults_epoch after authentication, before it builds its first request.
    wd_backend_pool_request_set_defaults_epoch(request, frontend->defaults_epoch);
    wd_backend_pool_request_set_defaults_version(request, frontend->defaults_version);
    return true;
}

void wd_local_frontend_send_pool_wait_error(wd_local_frontend *frontend) {
    char message[512];
    snprintf(message, sizeof message,
             "wendrel: no server session for user \"%s\" and database \"%s\" came free within %d "
             "seconds",
             frontend->user, frontend->database, static_cast<int>(WD_BACKEND_POOL_WAIT_LIMIT));
    const char *detail =
        "Every server session of the pool is busy; a session that keeps session state "
        "(an open transaction, SET, prepared statements, temporary tables, LISTEN, "
        "advisory locks, held cursors) stays with its client until the state is dropped.";
    // Buffered replies are flushed before the error, which is written straight to the stream and
    // would otherwise overtake them.
    wd_log_warning("local frontend: %s", message);
    (void)frontend->flush();
    (void)wd_auth_frontend_send_error(frontend->stream, WD_POSTGRES_ERRCODE_TOO_MANY_CONNECTIONS,
                                      message, detail, __FILE__, __LINE__, __func__);
}

// Picks the most specific reason at hand: the expired wait, then the server's own words, then a
// general message.
void wd_local_frontend_send_no_backend_error(wd_local_frontend *frontend) {
    if (frontend->pool_wait_expired) {
        wd_local_frontend_send_pool_wait_error(frontend);
        return;
    }
    wd_buffer *refusal = &frontend->server_refusal;
    (void)frontend->flush();
    if (refusal->size > 0) {
        (void)frontend->stream->write(refusal->ptr, refusal->size);
        // Emptied so that a later call does not send the same refusal again.
        refusal->size = 0;
        return;
    }
    // A cancelled session writes nothing (the pooler stops: its own
    // refusal follows).
    if (wd_coroutine_is_canceled())
        return;
    // No word from the server (its socket refused the connection, or it
    // closed it unanswered while it stopped or started): the client hears
    // that no session can start now, as from a server that is not ready,
    // not a bare close that a client with other hosts to try takes for a
    // lost server.
    char message[512];
    snprintf(message, sizeof message,
             "wendrel: no server session could be started for user \"%s\" and database \"%s\"",
             frontend->user, frontend->database);
    wd_log_warning("local frontend: %s", message);
    (void)wd_auth_frontend_send_error(frontend->stream, WD_POSTGRES_ERRCODE_CANNOT_CONNECT_NOW,
                                      message, nullptr, __FILE__, __LINE__, __func__);
}

int wd_local_frontend::start(wd_thread *thread) {
    return wd_base_frontend_start_main(this, thread);
}

int wd_local_frontend::stop() { return wd_base_frontend_stop_main(this); }

// The acquire load pairs with main's release stores: a thread that reads ENDED also sees what main
// wrote before it.
int wd_local_frontend::execution_state(uint32_t *out) {
    *out = __atomic_load_n(&state, __ATOMIC_ACQUIRE);
    return WD_OBJECT_OK;
}

// Owns the packet and destroys it whether or not the write worked. Packets of type '[' or ']' are
// not sent to the client but still count as success.
int wd_local_frontend::write(wd_postgres_packet *packet) {
    wd_assert(packet != NULL);
    int status = WD_OBJECT_OK;
    char type = wd_postgres_packet_type(packet);
    if (type != '[' && type != ']' && !wd_postgres_write_packet(stream, packet)) {
        wd_log_error("local frontend: unable to write a packet to a local backend");
        status = WD_OBJECT_NESTED_CALL_FAILED;
    }
    wd_postgres_packet_destroy(packet);
    return status;
}

// A cancel reads the backend field without a lock, so it has to come on the session's own
// scheduler; wd_local_frontend_cancel moves there first.
int wd_local_frontend::notify(const wd_object_event *event) {
    switch (event->kind) {
    case WD_FRONTEND_EVENT_PARAMETER_STATUS: {
        auto *parameter = static_cast<const wd_postgres_parameter_packet *>(event->data);
        return wd_varcache_update(client_varcache, parameter->name, parameter->value)
                   ? WD_OBJECT_OK
                   : WD_OBJECT_NESTED_CALL_FAILED;
    }
    case WD_FRONTEND_EVENT_CANCEL: {
        // Between requests the session may hold no backend; there is nothing to cancel then, which
        // is not an error.
        if (!backend)
            return WD_OBJECT_OK;
        wd_object_event cancel{WD_BACKEND_EVENT_CANCEL, nullptr};
        return backend->notify(&cancel);
    }
    default:
        wd_log_debug("local frontend: ignored event: %d", static_cast<int>(event->kind));
        return WD_OBJECT_NOT_SUPPORTED;
    }
}

int wd_local_frontend::get_connection_state() {
    return failed || terminate ? WD_OBJECT_CLOSED : WD_OBJECT_OK;
}

// Hands out borrowed pointers. User and database are null until the startup packet has been read.
int wd_local_frontend::get_connection_info(wd_frontend_connection_info *info) {
    info->user = user;
    info->database = database;
    info->address = address;
    return WD_OBJECT_OK;
}

// Fills the buffer piece by piece and flushes whenever it is full. With 60000 bytes waiting and
// 70000 more to add, 5536 fit, the full 65536 are flushed, and the remaining 64464 wait for the
// next flush.
int wd_local_frontend::buffered_write(const void *bytes, size_t size) {
    const char *from = static_cast<const char *>(bytes);
    while (size > 0) {
        // A full buffer is flushed before the next round, so there is room for at least one byte
        // and the loop moves on.
        size_t room = WD_LOCAL_FRONTEND_OUTPUT_SIZE - output.size;
        size_t piece = size < room ? size : room;
        if (!wd_buffer_append(&output, wd_memref{from, piece})) {
            wd_log_error("local frontend: unable to append to output buffer");
            return WD_OBJECT_NESTED_CALL_FAILED;
        }
        from += piece;
        size -= piece;
        if (output.size >= WD_LOCAL_FRONTEND_OUTPUT_SIZE && flush() != WD_OBJECT_OK)
            return WD_OBJECT_NESTED_CALL_FAILED;
    }
    return WD_OBJECT_OK;
}

int wd_local_frontend::flush() {
    if (output.size == 0)
        return WD_OBJECT_OK;
    int status = stream->write(output.ptr, output.size);
    // Emptied even when the write failed: part of the bytes may have gone out, and sending them
    // again would garble the stream.
    output.size = 0;
    if (status != WD_OBJECT_OK) {
        wd_log_error("local frontend: unable to flush local frontend output buffer");
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    return WD_OBJECT_OK;
}

int wd_local_frontend::setup_backend_parser(wd_pg_traffic_parser *parser,
                                            wd_base_backend *attached) {
    return wd_base_frontend_attach_parser(this, parser, attached);
}
