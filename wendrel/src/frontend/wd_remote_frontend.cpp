// The remote frontend's construction, destruction and methods.
#include "frontend/wd_remote_frontend.hpp"

#include <atomic>

#include "backend/wd_base_backend.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "collections/wd_list.hpp"
#include "coroutines/wd_thread.hpp"
#include "logger/wd_log.hpp"
#include "memory/wd_allocator.hpp"
#include "metrics/wd_clients_metric.hpp"
#include "protocol/wd_postgres.hpp"
#include "utils/wd_string.hpp"
#include "varcache/wd_varcache.hpp"

namespace {

const wd_typeid k_parents[] = {&wd_i_object__vtable, nullptr};

// Sessions from other nodes alive in this pooler: a peer that opens
// channels without end is refused past the limit, not served until memory
// runs out.
std::atomic<uint64_t> g_live{0};

// Initialised by position, so the order must follow the fields of wd_remote_channel_lines; two
// swapped texts would still compile and log the wrong failure.
const wd_remote_channel_lines k_lines = {
    "remote frontend",
    "remote frontend: cannot create output buffer",
    "remote frontend: cannot create postgres packet, out of memory",
    "remote frontend: cannot create interconnector message, out of memory",
    "remote frontend: unable to flush remote backend output buffer",
    "remote frontend: unable to append to output buffer",
    "remote frontend: create_postgres_traffic call has failed",
    "remote frontend: interconnector_send call has failed",
};

// Translates the object status into the 0 or -1 that the channel's callback returns. The cast
// holds because k_end_ops is only installed on the end embedded in a wd_remote_frontend.
int internal__end_notify(wd_channel_owner *owner, uint32_t kind, void *data) {
    wd_object_event event{kind, data};
    int status = static_cast<wd_remote_frontend_end *>(owner)->frontend->notify(&event);
    return status == WD_OBJECT_OK ? 0 : -1;
}

void internal__end_stop(wd_channel_owner *owner) {
    (void)static_cast<wd_remote_frontend_end *>(owner)->frontend->stop();
}

// Gives back the frontend reference that wd_remote_frontend_open took for the channel. The end is
// a member of the frontend, so this unref may free the end too and nothing may touch it
// afterwards.
void internal__end_release(wd_refcount *refs) {
    auto *end =
        static_cast<wd_remote_frontend_end *>(wd_container_of(refs, wd_channel_owner, refs));
    wd_base_frontend_unref(end->frontend);
}

const wd_channel_owner_ops k_end_ops = {internal__end_notify, internal__end_stop};

// Returns NULL on success, else the text to log. A failure leaves the object partly built and
// cleans up nothing here: the caller deletes it, so the destructor has to cope with a varcache or
// coroutine that was never made.
const char *internal__construct(wd_remote_frontend *frontend,
                                const wd_remote_frontend_params *params) {
    wd_frontend_settings settings = {params->session_mode, params->algorithm_index};
    wd_base_frontend__ctor(frontend, &settings);
    wd_relay_session_init(&frontend->relay, frontend, &wd_remote_frontend_relay_kind);
    if (!wd_remote_channel_io_init(&frontend->io, &k_lines))
        return "wd_remote_frontend_new(): out of memory";
    frontend->io.channel_id = params->channel_id;
    if (!(frontend->varcache = wd_varcache_new()))
        return "wd_remote_frontend_new(): wd_varcache_new call has failed";
    // Own copies, because the destructor frees them and the connection info below points at them.
    frontend->user = wd_strdup(params->user);
    frontend->database = wd_strdup(params->database);
    if (!frontend->user || !frontend->database)
        return "wd_remote_frontend_new():wd_strdup call has failed";
    // There is no client socket here: the client's address stays unknown.
    frontend->info = {frontend->user, frontend->database, nullptr};
    frontend->end.ops = &k_end_ops;
    frontend->end.frontend = frontend;
    wd_coroutine_params coroutine;
    wd_coroutine_params_init(&coroutine);
    coroutine.name = "remote-frontend-main";
    coroutine.main = wd_remote_frontend_main;
    coroutine.argument = frontend;
    coroutine.detached = true;
    // Only created here. It runs once start() is called, and until then the destructor is
    // responsible for deleting it.
    if (!(frontend->main_coroutine = wd_coroutine_new(&coroutine)))
        return "wd_coroutine_new(): out of memory, reject connection";
    return nullptr;
}

}  // namespace

