// Backend events: what the pooler learns from a backend's replies.
#include "backend/wd_be_events.hpp"

#include "backend/wd_base_backend.hpp"
#include "logger/wd_log.hpp"
#include "metrics/wd_clients_metric.hpp"
#include "utils/wd_assert.hpp"

namespace {

// The argument must have been stored as a wd_base_backend pointer, as internal__install does,
// because the cast back from void adjusts nothing for a derived class.
wd_base_backend *internal__backend(void *argument) {
    return static_cast<wd_base_backend *>(argument);
}

const char *internal__name(const wd_base_backend *backend) {
    return wd_typeid_display_name(backend);
}

// Folds the various failures a flush can return into one status for the handlers below.
int internal__flush_frontend(wd_base_backend *backend) {
    wd_assert(backend->frontend != NULL);
    return backend->frontend->flush() == WD_OBJECT_OK ? WD_OBJECT_OK : WD_OBJECT_NESTED_CALL_FAILED;
}

// COPY_NONE would also come out as "COPY BOTH", so callers test for it or set a mode before they
// ask.
const char *internal__copy_mode_name(uint32_t mode) {
    switch (mode) {
    case WD_BACKEND_COPY_IN: return "COPY IN";
    case WD_BACKEND_COPY_OUT: return "COPY OUT";
    default: return "COPY BOTH";
    }
}

// One row of a handler table: the message type byte, the parser flags for that type, and the
// callback, which may be null when the flags say all.
struct handler_entry {
    uint8_t type;
    uint16_t flags;
    wd_pgtp_callback handler;
};

// The parser's arrays are indexed by message type. Clearing them first matters when a parser moves
// from sync to relay: otherwise a type that only the old table names would keep its old handler.
// The backend becomes the argument of each callback.
template <size_t N>
void internal__install(wd_base_backend *backend, wd_pg_traffic_parser *parser,
                       const handler_entry (&entries)[N]) {
    wd_pg_traffic_parser_reset_handlers(parser);
    for (const handler_entry &e : entries) {
        parser->flags[e.type] = e.flags;
        parser->handlers[e.type] = e.handler;
        parser->handler_args[e.type] = backend;
    }
}

// Short names keep the tables below to a few columns; they are or-ed together to form an entry's
// flags.
constexpr uint16_t C = WD_PGTP_ON_COMPLETE;
constexpr uint16_t X = WD_PGTP_CONSUME;
constexpr uint16_t B = WD_PGTP_BUFFER;

// The server marks or unmarks the session before the ReadyForQuery of the
// pooler's own query as before any other: the marker is followed here, and
// passed on only towards another node, as in relay.
template <uint16_t Marker>
constexpr handler_entry k_sync[] = {
    {'C', X, nullptr},
    {'E', C | X | B, wd_be_event_error_response},
    {'S', C | X | B, wd_be_event_parameter_status},
    {'Z', C | X, wd_be_event_rfq},
    {'[', Marker, wd_be_event_enter_dedicated},
    {']', Marker, wd_be_event_leave_dedicated},
};

// The relay tables differ only in whether the dedicated markers are
// swallowed (client-facing) or passed on (towards another node).
template <uint16_t Marker>
constexpr handler_entry k_relay[] = {
    {'C', C, wd_be_event_command_complete},     {'E', C, wd_be_event_error_response},
    {'S', C | B, wd_be_event_parameter_status}, {'Z', C | B, wd_be_event_rfq},
    {'G', C | B, wd_be_event_enter_in_copy},    {'H', C | B, wd_be_event_enter_in_copy},
    {'W', C | B, wd_be_event_enter_in_copy},    {'[', Marker, wd_be_event_enter_dedicated},
    {']', Marker, wd_be_event_leave_dedicated},
};

// The server reads COPY data from here on: the Syncs the client sent since
// the command that started it were ignored, and so are the next ones until
// the client's CopyDone or CopyFail.  After Execute, the server still waits
// for a Sync of its own.
void internal__take_back_ignored_syncs(wd_base_backend *backend) {
    // The client has already ended this COPY, so its response uses up one early end and the Sync
    // counts stay as they are.
    if (backend->copy_ends_ahead > 0) {
        backend->copy_ends_ahead--;
        return;
    }
    if (!backend->copy_window_open)
        return;
    uint64_t ignored = backend->copy_window_syncs;
    // The count is unsigned, so subtracting more than is pending would wrap to a huge number. With
    // 3 replies pending and 2 Syncs in the window, 1 stays pending.
    if (ignored > backend->rfq_pending_count)
        ignored = backend->rfq_pending_count;
    backend->rfq_pending_count -= ignored;
    // A COPY begun by Query gets its ReadyForQuery without a Sync, so only one begun by Execute
    // marks the session unsynced.
    if (ignored > 0 && backend->copy_window_extended)
        backend->unsynced = 1;
    // Zeroed so that a second CopyInResponse in the same window does not take the same Syncs back
    // again.
    backend->copy_window_syncs = 0;
    backend->client_in_copy = 1;
}

}  // namespace

