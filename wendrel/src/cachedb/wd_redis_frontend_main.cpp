// The CacheDB SQL frontend's two coroutines: the main one takes queued
// requests and writes them to the server session, the writer reads the
// session's replies, and the message handlers complete the requests.
#include <string.h>

#include "backend/wd_base_backend.hpp"
#include "cachedb/wd_redis_frontend.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "frontend/wd_local_frontend_startup.hpp"
#include "logger/wd_log.hpp"
#include "memory/wd_allocator.hpp"
#include "pool/wd_backend_pool.hpp"
#include "pool/wd_backend_pool_request.hpp"
#include "protocol/wd_postgres.hpp"
#include "router/wd_router.hpp"
#include "varcache/wd_varcache.hpp"

namespace {

// Carries queued SQL requests to one server session and its replies back to the callers, with two
// coroutines that share the frontend. The main coroutine installs the handlers, starts the writer,
// then pops items, appends them to in_flight and sends them; the first item makes it acquire the
// session and wake the writer. The writer feeds what the session sends to a parser, whose handlers
// credit each message to the oldest entry of in_flight, so entries must stay in sending order.
// Either coroutine stops the other through the failed flag and a cancel, and the main one waits
// for the writer before it gives up its reference.
constexpr const char *k_read = "redis frontend (read)";
// In the log, "read" is the main coroutine, which reads the queue, and "write" is the one that
// takes the server's replies.
constexpr const char *k_write = "redis frontend (write)";

wd_redis_frontend *internal__frontend(void *argument) {
    return static_cast<wd_redis_frontend *>(argument);
}

// The server answers requests in the order they were sent, so a reply always belongs to the first
// entry. Null means that no answer is due.
wd_redis_frontend_query *internal__oldest(wd_redis_frontend *frontend) {
    if (frontend->in_flight.span.size == 0)
        return nullptr;
    return reinterpret_cast<wd_redis_frontend_query *>(frontend->in_flight.span.ptr[0]);
}

// The request only borrows the frontend's strings and settings, so the frontend must outlive it.
bool internal__pool_request(wd_redis_frontend *frontend, wd_backend_pool_request *request) {
    return wd_backend_pool_request_init(request, WD_BACKEND_POOL_REQUEST_UNROUTED,
                                        WD_BACKEND_POOL_NODE_UNROUTED, frontend->db_user,
                                        WD_OWNERSHIP_NONE, frontend->db_name, WD_OWNERSHIP_NONE,
                                        &frontend->varcache->uniq, WD_OWNERSHIP_NONE);
}

int internal__handle_data_row(void *argument, const wd_pg_traffic_event *event) {
    wd_redis_frontend *frontend = internal__frontend(argument);
    wd_redis_frontend_query *oldest = internal__oldest(frontend);
    // A row that no request asked for breaks the session's order of
    // answers: nothing after it can be trusted.
    if (!oldest) {
        wd_log_error("%s: DataRow with no request in flight", k_write);
        return WD_OBJECT_INCORRECT_STATE;
    }
    wd_redis_frontend_response *response = oldest->response;
    // Once a request has failed, its further rows are dropped, but the session reads on to the
    // ReadyForQuery that completes it.
    if (response->rf_status != 0)
        return WD_OBJECT_OK;
    // The row needs memory of its own, because the writer destroys the received chunk once it is
    // parsed.
    wd_blob *row = wd_blob_from_bytes(event->data.ptr, event->data.size);
    if (!row) {
        // Running out of memory fails this request alone; returning OK keeps the session in step
        // for the requests behind it.
        response->rf_status = WD_OBJECT_NO_MEMORY;
        wd_log_error("%s: failed to allocated row", k_write);
        return WD_OBJECT_OK;
    }
    wd_span gap;
    if (!wd_vec_normalize_insert_pos(&response->rf_rows, WD_IX_END, 1, &gap)) {
        wd_free(row);
        response->rf_status = WD_OBJECT_NO_MEMORY;
        wd_log_error("%s: failed to store row", k_write);
        return WD_OBJECT_OK;
    }
    gap.ptr[0] = reinterpret_cast<wd_item>(row);
    return WD_OBJECT_OK;
}

// Copies a field's text into out[size], cut to fit on a UTF-8 character
// boundary (the session's client_encoding is UTF8).
void internal__copy_field(const char *text, size_t length, char *out, size_t size) {
    // Room is kept for the closing zero byte. With size 256 and a longer text the cut starts at
    // 255; if a two-byte character sits at 254 and 255, the byte at 255 is a continuation, so the
    // cut moves to 254 and the character is left out whole.
    if (length >= size) {
        length = size - 1;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xc0) == 0x80)
            --length;
    }
    memcpy(out, text, length);
    out[length] = '\0';
}

