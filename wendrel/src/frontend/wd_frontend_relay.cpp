// The relay shared by every kind of client session: the backend taken for
// each request, the client's messages passed on, the replies passed back
// and the backend given back between requests.
#include "frontend/wd_frontend_relay.hpp"

#include "backend/wd_base_backend.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "frontend/wd_base_frontend.hpp"
#include "frontend/wd_relay_rules.hpp"
#include "logger/wd_log.hpp"
#include "metrics/wd_period_metric.hpp"
#include "pool/wd_backend_pool.hpp"
#include "pool/wd_backend_pool_request.hpp"
#include "protocol/wd_pg_traffic_parser.hpp"
#include "protocol/wd_postgres.hpp"
#include "router/wd_router.hpp"
#include "services/wd_metrics_registry.hpp"
#include "utils/wd_time.hpp"

namespace {

wd_relay_session *internal__relay(void *argument) {
    return static_cast<wd_relay_session *>(argument);
}

// A backend for the message that begins now, if the session has none.
int internal__attach(wd_relay_session *relay) {
    wd_base_frontend *frontend = relay->frontend;
    const wd_relay_kind *kind = relay->kind;
    wd_backend_pool_request request;
    if (!kind->pool_request(frontend, &request))
        return WD_OBJECT_NESTED_CALL_FAILED;
    if (wd_coroutine_is_canceled()) {
        wd_backend_pool_request_deinit(&request);
        return WD_OBJECT_CANCELED;
    }
    wd_base_backend *backend = wd_router_route(&request, frontend);
    wd_backend_pool_request_deinit(&request);
    if (!backend) {
        kind->send_refusal(frontend);
        wd_log_error("%s: route request failed", kind->name);
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    relay->acquired_at = wd_time_now();
    frontend->backend = backend;
    backend->frontend = frontend;
    backend->fresh = 0;
    if (backend->sync(kind->varcache(frontend)) != WD_OBJECT_OK) {
        frontend->failed = 1;
        wd_log_error("%s: failed to sync varcache with backend", kind->name);
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    wd_simple_condvar_notify(&relay->writer_wake);
    return WD_OBJECT_OK;
}

int internal__on_head(void *argument, const wd_pg_traffic_event *event) {
    wd_relay_session *relay = internal__relay(argument);
    wd_base_frontend *frontend = relay->frontend;
    uint8_t type = static_cast<const uint8_t *>(event->head.ptr)[0];
    if (type == 'X')
        return WD_OBJECT_OK;
    relay->client_mid_message = 1;  // until the read loop sees the message end
    while (frontend->releasing) {
        int waited = wd_simple_condvar_wait(&relay->release_wake);
        // Whoever woke it (the release, a cancellation), the slot is free again.
        relay->release_wake.wdr_coro = nullptr;
        if (waited != 0)
            wd_coroutine_yield_notified();  // cancelled: the release ends by itself
    }
    if (!frontend->backend) {
        int status = internal__attach(relay);
        if (status != WD_OBJECT_OK)
            return status;
    }
    wd_relay_note_client_message(frontend->backend, type);
    return WD_OBJECT_OK;
}

// Gives the backend back to its pool (only when releasable).
void internal__release(wd_relay_session *relay) {
    wd_base_frontend *frontend = relay->frontend;
    frontend->releasing = 1;
    if (relay->kind->measures_hold)
        if (wd_period_metric *duration = wd_dedicated_duration_metric.load())
            duration->accumulate(wd_time_now() - relay->acquired_at);
    wd_base_backend *backend = frontend->backend;
    frontend->backend = nullptr;
    backend->frontend = nullptr;
    wd_base_backend_pool_release(backend->pool, backend);
    frontend->releasing = 0;
    wd_simple_condvar_notify(&relay->release_wake);
}

enum class write_end { cancelled, closed, failed, read_error, parser_error };

// Relays one backend's replies until it can be released; false with the
// reason when the session must end.
bool internal__relay_backend(wd_relay_session *relay, wd_pg_traffic_parser *parser,
                             write_end *why) {
    wd_base_frontend *frontend = relay->frontend;
    wd_base_backend *backend = frontend->backend;
    (void)frontend->setup_backend_parser(parser, backend);
    for (;;) {
        wd_postgres_packet *chunk = nullptr;
        int status = backend->read(&chunk);
        if (status != WD_OBJECT_OK) {
            *why = wd_coroutine_is_canceled()   ? write_end::cancelled
                   : status == WD_OBJECT_CLOSED ? write_end::closed
                                                : write_end::read_error;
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
            relay->kind->send_refusal(frontend);
            *why = write_end::failed;
            return false;
        }
        // Nor may a client message be passed on only in part: the server
        // would read its rest from the next client's bytes.
        if (wd_relay_backend_releasable(backend) && !relay->client_mid_message) {
            // The replies of this request leave before the backend does.
            if (frontend->flush() != WD_OBJECT_OK) {
                *why = write_end::failed;
                return false;
            }
            internal__release(relay);
            return true;
        }
    }
}

void internal__log_write_end(const char *tag, write_end why) {
    switch (why) {
    case write_end::cancelled: wd_log_warning("%s: coroutine interrupted", tag); break;
    case write_end::closed: wd_log_warning("%s: packet read interrupted", tag); break;
    case write_end::failed: wd_log_error("%s: error between read-write coroutines", tag); break;
    case write_end::read_error: wd_log_error("%s: cannot read new packet", tag); break;
    case write_end::parser_error: wd_log_error("%s: data processing failed", tag); break;
    }
}

}  // namespace

void wd_relay_session_init(wd_relay_session *relay, wd_base_frontend *frontend,
                           const wd_relay_kind *kind) {
    relay->frontend = frontend;
    relay->kind = kind;
}

void wd_relay_read_loop(wd_relay_session *relay) {
    wd_base_frontend *frontend = relay->frontend;
    const wd_relay_kind *kind = relay->kind;
    wd_pg_traffic_parser parser;
    if (!wd_relay_client_parser_init(&parser, frontend, internal__on_head, relay)) {
        frontend->failed = 1;
        wd_log_error("%s: cannot initialize postgres packet parser", kind->read_tag);
        return;
    }
    wd_relay_input input;
    while (!wd_relay_read_should_stop(frontend)) {
        bool ok = kind->read(relay, &input);
        // A read that waited may end because the session ends.
        if (wd_relay_read_should_stop(frontend))
            break;
        if (!ok) {
            wd_log_error("%s: cannot read from frontend stream", kind->read_tag);
        } else if (!(ok = wd_relay_feed(&parser, input.data, input.size))) {
            wd_log_error("%s: incomming data processing failed", kind->read_tag);
        } else {
            relay->client_mid_message = parser.state != WD_PGTP_STATE_HEADER;
        }
        if (!ok) {
            frontend->failed = 1;
            break;
        }
    }
    kind->read_end(relay, &input);
    wd_pg_traffic_parser_deinit(&parser);
}

void wd_relay_write_main(wd_relay_session *relay) {
    wd_base_frontend *frontend = relay->frontend;
    const char *tag = relay->kind->write_tag;
    wd_pg_traffic_parser parser;
    if (!wd_base_frontend_writer_begin(frontend, &parser, tag))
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
            (void)wd_simple_condvar_wait(&relay->writer_wake);
            continue;
        }
        if (!internal__relay_backend(relay, &parser, &why))
            break;
    }
    internal__log_write_end(tag, why);
    frontend->failed = 1;
    wd_pg_traffic_parser_deinit(&parser);
    wd_coroutine_cancel(frontend->main_coroutine);
    __atomic_store_n(&frontend->write_state, WD_FRONTEND_ENDED, __ATOMIC_RELEASE);
}
