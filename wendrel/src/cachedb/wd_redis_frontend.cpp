// The CacheDB SQL frontend's construction, destruction, methods and the
// queueing of requests.
#include "cachedb/wd_redis_frontend.hpp"

#include <string.h>

#include <atomic>

#include "backend/wd_base_backend.hpp"
#include "backend/wd_be_events.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "logger/wd_log.hpp"
#include "memory/wd_allocator.hpp"
#include "protocol/wd_postgres.hpp"
#include "varcache/wd_varcache.hpp"
#include "utils/wd_assert.hpp"
#include "utils/wd_string.hpp"

namespace {

// Builds and tears down a SQL session object driven by coroutines, and turns requests into items
// for it. A request is written as protocol bytes, wrapped in an item and pushed on the frontend's
// queue; the main coroutine pops it and sends it, and completion hands the response back through
// its callback. Pointers and ready flags record how far construction came, so that the destructor
// can also take apart a half-built frontend. Requests may be queued before start, because the
// queue exists as soon as construction has succeeded.
const wd_typeid k_parents[] = {&wd_i_object__vtable, nullptr};
constexpr const char *k_ctor = "wd_redis_frontend__ctor";
constexpr size_t k_message_capacity = 496;

// Null until a counter is registered, and nothing is counted while it is null. Register it before
// the first frontend is made, or that one is counted down without having been counted up.
std::atomic<std::atomic<uint32_t> *> g_live{nullptr};

void internal__live_add(int delta) {
    // A delta of -1 becomes 4294967295, and unsigned addition wraps: 3 + 4294967295 gives 2.
    if (std::atomic<uint32_t> *live = g_live.load())
        live->fetch_add(static_cast<uint32_t>(delta));
}

// Stops at the first step that fails; wd_redis_frontend_new then deletes the frontend, and the
// destructor goes by the pointers and flags set so far.
bool internal__construct(wd_redis_frontend *frontend, const char *db_name, const char *db_user) {
    if (!(frontend->varcache = wd_varcache_new())) {
        wd_log_error("%s: couldn't create varcache", k_ctor);
        return false;
    }
    // internal__copy_field cuts server messages by UTF-8 rules, so the session has to use this
    // encoding.
    if (!wd_varcache_update(frontend->varcache, "client_encoding", "UTF8")) {
        wd_log_error("%s: couldn't set varcache encoding", k_ctor);
        return false;
    }
    if (!(frontend->db_user = wd_strdup(db_user))) {
        wd_log_error("%s: couldn't strdup db_user", k_ctor);
        return false;
    }
    if (!(frontend->db_name = wd_strdup(db_name))) {
        wd_log_error("%s: couldn't strdup db_name", k_ctor);
        return false;
    }
    // It starts without handlers; the main coroutine installs them in internal__configure_parser
    // before any reply is read.
    if (!wd_pg_traffic_parser_init(&frontend->traffic, nullptr, nullptr)) {
        wd_log_error("%s: cannot initialize postgres traffic parser", k_ctor);
        return false;
    }
    frontend->traffic_ready = true;
    if (wd_mpsc_queue_init(&frontend->queue) != WD_MPSC_OK || !wd_vec_init(&frontend->in_flight, 8))
        return false;
    frontend->queue_ready = true;
    wd_redis_prepare_sent_init(&frontend->prepared);
    frontend->prepared_ready = true;
    // Created last, so that a main coroutine exists only for a frontend whose other parts are
    // ready.
    if (!wd_base_frontend_create_main(frontend, "redis-frontend-main", wd_redis_frontend_main)) {
        wd_log_error("%s: couldn't create coro", k_ctor);
        return false;
    }
    return true;
}

}  // namespace

const wd_class_record wd_redis_frontend__vtable = {k_parents, "wd_redis_frontend_t",
                                                   "redis frontend"};

void wd_redis_frontend_set_live_counter(std::atomic<uint32_t> *counter) { g_live.store(counter); }

// The callback is null afterwards: set rf_callback before queueing, because completion calls it
// without a check.
void wd_redis_frontend_response_init(wd_redis_frontend_response *response) {
    memset(response, 0, sizeof *response);
}

void wd_redis_frontend_response_free_rows(wd_redis_frontend_response *response) {
    for (size_t i = 0; i < response->rf_rows.span.size; ++i)
        wd_free(reinterpret_cast<void *>(response->rf_rows.span.ptr[i]));
    wd_vec_deinit(&response->rf_rows);
    // Leaves an empty vector, so that a second call finds no rows to free again.
    memset(&response->rf_rows, 0, sizeof response->rf_rows);
}

// The item must already be out of the queue and of in_flight, because it is freed here.
void wd_redis_frontend_complete(wd_redis_frontend_query *item, uint32_t status) {
    wd_redis_frontend_response *response = item->response;
    // An error recorded while the replies came in wins over the final status: after a failed row
    // allocation, completing with 0 still reports WD_OBJECT_NO_MEMORY.
    if (response->rf_status == 0)
        response->rf_status = status;
    wd_free(item->bytes);
    wd_free(item);
    // Comes last, because the callback may free the response, as internal__free_own_response does.
    response->rf_callback(response);
}