// The SQLSTATE ('C') and message ('M') fields of an ErrorResponse body
// (each empty when absent or malformed).
void internal__error_fields(wd_memref body, wd_redis_frontend_response *response) {
    response->rf_sqlstate[0] = '\0';
    response->rf_message[0] = '\0';
    const char *p = static_cast<const char *>(body.ptr);
    const char *end = p + body.size;
    // Each field is a type byte and a text ended by a zero byte, and a lone zero byte ends the
    // list: C, 42P01, zero, M, the message, zero, zero.
    while (p && p < end && *p != '\0') {
        char field = *p++;
        // The search stops at the end of the body, so a text without its zero byte ends the
        // parsing and keeps the fields found before it.
        const char *text_end = static_cast<const char *>(memchr(p, '\0', size_t(end - p)));
        if (!text_end)
            return;
        size_t length = size_t(text_end - p);
        // Any other length is ignored: five characters and the zero byte exactly fill rf_sqlstate.
        if (field == 'C' && length == 5)
            internal__copy_field(p, length, response->rf_sqlstate, sizeof response->rf_sqlstate);
        else if (field == 'M')
            internal__copy_field(p, length, response->rf_message, sizeof response->rf_message);
        p = text_end + 1;
    }
}

// Only records the error. The request stays in flight until ReadyForQuery, because completing it
// here would credit that message to the next request.
int internal__handle_error_response(void *argument, const wd_pg_traffic_event *event) {
    wd_redis_frontend *frontend = internal__frontend(argument);
    if (wd_redis_frontend_query *oldest = internal__oldest(frontend)) {
        // The first failure stays, so a later error replaces neither the status nor the error
        // fields.
        if (oldest->response->rf_status == 0) {
            oldest->response->rf_status = WD_OBJECT_NESTED_CALL_FAILED;
            internal__error_fields(event->data, oldest->response);
        }
        wd_log_error("%s (redis-frontend): got error response.", "internal__handle_error_response");
    }
    return WD_OBJECT_OK;
}

int internal__handle_parse_complete(void *argument, const wd_pg_traffic_event *) {
    wd_redis_frontend *frontend = internal__frontend(argument);
    wd_redis_frontend_query *oldest = internal__oldest(frontend);
    if (!oldest) {
        wd_log_error("%s: ParseComplete with no request in flight", k_write);
        return WD_OBJECT_INCORRECT_STATE;
    }
    // Read at ReadyForQuery: a request that sent a Parse without getting here has its id marked as
    // not prepared.
    oldest->parse_done = true;
    return WD_OBJECT_OK;
}

