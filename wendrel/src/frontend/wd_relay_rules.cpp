/*
 * Sets up the parser that carries a client's messages to its backend and keeps the per-backend
 * counters that decide when that backend may be released. The parser's callbacks look up the
 * attached backend at each call and leave failure or termination as flags on the frontend, which
 * the read side then polls. Noting each message as it begins updates the counters, and the release
 * rule reads them together with the last ReadyForQuery status.
 */
#include "frontend/wd_relay_rules.hpp"

#include "backend/wd_base_backend.hpp"
#include "backend/wd_be_events.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "frontend/wd_base_frontend.hpp"
#include "logger/wd_log.hpp"

namespace {

wd_base_frontend *internal__frontend(void *argument) {
    return static_cast<wd_base_frontend *>(argument);
}

// Having no backend attached counts as a failed write, since the bytes would otherwise be lost.
// The failed flag set here is what makes wd_relay_read_should_stop end the read side.
int internal__write_to_backend(void *argument, const wd_pg_traffic_event *event) {
    wd_base_frontend *frontend = internal__frontend(argument);
    if (frontend->backend &&
        frontend->backend->buffered_write(event->data.ptr, event->data.size) == WD_OBJECT_OK)
        return WD_OBJECT_OK;
    frontend->failed = 1;
    wd_log_error("%s: redirect frontend packet failed", wd_typeid_display_name(frontend));
    return WD_OBJECT_NESTED_CALL_FAILED;
}

int internal__on_terminate(void *argument, const wd_pg_traffic_event *) {
    internal__frontend(argument)->terminate = 1;
    return WD_OBJECT_OK;
}

int internal__on_flush(void *argument, const wd_pg_traffic_event *) {
    wd_base_frontend *frontend = internal__frontend(argument);
    if (!frontend->backend)
        return WD_OBJECT_OK;
    return frontend->backend->flush() == WD_OBJECT_OK ? WD_OBJECT_OK : WD_OBJECT_NESTED_CALL_FAILED;
}

}  // namespace

// With a limit of M, 2M+5 bytes go in as M, M and 5. Zero bytes succeed without touching the
// parser; after a failure the earlier slices have already been processed.
bool wd_relay_feed(wd_pg_traffic_parser *parser, const char *data, size_t size) {
    while (size > 0) {
        size_t piece = size < WD_PGTP_MAX_FEED ? size : WD_PGTP_MAX_FEED;
        if (!wd_pg_traffic_parser_process(parser, data, piece))
            return false;
        data += piece;
        size -= piece;
    }
    return true;
}

bool wd_relay_client_parser_init(wd_pg_traffic_parser *parser, wd_base_frontend *frontend,
                                 wd_pgtp_callback on_head, void *on_head_arg) {
    if (!wd_pg_traffic_parser_init(parser, internal__write_to_backend, frontend))
        return false;
    parser->flags['X'] = WD_PGTP_ON_COMPLETE | WD_PGTP_CONSUME;
    parser->handlers['X'] = internal__on_terminate;
    parser->handler_args['X'] = frontend;
    // Flush lacks the consume flag, so its own bytes also go to the backend before the server sees
    // anything flushed.
    parser->flags['H'] = WD_PGTP_ON_COMPLETE;
    parser->handlers['H'] = internal__on_flush;
    parser->handler_args['H'] = frontend;
    parser->head_callback = on_head;
    parser->head_callback_arg = on_head_arg;
    return true;
}

// The failed flag is tested first and set on every stop, so once this has returned true each later
// call returns true through the first branch.
bool wd_relay_read_should_stop(wd_base_frontend *frontend) {
    const char *name = wd_typeid_display_name(frontend);
    if (frontend->failed) {
        wd_log_error("%s: error between read-write coroutines", name);
    } else if (wd_coroutine_is_canceled()) {
        wd_log_verbose("%s: coroutine is cancelled", name);
    } else if (frontend->terminate) {
        wd_log_info("%s: termination message received from client", name);
    } else {
        return false;
    }
    frontend->failed = 1;
    return true;
}

void wd_relay_note_client_message(wd_base_backend *backend, uint8_t type) {
    switch (type) {
    case 'S':
        // Counting this Sync would leave rfq_pending_count waiting for a ReadyForQuery that never
        // comes, and the backend could not be released.
        if (backend->client_in_copy)
            break;  // the server reading COPY data ignores it
        backend->copy_window_syncs += backend->copy_window_open;
        [[fallthrough]];
    case 'F':
    case 'Q':
        // Answered by a ReadyForQuery that also closes whatever went before.
        backend->rfq_pending_count++;
        backend->unsynced = 0;
        // A simple query or an Execute can start a COPY, so both open the window, with the flag
        // telling them apart; a function call opens none.
        if (type == 'Q')
            wd_be_event_open_copy_window(backend, false);
        break;
    case 'E': wd_be_event_open_copy_window(backend, true); [[fallthrough]];
    case 'P':
    case 'B':
    case 'D':
    case 'C': backend->unsynced = 1; break;
    case 'c':
    case 'f':
        // Adds one only when the client ends a COPY before client_in_copy was set, that is, ahead
        // of the server's answer. It must run before the two resets below, which clear its inputs.
        backend->copy_ends_ahead += backend->copy_window_open && !backend->client_in_copy;
        backend->copy_window_open = 0;
        backend->client_in_copy = 0;
        break;
    default: break;  // Flush and COPY data change nothing the release looks at
    }
}

// After P, B, E and S, unsynced is 0 but rfq_pending_count is 1, so the backend stays until that
// count is 0 again and the status is 'I'.
bool wd_relay_backend_releasable(const wd_base_backend *backend) {
    return backend->sync_state == WD_BACKEND_SYNC_RELAY && !backend->dedicated &&
           backend->rfq_pending_count == 0 && backend->rfq_status == 'I' && !backend->unsynced;
}
