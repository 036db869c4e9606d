// The relay of a session from another node: the read side passes the bytes
// that arrive on the channel to a local backend taken for each request; the
// write side sends the server's replies back on the channel and gives the
// backend to its pool as soon as nothing more is expected from it.
#include <stdio.h>

#include "backend/wd_base_backend.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "frontend/wd_local_frontend_startup.hpp"
#include "frontend/wd_relay_rules.hpp"
#include "frontend/wd_remote_frontend.hpp"
#include "interconnect/wd_channel.hpp"
#include "logger/wd_log.hpp"
#include "pool/wd_backend_pool.hpp"
#include "pool/wd_backend_pool_request.hpp"
#include "pool/wd_defaults_epoch.hpp"
#include "protocol/wd_pg_traffic_parser.hpp"
#include "protocol/wd_postgres.hpp"
#include "router/wd_router.hpp"
#include "services/wd_testpoint.hpp"
#include "varcache/wd_varcache.hpp"

namespace {

constexpr const char *k_read = "remote frontend (read)";
constexpr const char *k_write = "remote frontend (write)";

wd_remote_frontend *internal__frontend(void *argument) {
    return static_cast<wd_remote_frontend *>(argument);
}

bool internal__testpoint_fields(wd_buffer *payload, void *argument) {
    wd_remote_frontend *frontend = internal__frontend(argument);
    char channel[24];
    snprintf(channel, sizeof channel, "%llu", (unsigned long long)frontend->io.channel_id);
    return wd_testpoint_add_string(payload, "channel", channel) &&
           wd_testpoint_add_string(payload, "database", frontend->database) &&
           wd_testpoint_add_string(payload, "user", frontend->user) &&
           wd_testpoint_add_string(payload, "type", "remote");
}

// The server refused to start a session for this user and database (no
// such role, no LOGIN, no CONNECT, database closed): its ErrorResponse goes
// back to the client on the other node before the channel closes.
void internal__send_refusal(wd_remote_frontend *frontend) {
    wd_buffer *refusal = &frontend->server_refusal;
    if (refusal->size == 0)
        return;
    if (frontend->buffered_write(refusal->ptr, refusal->size) == WD_OBJECT_OK)
        (void)frontend->flush();
    refusal->size = 0;
}

int internal__attach(wd_remote_frontend *frontend) {
    wd_backend_pool_request request;
    if (!wd_backend_pool_request_init(&request, WD_BACKEND_POOL_REQUEST_UNROUTED,
                                      WD_BACKEND_POOL_NODE_UNROUTED, frontend->user,
                                      WD_OWNERSHIP_NONE, frontend->database, WD_OWNERSHIP_NONE,
                                      &frontend->varcache->uniq, WD_OWNERSHIP_NONE))
        return WD_OBJECT_NESTED_CALL_FAILED;
    // A client of another node logged in there: this node's defaults as
    // they are now.
    wd_backend_pool_request_set_defaults_epoch(
        &request, wd_defaults_epoch_now(frontend->user, frontend->database));
    if (wd_coroutine_is_canceled()) {
        wd_backend_pool_request_deinit(&request);
        return WD_OBJECT_CANCELED;
    }
    wd_base_backend *backend = wd_router_route(&request, frontend);
    wd_backend_pool_request_deinit(&request);
    if (!backend) {
        internal__send_refusal(frontend);
        wd_log_error("remote frontend: route request failed");
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    frontend->backend = backend;
    backend->frontend = frontend;
    backend->fresh = 0;
    if (backend->sync(frontend->varcache) != WD_OBJECT_OK) {
        frontend->failed = 1;
        wd_log_error("remote frontend: failed to sync varcache with backend");
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    wd_simple_condvar_notify(&frontend->writer_wake);
    return WD_OBJECT_OK;
}

int internal__on_head(void *argument, const wd_pg_traffic_event *event) {
    wd_remote_frontend *frontend = internal__frontend(argument);
    uint8_t type = static_cast<const uint8_t *>(event->head.ptr)[0];
    if (type == 'X')
        return WD_OBJECT_OK;
    frontend->client_mid_message = 1;
    while (frontend->releasing)
        wd_coroutine_yield_notified();
    if (!frontend->backend) {
        int status = internal__attach(frontend);
        if (status != WD_OBJECT_OK)
            return status;
    }
    wd_relay_note_client_message(frontend->backend, type);
    return WD_OBJECT_OK;
}

// The next entry of the channel; new session parameters are adopted on the
// way.  NULL at the end of input or when the wait failed.
wd_postgres_packet *internal__next_message(wd_remote_frontend *frontend) {
    for (;;) {
        if (!wd_remote_channel_io_has_input(&frontend->io) && frontend->backend &&
            frontend->backend->flush() != WD_OBJECT_OK) {
            wd_log_error("remote frontend: cannot flush backend output buffer");
            return nullptr;
        }
        wd_mpsc_item item;
        if (!wd_remote_channel_io_pop_entry(&frontend->io, &item)) {
            wd_log_error("remote frontend: pop new interconnector message failed");
            return nullptr;
        }
        if (item.value == WD_REMOTE_ENTRY_TRAFFIC)
            return static_cast<wd_postgres_packet *>(item.data);
        wd_varcache_delete(frontend->varcache);
        frontend->varcache = static_cast<wd_varcache *>(item.data);
        // Another client of the peer's node takes over the channel: to the
        // server sessions here it is a new client (their reset runs).
        if (item.value == WD_REMOTE_ENTRY_VARCACHE_NEW_CLIENT)
            frontend->serial = wd_base_frontend_next_serial();
    }
}

void internal__read_loop(wd_remote_frontend *frontend) {
    wd_pg_traffic_parser parser;
    if (!wd_relay_client_parser_init(&parser, frontend, internal__on_head, frontend)) {
        frontend->failed = 1;
        wd_log_error("%s: cannot initialize postgres packet parser", k_read);
        return;
    }
    while (!wd_relay_read_should_stop(frontend)) {
        wd_postgres_packet *message = internal__next_message(frontend);
        if (!message) {
            wd_log_error("%s: cannot read from frontend stream", k_read);
            break;
        }
        bool ok = wd_relay_feed(&parser, message->data->ptr, message->data->size);
        wd_postgres_packet_destroy(message);
        if (!ok) {
            wd_log_error("%s: incomming data processing failed", k_read);
            break;
        }
        frontend->client_mid_message = parser.state != WD_PGTP_STATE_HEADER;
    }
    frontend->failed = 1;
    if (frontend->write_coroutine)
        wd_coroutine_cancel(frontend->write_coroutine);
    wd_pg_traffic_parser_deinit(&parser);
}

void internal__release(wd_remote_frontend *frontend) {
    frontend->releasing = 1;
    wd_base_backend *backend = frontend->backend;
    frontend->backend = nullptr;
    backend->frontend = nullptr;
    wd_base_backend_pool_release(backend->pool, backend);
    frontend->releasing = 0;
}

// Relays one backend's replies until it can be released; false when the
// session must end.
bool internal__relay_backend(wd_remote_frontend *frontend, wd_pg_traffic_parser *parser) {
    wd_base_backend *backend = frontend->backend;
    (void)frontend->setup_backend_parser(parser, backend);
    for (;;) {
        wd_postgres_packet *chunk = nullptr;
        int status = backend->read(&chunk);
        if (status != WD_OBJECT_OK) {
            if (status == WD_OBJECT_CLOSED)
                wd_log_warning("%s: packet read interrupted", k_write);
            else
                wd_log_error("%s: cannot read new packet", k_write);
            return false;
        }
        bool parsed = wd_relay_feed(parser, chunk->data->ptr, chunk->data->size);
        wd_postgres_packet_destroy(chunk);
        if (!parsed) {
            wd_log_error("%s: incomming data processing failed", k_write);
            return false;
        }
        if (backend->sync_state == WD_BACKEND_SYNC_FAILED) {
            // The server refused the client's session parameters: its error
            // goes back before the channel closes; the backend is not reused.
            internal__send_refusal(frontend);
            return false;
        }
        if (wd_relay_backend_releasable(backend) && !frontend->client_mid_message) {
            // The replies of this request leave before the backend does.
            if (frontend->flush() != WD_OBJECT_OK)
                return false;
            internal__release(frontend);
            return true;
        }
    }
}

}  // namespace

void wd_remote_frontend_write_main(void *argument) {
    wd_remote_frontend *frontend = internal__frontend(argument);
    wd_log_info("%s: coroutine starting", k_write);
    wd_pg_traffic_parser parser;
    if (!wd_pg_traffic_parser_init(&parser, nullptr, nullptr)) {
        frontend->failed = 1;
        wd_log_error("%s: cannot initialize postgres packet parser", k_write);
        __atomic_store_n(&frontend->write_state, WD_FRONTEND_ENDED, __ATOMIC_RELEASE);
        return;
    }
    __atomic_store_n(&frontend->write_state, WD_FRONTEND_RUNNING, __ATOMIC_RELEASE);
    for (;;) {
        if (wd_coroutine_is_canceled()) {
            wd_log_warning("%s: coroutine interrupted", k_write);
            break;
        }
        if (frontend->failed) {
            wd_log_error("%s: error between read-write coroutines", k_write);
            break;
        }
        if (!frontend->backend) {
            (void)wd_simple_condvar_wait(&frontend->writer_wake);
            continue;
        }
        if (!internal__relay_backend(frontend, &parser))
            break;
    }
    frontend->failed = 1;
    wd_pg_traffic_parser_deinit(&parser);
    wd_coroutine_cancel(frontend->main_coroutine);
    __atomic_store_n(&frontend->write_state, WD_FRONTEND_ENDED, __ATOMIC_RELEASE);
}

void wd_remote_frontend_main(void *argument) {
    wd_remote_frontend *frontend = internal__frontend(argument);
    frontend->main_running = 1;
    __atomic_store_n(&frontend->state, WD_FRONTEND_RUNNING, __ATOMIC_RELEASE);
    wd_log_info("remote frontend: new frontend connection, session mode = %s",
                wd_session_mode_name(frontend->session_mode));
    wd_testpoint("frontend-started", internal__testpoint_fields, frontend);
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.name = "remote frontend (write coro)";
    params.main = wd_remote_frontend_write_main;
    params.argument = frontend;
    frontend->write_coroutine = wd_coroutine_new(&params);
    if (!frontend->write_coroutine) {
        wd_log_error("remote frontend: failed to create write coroutine");
    } else if (wd_base_frontend_wait_writer_started(frontend) != WD_FRONTEND_RUNNING) {
        wd_log_error("remote frontend: failed to start write coroutine");
        wd_base_frontend_wait_writer_stopped(frontend);
    } else {
        internal__read_loop(frontend);
        if (__atomic_load_n(&frontend->write_state, __ATOMIC_ACQUIRE) != WD_FRONTEND_ENDED) {
            wd_coroutine_cancel(frontend->write_coroutine);
            wd_base_frontend_wait_writer_stopped(frontend);
        }
    }
    wd_testpoint("frontend-stopped", internal__testpoint_fields, frontend);
    frontend->main_running = 0;
    // A session that ended here (Terminate, the server refused, a failure)
    // ends on the client's node too: its client is not left waiting.
    // A channel the peer closed first is gone already.
    if (wd_channel *channel = wd_wendrel_interconnector_channel_lookup(frontend->io.channel_id)) {
        wd_channel_destroy(channel);
        wd_wendrel_interconnector_channel_close(frontend->io.channel_id);
    }
    __atomic_store_n(&frontend->state, WD_FRONTEND_ENDED, __ATOMIC_RELEASE);
    wd_base_frontend_unref(frontend);
}