int internal__handle_ready_for_query_packet(void *argument, const wd_pg_traffic_event *event) {
    wd_redis_frontend *frontend = internal__frontend(argument);
    // Only the idle status completes a request. Inside a transaction block the status byte is T or
    // E, and the request stays in flight.
    if (event->data.size < 1 || static_cast<const char *>(event->data.ptr)[0] != 'I')
        return WD_OBJECT_OK;
    wd_redis_frontend_query *oldest = internal__oldest(frontend);
    if (!oldest) {
        wd_log_error("%s: ReadyForQuery with no request in flight", k_write);
        return WD_OBJECT_INCORRECT_STATE;
    }
    (void)wd_vec_erase(&frontend->in_flight, 0, 1);
    // The server never created a statement whose Parse it refused (a table
    // missing or locked at that moment): the next request of the id
    // prepares it again instead of binding a name the session lacks.
    if (oldest->parse_sent && !oldest->parse_done)
        wd_redis_prepare_sent_settle(&frontend->prepared, oldest->parse_id, false);
    // A statement the session had prepared is gone: code that ran in the
    // session (a trigger's DEALLOCATE) dropped it.  What this frontend knows
    // of the session's statements no longer holds, so the session ends and
    // the pool goes on with others, instead of every later request of those
    // statements failing.  (A Bind behind a Parse the server refused finds
    // no statement either; that id is no longer marked prepared, and the
    // next request prepares it again.)
    bool lost = !oldest->parse_sent && oldest->response->rf_status != 0 &&
                strcmp(oldest->response->rf_sqlstate, "26000") == 0 &&
                wd_redis_prepare_sent_forget(&frontend->prepared, oldest->parse_id);
    // Frees the item, so everything needed from it was read above. Status 0 leaves an error
    // recorded by the handlers in place, and the caller gets its answer before a lost session
    // ends.
    wd_redis_frontend_complete(oldest, 0);
    if (lost) {
        wd_log_warning("%s: a prepared statement of the session is gone: the session ends",
                       k_write);
        frontend->failed = 1;
        // A result other than OK makes the parser fail, which ends the writer's loop.
        return WD_OBJECT_INCORRECT_STATE;
    }
    return WD_OBJECT_OK;
}

void internal__set_handler(wd_pg_traffic_parser *parser, uint8_t type, wd_pgtp_callback handler,
                           void *argument) {
    // The handlers read event->data as one whole body, so a message split over several chunks has
    // to be gathered before its handler runs.
    parser->flags[type] = WD_PGTP_ON_COMPLETE | WD_PGTP_BUFFER;
    parser->handlers[type] = handler;
    parser->handler_args[type] = argument;
}

// Must run before the writer starts, or the first replies would find no handlers. Message types
// not named here get none.
void internal__configure_parser(wd_redis_frontend *frontend) {
    wd_pg_traffic_parser_reset_handlers(&frontend->traffic);
    internal__set_handler(&frontend->traffic, 'D', internal__handle_data_row, frontend);
    internal__set_handler(&frontend->traffic, '1', internal__handle_parse_complete, frontend);
    internal__set_handler(&frontend->traffic, 'E', internal__handle_error_response, frontend);
    internal__set_handler(&frontend->traffic, 'Z', internal__handle_ready_for_query_packet,
                          frontend);
}

bool internal__fill_up_varcache(wd_redis_frontend *frontend) {
    wd_backend_pool_request request;
    if (!internal__pool_request(frontend, &request))
        return false;
    wd_varcache *initial = wd_router_get_initial_varcache(&request, frontend);
    // Fills in only what is missing, so the client_encoding set by the constructor stays.
    bool ok = initial && wd_varcache_fill_missing(frontend->varcache, initial);
    wd_backend_pool_request_deinit(&request);
    return ok;
}

// Asked again after each step that can suspend the main coroutine, because the writer may have
// failed or cancelled it in the meantime.
bool internal__should_stop(wd_redis_frontend *frontend) {
    if (frontend->failed) {
        wd_log_error("redis frontend: error between read-write coroutines");
        return true;
    }
    if (wd_coroutine_is_canceled()) {
        wd_log_verbose("redis frontend: coroutine is cancelled");
        return true;
    }
    return false;
}