const wd_class_record wd_remote_frontend__vtable = {k_parents, "wd_remote_frontend_t",
                                                    "remote frontend"};

wd_remote_frontend *wd_remote_frontend_new(const wd_remote_frontend_params *params) {
    if (!params->user || !params->database)
        return nullptr;
    auto *frontend = wd_object_new<wd_remote_frontend>();
    if (!frontend)
        return nullptr;
    // Counted before construction because the destructor subtracts one for a half-built session as
    // well; counting only successes would let each failure lower the total.
    g_live.fetch_add(1);
    if (const char *failure = internal__construct(frontend, params)) {
        wd_log_error("%s", failure);
        wd_delete(frontend);
        return nullptr;
    }
    wd_log_info("remote frontend: started new on channel %llu",
                (unsigned long long)params->channel_id);
    return frontend;
}

uint64_t wd_remote_frontend_live_count() { return g_live.load(); }

// Opens a session for a channel and returns its end, which carries the channel's reference, or
// NULL when refused or failed. With a limit of 100 a session is opened while 99 are alive and
// refused at 100; a limit of 0 refuses every one.
wd_channel_owner *wd_remote_frontend_open(const char *user, const char *database,
                                          uint64_t channel_id, wd_thread *thread, uint64_t limit) {
    uint64_t live = g_live.load();
    if (live >= limit) {
        wd_log_warning(
            "remote frontend: channel %llu refused, %llu sessions from other nodes already (limit "
            "%llu)",
            (unsigned long long)channel_id, (unsigned long long)live, (unsigned long long)limit);
        return nullptr;
    }
    // Served from this node's own pool, whatever the other node asked for.
    wd_remote_frontend_params params = {user, database, channel_id, WD_SESSION_MODE_LOCAL,
                                        0xffffffffu};
    // A missing thread, a missing user or database name and a lack of memory all lead to the same
    // NULL.
    wd_remote_frontend *frontend = thread ? wd_remote_frontend_new(&params) : nullptr;
    if (!frontend)
        return nullptr;
    // The main coroutine holds the first reference; this one is the
    // channel's.  Taken before the start: the coroutine may run on its thread
    // at once, end (a fast shutdown cancels it) and drop the first reference
    // before start() returns here.
    wd_base_frontend_ref(frontend);
    // The end has a reference count of its own, separate from the frontend's. However many holders
    // the end has, together they account for a single frontend reference, dropped when the end's
    // count runs out.
    wd_refcount_init(&frontend->end.refs, internal__end_release);
    if (frontend->start(thread) != WD_OBJECT_OK) {
        wd_base_frontend_unref(frontend);  // the channel's
        wd_base_frontend_unref(frontend);  // the coroutine's, which never ran
        return nullptr;
    }
    return &frontend->end;
}

wd_remote_frontend::~wd_remote_frontend() {
    wd_log_info("remote frontend: closed (channel: %llu)", (unsigned long long)io.channel_id);
    wd_base_frontend_drop_backend(this);
    // The state tells whether the coroutine was ever started. One that was started is detached and
    // must not be deleted here.
    if (main_coroutine && state == WD_FRONTEND_CREATED)
        wd_coroutine_delete(main_coroutine);  // never ran
    wd_remote_channel_io_deinit(&io);
    wd_free(user);
    wd_free(database);
    if (varcache)
        wd_varcache_delete(varcache);
    wd_base_frontend__dtor(this);
    g_live.fetch_sub(1);
}

int wd_remote_frontend::start(wd_thread *thread) {
    return wd_base_frontend_start_main(this, thread);
}