// For the pooler's own SET query: the replies are consumed, so the client never sees answers to a
// query it did not send. The dedicated markers are swallowed too.
void wd_be_event_set_sync_handlers(wd_base_backend *backend, wd_pg_traffic_parser *parser) {
    internal__install(backend, parser, k_sync < C | X >);
}

void wd_be_event_set_remote_sync_handlers(wd_base_backend *backend, wd_pg_traffic_parser *parser) {
    internal__install(backend, parser, k_sync<C>);
}

// For the client's own traffic: replies pass through while the handlers follow them, and only the
// dedicated markers are consumed.
void wd_be_event_set_relay_handlers(wd_base_backend *backend, wd_pg_traffic_parser *parser) {
    internal__install(backend, parser, k_relay < C | X >);
}

void wd_be_event_set_remote_relay_handlers(wd_base_backend *backend, wd_pg_traffic_parser *parser) {
    internal__install(backend, parser, k_relay<C>);
}

// Besides returning an error to the parser, a failed write sets the frontend's `failed` flag,
// which tells the session to end.
int wd_be_event_redirect_to_frontend(void *argument, const wd_pg_traffic_event *event) {
    wd_base_backend *backend = internal__backend(argument);
    wd_assert(backend->frontend != NULL);
    if (backend->frontend->buffered_write(event->data.ptr, event->data.size) == WD_OBJECT_OK)
        return WD_OBJECT_OK;
    backend->frontend->failed = 1;
    wd_log_error("%s: redirect backend packet failed", internal__name(backend));
    return WD_OBJECT_NESTED_CALL_FAILED;
}

// What a ReadyForQuery means depends on sync_state. While the pooler's SET runs, it switches the
// parser over to relay and is not counted. In relay it answers one counted request. In the other
// states, such as after a refused SET, it only flushes the frontend.
int wd_be_event_rfq(void *argument, const wd_pg_traffic_event *event) {
    wd_base_backend *backend = internal__backend(argument);
    wd_assert(backend->frontend != NULL);
    switch (backend->sync_state) {
    case WD_BACKEND_SYNC_RUNNING:
        // The end of the pooler's own SET query: from here on, relay.
        backend->sync_state = WD_BACKEND_SYNC_RELAY;
        (void)backend->frontend->setup_backend_parser(event->parser, backend);
        return WD_OBJECT_OK;
    case WD_BACKEND_SYNC_RELAY:
        // More ReadyForQuery messages than requests means the count no longer matches the server,
        // and decrementing zero would wrap it. The process stops rather than hand out a session
        // whose state is unknown.
        if (backend->rfq_pending_count == 0)
            wd_panic("rfq_pending_count == 0, but received RFQ message");
        backend->rfq_pending_count--;
        if (backend->rfq_pending_count == 0) {
            // Every command sent is answered: no COPY runs or is announced.
            backend->client_in_copy = 0;
            backend->copy_ends_ahead = 0;
        }
        // The payload is the single transaction status byte; with any other size the previous
        // status is kept.
        if (event->data.size == 1)
            backend->rfq_status = static_cast<const uint8_t *>(event->data.ptr)[0];
        return internal__flush_frontend(backend);
    default: return internal__flush_frontend(backend);
    }
}

// Records the new value in the backend's varcache and then tells the frontend. Failure to parse,
// to store or to notify gives the same error status.
int wd_be_event_parameter_status(void *argument, const wd_pg_traffic_event *event) {
    wd_base_backend *backend = internal__backend(argument);
    wd_postgres_parameter_packet parameter;
    wd_postgres_parameter_packet_init(&parameter);
    int status = WD_OBJECT_NESTED_CALL_FAILED;
    if (wd_parameter_status_packet_create(&parameter, event->data.ptr, event->data.size) &&
        wd_varcache_update(backend->varcache, parameter.name, parameter.value)) {
        status = WD_OBJECT_OK;
        // While the pooler's SET runs, the change comes from the client's own parameters being
        // applied, so the frontend is not notified of it.
        if (backend->sync_state != WD_BACKEND_SYNC_RUNNING) {
            wd_assert(backend->frontend != NULL);
            wd_object_event notice{WD_FRONTEND_EVENT_PARAMETER_STATUS, &parameter};
            if (backend->frontend->notify(&notice) != WD_OBJECT_OK)
                status = WD_OBJECT_NESTED_CALL_FAILED;
        }
    }
    // The notice points at `parameter`, so it is released only after notify has returned, and on
    // the failure paths as well.
    wd_postgres_parameter_packet_deinit(&parameter);
    return status;
}