// The frontend keeps its server session for its whole life: the session
// holds its prepared statements, which another session would not know.
bool internal__attach(wd_redis_frontend *frontend) {
    wd_backend_pool_request request;
    if (!internal__pool_request(frontend, &request))
        return false;
    // A loop, because a wake-up alone does not show that the release is over.
    while (frontend->releasing)
        wd_coroutine_yield_notified();
    wd_base_backend *backend = wd_router_route(&request, frontend);
    wd_backend_pool_request_deinit(&request);
    if (!backend) {
        frontend->failed = 1;
        wd_log_info("%s: failed to request backend from pool", k_read);
        return false;
    }
    frontend->backend = backend;
    backend->frontend = frontend;
    // Brings the session to the frontend's settings before the first request is sent on it.
    if (backend->sync(frontend->varcache) != WD_OBJECT_OK) {
        frontend->failed = 1;
        wd_log_error("%s: failed to sync varcache with backend", k_read);
        return false;
    }
    // The writer sleeps until there is a session to read from, and would not notice the new one
    // without this.
    wd_simple_condvar_notify(&frontend->writer_wake);
    return true;
}

bool internal__send(wd_redis_frontend *frontend, wd_redis_frontend_query *item) {
    wd_base_backend *backend = frontend->backend;
    // Counts one ReadyForQuery per item, however many messages it holds: an item ends in a single
    // Sync or is a single simple query.
    backend->rfq_pending_count++;
    int status = backend->buffered_write(item->bytes, item->length);
    wd_free(item->bytes);
    // The item lives on in in_flight and wd_redis_frontend_complete frees its bytes again, so the
    // pointer must not keep the old address.
    item->bytes = nullptr;
    if (status != WD_OBJECT_OK) {
        frontend->failed = 1;
        wd_log_error("%s: forward frontend packet failed", k_read);
        return false;
    }
    return true;
}

void internal__read_loop(wd_redis_frontend *frontend) {
    for (;;) {
        wd_mpsc_item popped;
        if (wd_mpsc_queue_pop(&frontend->queue, &popped) != WD_MPSC_OK) {
            // Being cancelled is the usual way out of the wait; only a failure without that cause
            // is logged.
            if (!frontend->failed && !wd_coroutine_is_canceled())
                wd_log_error("%s: cannot read from frontend stream", k_read);
            return;
        }
        auto *item = static_cast<wd_redis_frontend_query *>(popped.data);
        wd_span gap;
        if (!wd_vec_normalize_insert_pos(&frontend->in_flight, WD_IX_END, 1, &gap)) {
            // The item is in neither the queue nor in_flight at this point, so nobody else would
            // ever answer it.
            wd_redis_frontend_complete(item, WD_OBJECT_NO_MEMORY);
            return;
        }
        // Entered before it is sent, so that its reply finds it. From here a return leaves the
        // item in in_flight, and the handlers or the destructor answer it.
        gap.ptr[0] = reinterpret_cast<wd_item>(item);
        if (internal__should_stop(frontend))
            return;
        // The session is acquired for the first request, not when the coroutine starts.
        if (!frontend->backend && !internal__attach(frontend))
            return;
        if (!internal__send(frontend, item) || internal__should_stop(frontend))
            return;
        // Flushes only when nothing more is waiting: three requests queued together make three
        // buffered writes and one flush.
        if (!wd_mpsc_queue_has_items(&frontend->queue) &&
            frontend->backend->flush() != WD_OBJECT_OK) {
            frontend->failed = 1;
            wd_log_error("%s: forward frontend packet failed", k_read);
            return;
        }
        if (internal__should_stop(frontend))
            return;
    }
}

}  // namespace

