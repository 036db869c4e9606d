// The relay of a client session: the read side takes a backend through the
// router for each request and passes the client's bytes on; the write side
// passes the backend's replies back and gives the backend to its pool as
// soon as nothing more is expected from it.
#include "backend/wd_base_backend.hpp"
#include "backend/wd_be_events.hpp"
#include "stream/wd_i_stream.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "frontend/wd_local_frontend.hpp"
#include "frontend/wd_relay_rules.hpp"
#include "logger/wd_log.hpp"
#include "metrics/wd_clients_metric.hpp"
#include "metrics/wd_period_metric.hpp"
#include "pool/wd_backend_pool.hpp"
#include "pool/wd_backend_pool_request.hpp"
#include "protocol/wd_pg_traffic_parser.hpp"
#include "protocol/wd_postgres.hpp"
#include "varcache/wd_varcache.hpp"
#include "router/wd_router.hpp"
#include "services/wd_metrics_registry.hpp"
#include "utils/wd_time.hpp"

namespace {

constexpr const char *k_read = "local frontend (read)";
constexpr const char *k_write = "local frontend (write)";

wd_local_frontend *internal__frontend(void *argument) {
    return static_cast<wd_local_frontend *>(argument);
}

// A backend for the message that begins now, if the session has none.
int internal__attach(wd_local_frontend *frontend) {
    wd_backend_pool_request request;
    if (!wd_local_frontend_pool_request(frontend, &request))
        return WD_OBJECT_NESTED_CALL_FAILED;
    if (wd_coroutine_is_canceled()) {
        wd_backend_pool_request_deinit(&request);
        return WD_OBJECT_CANCELED;
    }
    wd_base_backend *backend = wd_router_route(&request, frontend);
    wd_backend_pool_request_deinit(&request);
    if (!backend) {
        wd_local_frontend_send_no_backend_error(frontend);
        wd_log_error("local frontend: route request failed");
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    frontend->acquired_at = wd_time_now();
    frontend->backend = backend;
    backend->frontend = frontend;
    if (backend->sync(frontend->client_varcache) != WD_OBJECT_OK) {
        frontend->failed = 1;
        wd_log_error("local frontend: failed to sync varcache with backend");
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    wd_simple_condvar_notify(&frontend->writer_wake);
    return WD_OBJECT_OK;
}

int internal__on_head(void *argument, const wd_pg_traffic_event *event) {
    wd_local_frontend *frontend = internal__frontend(argument);
    uint8_t type = static_cast<const uint8_t *>(event->head.ptr)[0];
    if (type == 'X')
        return WD_OBJECT_OK;
    frontend->client_mid_message = 1;  // until the read loop sees the message end
    while (frontend->releasing) {
        int waited = wd_simple_condvar_wait(&frontend->release_wake);
        // Whoever woke it (the release, a cancellation), the slot is free again.
        frontend->release_wake.wdr_coro = nullptr;
        if (waited != 0)
            wd_coroutine_yield_notified();  // cancelled: the release ends by itself
    }
    if (!frontend->backend) {
        int status = internal__attach(frontend);
        if (status != WD_OBJECT_OK)
            return status;
    }
    wd_relay_note_client_message(frontend->backend, type);
    return WD_OBJECT_OK;
}

// Before the client read would wait: send what the backend holds.
bool internal__frontend_idle(void *argument) {
    wd_local_frontend *frontend = internal__frontend(argument);
    return !frontend->backend || frontend->backend->flush() == WD_OBJECT_OK;
}

// Gives the backend back to its pool (only when releasable).
void internal__release(wd_local_frontend *frontend) {
    frontend->releasing = 1;
    if (wd_period_metric *duration = wd_dedicated_duration_metric.load())
        duration->accumulate(wd_time_now() - frontend->acquired_at);
    wd_base_backend *backend = frontend->backend;
    frontend->backend = nullptr;
    backend->frontend = nullptr;
    wd_base_backend_pool_release(backend->pool, backend);
    frontend->releasing = 0;
    wd_simple_condvar_notify(&frontend->release_wake);
}

// Nor may a client message be passed on only in part: the server would
// read its rest from the next client's bytes.
bool internal__releasable(const wd_local_frontend *frontend, const wd_base_backend *backend) {
    return wd_relay_backend_releasable(backend) && !frontend->client_mid_message;
}

enum class write_end { cancelled, failed, read_error, parser_error };

// Relays one backend's replies until it can be released; false with the
// reason when the session must end.
bool internal__relay_backend(wd_local_frontend *frontend, wd_pg_traffic_parser *parser,
                             write_end *why) {
    wd_base_backend *backend = frontend->backend;
    (void)frontend->setup_backend_parser(parser, backend);
    for (;;) {
        wd_postgres_packet *chunk = nullptr;
        if (backend->read(&chunk) != WD_OBJECT_OK) {
            *why = wd_coroutine_is_canceled() ? write_end::cancelled : write_end::read_error;
            return false;
        }
        bool parsed = wd_relay_feed(parser, chunk->data->ptr, chunk->data->size);
        wd_postgres_packet_destroy(chunk);
        if (!parsed) {
            *why = frontend->failed ? write_end::failed : write_end::parser_error;
            return false;
        }
        if (backend->sync_state == WD_BACKEND_SYNC_FAILED) {
            // The server refused the client's session parameters: its error
            // is the session's last word and the backend is not used again.
            wd_local_frontend_send_no_backend_error(frontend);
            frontend->failed = 1;
            *why = write_end::failed;
            return false;
        }
        if (internal__releasable(frontend, backend)) {
            // Whatever the parser did not flush yet belongs to this request.
            if (frontend->flush() != WD_OBJECT_OK) {
                *why = write_end::failed;
                return false;
            }
            internal__release(frontend);
            return true;
        }
    }
}

}  // namespace

void wd_local_frontend_read_loop(wd_local_frontend *frontend) {
    wd_pg_traffic_parser parser;
    if (!wd_relay_client_parser_init(&parser, frontend, internal__on_head, frontend)) {
        frontend->failed = 1;
        wd_log_error("%s: cannot initialize postgres packet parser", k_read);
        return;
    }
    wd_io_read_hook idle{internal__frontend_idle, frontend};
    // One buffer for every read of the session: the parser passes each
    // message on (or keeps what it buffers) before the next read.
    wd_buffer *data = wd_buffer_create(WD_LOCAL_FRONTEND_INPUT_SIZE);
    if (!data) {
        frontend->failed = 1;
        wd_log_error("%s: failed to create packet, out of memory", k_read);
    }
    while (data) {
        size_t count = 0;
        int status = frontend->stream->read(data->ptr, data->capacity, 1, &idle, &count);
        if (wd_relay_read_should_stop(frontend))
            break;
        bool ok = status == WD_OBJECT_OK;
        if (!ok) {
            wd_log_error("%s: cannot read from frontend stream", k_read);
        } else if (!(ok = wd_relay_feed(&parser, data->ptr, count))) {
            wd_log_error("%s: incomming data processing failed", k_read);
        } else {
            frontend->client_mid_message = parser.state != WD_PGTP_STATE_HEADER;
        }
        if (!ok) {
            frontend->failed = 1;
            break;
        }
        if (wd_relay_read_should_stop(frontend))
            break;
    }
    if (data)
        wd_buffer_destroy(data);
    wd_pg_traffic_parser_deinit(&parser);
}

void wd_local_frontend_write_main(void *argument) {
    wd_local_frontend *frontend = internal__frontend(argument);
    wd_pg_traffic_parser parser;
    if (!wd_base_frontend_writer_begin(frontend, &parser, k_write))
        return;
    write_end why = write_end::cancelled;
    for (;;) {
        if (wd_coroutine_is_canceled()) {
            why = write_end::cancelled;
            break;
        }
        if (frontend->failed) {
            why = write_end::failed;
            break;
        }
        if (!frontend->backend) {
            (void)wd_simple_condvar_wait(&frontend->writer_wake);
            continue;
        }
        if (!internal__relay_backend(frontend, &parser, &why))
            break;
    }
    switch (why) {
    case write_end::cancelled:
        frontend->failed = 1;
        wd_log_warning("%s: coroutine interrupted", k_write);
        break;
    case write_end::failed: wd_log_error("%s: error between read-write coroutines", k_write); break;
    case write_end::read_error:
        frontend->failed = 1;
        wd_log_error("%s: cannot read new packet", k_write);
        break;
    case write_end::parser_error:
        frontend->failed = 1;
        wd_log_error("%s:  data processing failed", k_write);
        break;
    }
    wd_pg_traffic_parser_deinit(&parser);
    wd_coroutine_cancel(frontend->main_coroutine);
    __atomic_store_n(&frontend->write_state, WD_FRONTEND_ENDED, __ATOMIC_RELEASE);
}