// An error during the pooler's SET ends the session, while an error in relay only ends a running
// COPY. Both return OK, because an error reply is ordinary traffic and not a parser failure.
int wd_be_event_error_response(void *argument, const wd_pg_traffic_event *event) {
    wd_base_backend *backend = internal__backend(argument);
    if (backend->sync_state == WD_BACKEND_SYNC_RUNNING) {
        wd_log_error("%s: received error response in varcache sync", internal__name(backend));
        // The ReadyForQuery that follows the error now finds FAILED instead of RUNNING, so the
        // relay is not started.
        backend->sync_state = WD_BACKEND_SYNC_FAILED;
        // The server refused the client's session parameters: the session
        // ends, and its client reads the server's words, not a silence.
        if (wd_base_frontend *frontend = backend->frontend) {
            wd_buffer *refusal = &frontend->server_refusal;
            // Any earlier text is dropped, and the message is stored whole, head and payload, or
            // not at all: if either append fails the buffer is emptied again.
            refusal->size = 0;
            if (!wd_buffer_append(refusal, event->head) || !wd_buffer_append(refusal, event->data))
                refusal->size = 0;
        }
        return WD_OBJECT_OK;
    }
    if (backend->copy_mode != WD_BACKEND_COPY_NONE) {
        wd_log_warning("%s: received error response in %s", internal__name(backend),
                       internal__copy_mode_name(backend->copy_mode));
        backend->copy_mode = WD_BACKEND_COPY_NONE;
        backend->client_in_copy = 0;  // a Sync is answered again
    }
    return WD_OBJECT_OK;
}

int wd_be_event_command_complete(void *argument, const wd_pg_traffic_event *) {
    wd_base_backend *backend = internal__backend(argument);
    wd_assert(backend->frontend != NULL);
    // Only a command that ran a COPY has a mode to leave; other completions change nothing here.
    if (backend->copy_mode != WD_BACKEND_COPY_NONE) {
        wd_log_verbose("%s: received command complete in %s", internal__name(backend),
                       internal__copy_mode_name(backend->copy_mode));
        backend->copy_mode = WD_BACKEND_COPY_NONE;
    }
    return WD_OBJECT_OK;
}

// The count starts again from zero with each such command, so Syncs sent before it are not taken
// back when its COPY starts.
void wd_be_event_open_copy_window(wd_base_backend *backend, bool extended) {
    backend->copy_window_open = 1;
    backend->copy_window_extended = extended;
    backend->copy_window_syncs = 0;
}

// One handler serves the three COPY responses and tells them apart by the type byte at the start
// of the message head. Another type means the handler table is wrong, hence the panic.
int wd_be_event_enter_in_copy(void *argument, const wd_pg_traffic_event *event) {
    wd_base_backend *backend = internal__backend(argument);
    wd_assert(backend->frontend != NULL);
    const char *type = static_cast<const char *>(event->head.ptr);
    switch (type ? type[0] : 0) {
    case 'G':
        backend->copy_mode = WD_BACKEND_COPY_IN;
        // Only COPY IN makes the server read data from the client here, so only this case corrects
        // the Sync counts.
        internal__take_back_ignored_syncs(backend);
        break;
    case 'H': backend->copy_mode = WD_BACKEND_COPY_OUT; break;
    case 'W': backend->copy_mode = WD_BACKEND_COPY_BOTH; break;
    default: wd_panic("backend: unexpected call internal__enter_in_copy_mode()");
    }
    wd_log_verbose("%s: %s response", internal__name(backend),
                   internal__copy_mode_name(backend->copy_mode));
    // The client sees the COPY response at once and can start its part.
    return backend->frontend->flush();
}

// A marker that repeats the current state is refused before the metric is touched, so one backend
// is not counted twice.
int wd_be_event_enter_dedicated(void *argument, const wd_pg_traffic_event *) {
    wd_base_backend *backend = internal__backend(argument);
    if (backend->dedicated) {
        wd_log_error("%s: got ENTER_DEDICATED but backend is already dedicated",
                     internal__name(backend));
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    // The metric may not exist, in which case the backend still changes state and only the
    // counting is skipped. `dedicated` goes up here and down on leaving, while the transition
    // counters only grow.
    if (wd_clients_metric *metric = wd_clients_metric_instance.load()) {
        metric->dedicated.fetch_add(1);
        metric->transitions_to_dedicated.fetch_add(1);
    }
    backend->dedicated = 1;
    wd_log_debug("%s: switch to dedicated state", internal__name(backend));
    return WD_OBJECT_OK;
}

// The mirror of entering: leaving without having entered is an error, which keeps the gauge from
// being lowered for a backend that never raised it.
int wd_be_event_leave_dedicated(void *argument, const wd_pg_traffic_event *) {
    wd_base_backend *backend = internal__backend(argument);
    if (!backend->dedicated) {
        wd_log_error("%s: got LEAVE_DEDICATED but backend is already non-dedicated",
                     internal__name(backend));
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    if (wd_clients_metric *metric = wd_clients_metric_instance.load()) {
        metric->dedicated.fetch_sub(1);
        metric->transitions_from_dedicated.fetch_add(1);
    }
    backend->dedicated = 0;
    wd_log_debug("%s: switch to non-dedicated state", internal__name(backend));
    return WD_OBJECT_OK;
}