void wd_redis_frontend_main(void *argument) {
    wd_redis_frontend *frontend = internal__frontend(argument);
    frontend->main_running = 1;
    // Announces that the coroutine can be cancelled: internal__cancel does nothing in any other
    // state.
    __atomic_store_n(&frontend->state, WD_FRONTEND_RUNNING, __ATOMIC_RELEASE);
    wd_log_info("redis frontend: new frontend connection, session mode = %s",
                wd_session_mode_name(frontend->session_mode));
    if (!internal__fill_up_varcache(frontend)) {
        wd_log_error("redis frontend: failed to fill up varcache");
    } else {
        internal__configure_parser(frontend);
        if (wd_base_frontend_start_writer(frontend, "redis-frontend-write",
                                          wd_redis_frontend_write_main, "redis frontend"))
            internal__read_loop(frontend);
    }
    // Every way out passes here, also when the session never came up, and the flag tells the
    // writer to end.
    frontend->failed = 1;
    // The writer uses the frontend, its parser and in_flight, so it must have ended before the
    // reference is dropped below. There is no writer when the start failed earlier.
    if (frontend->write_coroutine &&
        __atomic_load_n(&frontend->write_state, __ATOMIC_ACQUIRE) != WD_FRONTEND_ENDED) {
        wd_coroutine_cancel(frontend->write_coroutine);
        wd_base_frontend_wait_writer_stopped(frontend);
    }
    // The pool drops its reference in this call; the coroutine's own one keeps the frontend alive
    // for the lines below.
    if (frontend->invalidation)
        frontend->invalidation(frontend);
    frontend->main_running = 0;
    __atomic_store_n(&frontend->state, WD_FRONTEND_ENDED, __ATOMIC_RELEASE);
    // May run the destructor, which answers the requests left over, so nothing may touch the
    // frontend after this.
    wd_base_frontend_unref(frontend);
}

void wd_redis_frontend_write_main(void *argument) {
    wd_redis_frontend *frontend = internal__frontend(argument);
    wd_pg_traffic_parser parser;
    if (!wd_base_frontend_writer_begin(frontend, &parser, k_write))
        return;
    bool attached = false;
    while (!wd_coroutine_is_canceled() && !frontend->failed) {
        // The result of the wait does not matter, because the loop tests cancellation, failure and
        // the session again.
        if (!frontend->backend) {
            (void)wd_simple_condvar_wait(&frontend->writer_wake);
            continue;
        }
        // Done once, because the frontend never changes its session.
        if (!attached) {
            (void)frontend->setup_backend_parser(&parser, frontend->backend);
            attached = true;
        }
        wd_postgres_packet *chunk = nullptr;
        if (frontend->backend->read(&chunk) != WD_OBJECT_OK) {
            if (!wd_coroutine_is_canceled())
                wd_log_error("%s: cannot read new packet", k_write);
            frontend->failed = 1;
            break;
        }
        bool ok = true;
        // A chunk of twice WD_PGTP_MAX_FEED plus 10 bytes goes in as two full pieces and one of
        // 10; the first piece that fails ends the loop.
        for (size_t off = 0; ok && off < chunk->data->size; off += WD_PGTP_MAX_FEED) {
            size_t n = chunk->data->size - off;
            ok = wd_pg_traffic_parser_process(&parser, chunk->data->ptr + off,
                                              n < WD_PGTP_MAX_FEED ? n : WD_PGTP_MAX_FEED);
        }
        wd_postgres_packet_destroy(chunk);
        if (!ok) {
            // When the flag is already set, the reason was logged where the failure happened.
            if (!frontend->failed)
                wd_log_error("%s:  data processing failed", k_write);
            frontend->failed = 1;
            break;
        }
    }
    if (wd_coroutine_is_canceled())
        wd_log_warning("%s: coroutine interrupted", k_write);
    else if (frontend->failed)
        wd_log_error("%s: error between read-write coroutines", k_write);
    frontend->failed = 1;
    wd_pg_traffic_parser_deinit(&parser);
    // The main coroutine may be waiting for a request in the queue, where setting the flag alone
    // would not wake it.
    wd_coroutine_cancel(frontend->main_coroutine);
    // Must be the last use of the frontend: the main coroutine waits for the writer to end and may
    // then free it.
    __atomic_store_n(&frontend->write_state, WD_FRONTEND_ENDED, __ATOMIC_RELEASE);
}