wd_redis_frontend *wd_redis_frontend_new(const char *db_name, const char *db_user,
                                         wd_redis_frontend_invalidation invalidation,
                                         uint64_t mode) {
    auto *frontend = wd_object_new<wd_redis_frontend>();
    if (!frontend)
        return nullptr;
    // Only the low half of mode is used: the pool passes UINT32_MAX in the high half, and the cast
    // leaves just WD_SESSION_MODE_LOCAL.
    wd_frontend_settings settings{static_cast<uint32_t>(mode), 0};
    wd_base_frontend__ctor(frontend, &settings);
    // Counted before construction, because the destructor counts down for a failed construction
    // too.
    internal__live_add(1);
    wd_log_info("%s: entering", k_ctor);
    frontend->invalidation = invalidation;
    if (!internal__construct(frontend, db_name, db_user)) {
        wd_delete(frontend);
        return nullptr;
    }
    wd_log_info("%s: frontend created", k_ctor);
    return frontend;
}

wd_redis_frontend::~wd_redis_frontend() {
    // Requests never vanish: what is still queued or sent is answered now.
    if (queue_ready) {
        wd_mpsc_queue_close(&queue);
        wd_mpsc_item item;
        while (wd_mpsc_queue_try_pop(&queue, &item))
            wd_redis_frontend_complete(static_cast<wd_redis_frontend_query *>(item.data),
                                       WD_OBJECT_CLOSED);
        // These were sent before the ones just drained from the queue, so the callbacks run here
        // do not follow the order of queueing.
        for (size_t i = 0; i < in_flight.span.size; ++i)
            wd_redis_frontend_complete(
                reinterpret_cast<wd_redis_frontend_query *>(in_flight.span.ptr[i]),
                WD_OBJECT_CLOSED);
        wd_vec_deinit(&in_flight);
        wd_mpsc_queue_deinit(&queue);
    }
    // A session that holds our prepared statements and maybe a request in
    // progress never goes back to a pool.
    wd_base_frontend_drop_backend(this);
    // A coroutine that has run is not deleted here: its last act is to drop its reference, so this
    // destructor may be running on that very coroutine.
    if (main_coroutine && state == WD_FRONTEND_CREATED)
        wd_coroutine_delete(main_coroutine);  // never ran
    if (traffic_ready)
        wd_pg_traffic_parser_deinit(&traffic);
    wd_free(db_user);
    wd_free(db_name);
    if (varcache)
        wd_varcache_delete(varcache);
    if (prepared_ready)
        wd_redis_prepare_sent_deinit(&prepared);
    wd_base_frontend__dtor(this);
    internal__live_add(-1);
    wd_log_debug("%s: completed", "wd_redis_frontend__dtor");
}

int wd_redis_frontend::start(wd_thread *thread) {
    return wd_base_frontend_start_main(this, thread);
}

int wd_redis_frontend::stop() { return wd_base_frontend_stop_main(this); }

// The acquire load pairs with the release stores in wd_redis_frontend_main.
int wd_redis_frontend::execution_state(uint32_t *out) {
    *out = __atomic_load_n(&state, __ATOMIC_ACQUIRE);
    return WD_OBJECT_OK;
}

int wd_redis_frontend::write(wd_postgres_packet *) { return WD_OBJECT_NOT_SUPPORTED; }

// Every event is accepted and none has an effect; parameter changes are merely kept out of the
// debug log.
int wd_redis_frontend::notify(const wd_object_event *event) {
    if (event->kind != WD_FRONTEND_EVENT_PARAMETER_STATUS)
        wd_log_debug("redis frontend ignored event: %d", static_cast<int>(event->kind));
    return WD_OBJECT_OK;
}

// Feeds the frontend's own parser in pieces of at most WD_PGTP_MAX_FEED bytes. The message
// handlers run inside this call, so requests can complete and their callbacks run before it
// returns.
int wd_redis_frontend::buffered_write(const void *bytes, size_t size) {
    const char *from = static_cast<const char *>(bytes);
    while (size > 0) {
        size_t piece = size < WD_PGTP_MAX_FEED ? size : WD_PGTP_MAX_FEED;
        if (!wd_pg_traffic_parser_process(&traffic, from, piece)) {
            wd_log_error("%s: redis traffic processing failed", "internal__buffered_write");
            wd_pg_traffic_parser_reset_handlers(&traffic);
            // Both coroutines test this flag and end, so one bad piece of input ends the session.
            failed = 1;
            return WD_OBJECT_NESTED_CALL_FAILED;
        }
        from += piece;
        size -= piece;
    }
    return WD_OBJECT_OK;
}

int wd_redis_frontend::setup_backend_parser(wd_pg_traffic_parser *parser,
                                            wd_base_backend *attached) {
    return wd_base_frontend_attach_parser(this, parser, attached);
}