// The end of input wakes the read loop, which ends both coroutines; the
// coroutines hold their own reference until they are done.
int wd_remote_frontend::stop() {
    // Done before the check below, so the window is ended even when no main coroutine is running.
    wd_remote_channel_io_end_window(&io);
    if (!main_running)
        return WD_OBJECT_OK;
    // A null packet is the end-of-input mark, the same one the END event queues. It is pushed
    // before the cancel, and if the push fails the coroutine is not cancelled and the caller gets
    // the error.
    if (wd_remote_channel_io_push(&io, nullptr) != WD_OBJECT_OK)
        return WD_OBJECT_NESTED_CALL_FAILED;
    wd_coroutine_cancel(main_coroutine);
    return WD_OBJECT_OK;
}

// Loaded atomically so that a caller on another thread than the session's can ask for the state.
int wd_remote_frontend::execution_state(uint32_t *out) {
    *out = __atomic_load_n(&state, __ATOMIC_ACQUIRE);
    return WD_OBJECT_OK;
}

int wd_remote_frontend::write(wd_postgres_packet *packet) {
    return wd_remote_channel_io_write(&io, packet);
}

// The channel's events arrive here through internal__end_notify. Packets, varcache changes, client
// changes and the end of input go into one queue, so the session handles them in the order they
// were sent; a parameter status and a consumed count take effect during the call itself.
int wd_remote_frontend::notify(const wd_object_event *event) {
    switch (event->kind) {
    case WD_REMOTE_FRONTEND_EVENT_END: return wd_remote_channel_io_push(&io, nullptr);
    case WD_FRONTEND_EVENT_PARAMETER_STATUS: {
        // Changes the varcache the session has now, without passing through the queue.
        auto *parameter = static_cast<const wd_postgres_parameter_packet *>(event->data);
        return wd_varcache_update(varcache, parameter->name, parameter->value)
                   ? WD_OBJECT_OK
                   : WD_OBJECT_NESTED_CALL_FAILED;
    }
    case WD_REMOTE_FRONTEND_EVENT_PACKET:
        return wd_remote_channel_io_push(&io, static_cast<wd_postgres_packet *>(event->data));
    case WD_REMOTE_FRONTEND_EVENT_VARCACHE:
        // Queued behind the traffic that came before it: the session's own
        // coroutine adopts it, so no coroutine ever reads a freed one.
        return wd_remote_channel_io_push_entry(&io, WD_REMOTE_ENTRY_VARCACHE, event->data);
    case WD_REMOTE_FRONTEND_EVENT_VARCACHE_NEW_CLIENT:
        return wd_remote_channel_io_push_entry(&io, WD_REMOTE_ENTRY_VARCACHE_NEW_CLIENT,
                                               event->data);
    // Carries no data: its place in the queue is the message, dividing the traffic before it from
    // the traffic after it.
    case WD_REMOTE_FRONTEND_EVENT_NEW_CLIENT:
        return wd_remote_channel_io_push_entry(&io, WD_REMOTE_ENTRY_NEW_CLIENT, nullptr);
    case WD_REMOTE_FRONTEND_EVENT_CONSUMED:
        // The count is copied out during the call, so the sender's variable need not outlive it.
        wd_remote_channel_io_peer_consumed(&io, *static_cast<const uint64_t *>(event->data));
        return WD_OBJECT_OK;
    default:
        // An unknown kind is reported as success, so internal__end_notify returns 0 for it and not
        // an error.
        wd_log_debug("remote frontend: ignored event: %d", static_cast<int>(event->kind));
        return WD_OBJECT_OK;
    }
}

// Copies the struct but not the strings: they are this object's user and database, valid only
// while the caller keeps the frontend alive. The third field is NULL, as no client address is
// known.
int wd_remote_frontend::get_connection_info(wd_frontend_connection_info *out) {
    *out = info;
    return WD_OBJECT_OK;
}

int wd_remote_frontend::buffered_write(const void *bytes, size_t size) {
    return wd_remote_channel_io_buffered_write(&io, bytes, size);
}

int wd_remote_frontend::flush() { return wd_remote_channel_io_flush(&io); }

int wd_remote_frontend::setup_backend_parser(wd_pg_traffic_parser *parser,
                                             wd_base_backend *attached) {
    return wd_base_frontend_attach_parser(this, parser, attached, true);
}