int wd_redis_frontend_put_query(wd_redis_frontend *frontend, const wd_redis_query *query,
                                wd_redis_frontend_response *response) {
    bool preparer = false;
    // Decides whether this request must carry the Parse. If so, every path below has to settle the
    // claim, with false when the Parse was not queued, so that a later request sends it.
    int status = wd_redis_prepare_sent_claim(&frontend->prepared, query->id, &preparer);
    if (status != 0)
        return status;
    wd_buffer message;
    auto *item = static_cast<wd_redis_frontend_query *>(wd_calloc(sizeof(wd_redis_frontend_query)));
    // When the item could not be allocated, message was never initialised, so this branch must not
    // touch it.
    if (!item || !wd_buffer_init(&message, k_message_capacity)) {
        wd_free(item);
        if (preparer)
            wd_redis_prepare_sent_settle(&frontend->prepared, query->id, false);
        return WD_OBJECT_NO_MEMORY;
    }
    status = WD_OBJECT_NO_MEMORY;
    if (wd_redis_write_query_messages(&message, query, preparer)) {
        // The item owns the bytes from here on.
        item->bytes = message.ptr;
        item->length = message.size;
        item->response = response;
        item->parse_id = query->id;
        item->parse_sent = preparer;
        // Keeps wd_buffer_deinit below from freeing bytes that now belong to the item.
        message.ptr = nullptr;
        status = wd_mpsc_queue_push(&frontend->queue, 0, item) == WD_MPSC_OK ? WD_OBJECT_OK
                                                                             : WD_OBJECT_CANCELED;
    }
    if (status != WD_OBJECT_OK) {
        // After a failed write the item's bytes are still null and message owns the buffer; after
        // a failed push it is the reverse. Either way the buffer is freed once.
        wd_free(item->bytes);
        wd_free(item);
    }
    wd_buffer_deinit(&message);
    // Settled only after the push, so that an id marked as prepared has its Parse in the queue
    // already.
    if (preparer)
        wd_redis_prepare_sent_settle(&frontend->prepared, query->id, status == WD_OBJECT_OK);
    return status;
}

namespace {

void internal__free_own_response(wd_redis_frontend_response *response) {
    wd_redis_frontend_response_free_rows(response);
    wd_free(response);
}

// Queues the messages of the buffer (taken over, also on failure) as a
// request of the frontend's own, whose answer nobody waits for.
bool internal__put_own(wd_redis_frontend *frontend, wd_buffer *message) {
    auto *response =
        static_cast<wd_redis_frontend_response *>(wd_calloc(sizeof(wd_redis_frontend_response)));
    auto *item = static_cast<wd_redis_frontend_query *>(wd_calloc(sizeof(wd_redis_frontend_query)));
    if (response && item) {
        // The other fields stay zero, so parse_sent is false and the answer settles no statement
        // id.
        response->rf_callback = internal__free_own_response;
        item->bytes = message->ptr;
        item->length = message->size;
        item->response = response;
        if (wd_mpsc_queue_push(&frontend->queue, 0, item) == WD_MPSC_OK) {
            *message = wd_buffer{};
            return true;
        }
    }
    wd_buffer_deinit(message);
    wd_free(item);
    wd_free(response);
    return false;
}

}  // namespace

bool wd_redis_frontend_close_statements(wd_redis_frontend *frontend, const uint64_t *ids,
                                        size_t count) {
    // One Sync for them all: the session answers every request with one
    // ReadyForQuery.
    uint64_t closing[8];
    size_t n = 0;
    wd_assert(count <= sizeof closing / sizeof closing[0]);
    // Forgetting succeeds just for ids this session has prepared: of ids 4, 9 and 12 with 9
    // unknown, closing holds 4 and 12 and n is 2.
    for (size_t i = 0; i < count; ++i)
        if (wd_redis_prepare_sent_forget(&frontend->prepared, ids[i]))
            closing[n++] = ids[i];
    if (n == 0)
        return true;
    wd_buffer message{};
    if (!wd_buffer_init(&message, 128) || !wd_redis_write_close_messages(&message, closing, n)) {
        wd_buffer_deinit(&message);
        return false;
    }
    return internal__put_own(frontend, &message);
}

// The whole queue counts as one: two requests in flight and five queued give 3. Zero still means
// idle, which is what internal__pick looks for first.
size_t wd_redis_frontend_pending(wd_redis_frontend *frontend) {
    return frontend->in_flight.span.size + (wd_mpsc_queue_has_items(&frontend->queue) ? 1 : 0);
}

// Several statements in one string are still one request, because the server answers a simple
// query with a single ReadyForQuery.
bool wd_redis_frontend_put_simple(wd_redis_frontend *frontend, const char *sql) {
    wd_buffer message{};
    size_t length = strlen(sql) + 1;
    uint8_t head[5] = {'Q'};
    // The length counts itself and the closing zero byte but not the type byte: "RESET ROLE" has
    // length 11, the field holds 15 and the message takes 16 bytes.
    wd_postgres_put_u32(head + 1, static_cast<uint32_t>(4 + length));
    if (!wd_buffer_init(&message, sizeof head + length) ||
        !wd_buffer_append(&message, wd_memref{head, sizeof head}) ||
        !wd_buffer_append(&message, wd_memref{sql, length})) {
        wd_buffer_deinit(&message);
        return false;
    }
    return internal__put_own(frontend, &message);
}
