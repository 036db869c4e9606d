// The remote backend's life: the channel opened at creation, the relay
// operations on it, and the close from either side.
#include "backend/wd_remote_backend.hpp"

#include "collections/wd_list.hpp"
#include "interconnect/wd_wendrel_message.hpp"
#include "logger/wd_log.hpp"
#include "memory/wd_allocator.hpp"
#include "pool/wd_backend_pool.hpp"
#include "pool/wd_backend_pool_bucket.hpp"
#include "pool/wd_backend_pool_request.hpp"
#include "protocol/wd_postgres.hpp"
#include "router/wd_router.hpp"
#include "varcache/wd_varcache.hpp"

static const wd_typeid k_remote_backend_parents[] = {&wd_base_backend__vtable, &wd_i_object__vtable,
                                                     NULL};
const wd_class_record wd_remote_backend__vtable = {k_remote_backend_parents, "wd_remote_backend_t",
                                                   "remote backend"};

namespace {

const wd_remote_channel_lines k_lines = {
    "remote backend",
    "remote backend: cannot create output buffer",
    "remote backend: cannot create postgres packet, out of memory",
    "remote backend: cannot create interconnector message, out of memory",
    "remote backend: unable to flush output buffer",
    "remote backend: unable to append to output buffer",
    "remote backend: cannot create wendrel protocol message",
    "remote backend: failed to send message to wendrel interconnector",
};

int internal__end_notify(wd_channel_owner *owner, uint32_t kind, void *data) {
    wd_object_event event{kind, data};
    int status = static_cast<wd_remote_backend_end *>(owner)->backend->notify(&event);
    return status == WD_OBJECT_OK ? 0 : -1;
}

// The channel's reference on the end is its reference on the backend.
void internal__end_release(wd_refcount *refs) {
    auto *end = static_cast<wd_remote_backend_end *>(wd_container_of(refs, wd_channel_owner, refs));
    wd_base_backend_unref(end->backend);
}

const wd_channel_owner_ops k_end_ops = {internal__end_notify, nullptr};

// The attached frontend's output goes out before the read would wait.
bool internal__backend_idle(wd_remote_backend *backend) {
    if (backend->frontend == nullptr || backend->frontend->flush() == WD_OBJECT_OK)
        return true;
    wd_log_error("remote backend: cannot flush frontend output buffer");
    return false;
}

// Closes once, from whichever side comes first: a close of our own tells
// the peer; a channel the interconnect destroyed needs no telling.
int internal__close(wd_remote_backend *backend, bool tell_peer) {
    if (backend->closed.exchange(1) != 0)
        return WD_OBJECT_OK;
    wd_remote_channel_io_end_window(&backend->io);
    if (tell_peer)
        wd_wendrel_interconnector_channel_close(backend->io.channel_id);
    return wd_remote_channel_io_push(&backend->io, nullptr);
}

// The session parameters of the bucket's user and database on this node,
// which the peer's session starts from.
bool internal__send_initial_parameters(wd_remote_backend *backend,
                                       const wd_backend_pool_request *bucket_request) {
    wd_backend_pool_request request;
    if (!wd_backend_pool_request_init(
            &request, WD_BACKEND_POOL_REQUEST_UNROUTED, WD_BACKEND_POOL_NODE_UNROUTED,
            bucket_request->user, WD_OWNERSHIP_NONE, bucket_request->database, WD_OWNERSHIP_NONE,
            &backend->varcache->uniq, WD_OWNERSHIP_NONE))
        return false;
    wd_backend_pool_request_set_defaults_epoch(&request, bucket_request->defaults_epoch);
    wd_backend_pool_request_set_defaults_version(&request, bucket_request->defaults_version);
    wd_varcache *initial = wd_router_get_initial_varcache(&request, nullptr);
    bool ok = initial != nullptr && backend->sync(initial) == WD_OBJECT_OK;
    wd_backend_pool_request_deinit(&request);
    return ok;
}

}  // namespace

wd_remote_backend *wd_remote_backend_new(wd_backend_pool_bucket *bucket) {
    wd_remote_backend *backend = wd_object_new<wd_remote_backend>();
    if (!backend)
        return nullptr;
    if (wd_base_backend__ctor(backend, bucket) != WD_OBJECT_OK) {
        wd_log_error("remote backend: cannot create instance");
        backend->closed.store(1);
        backend->pool_bucket = nullptr;
        backend->~wd_remote_backend();
        wd_free(backend);
        return nullptr;
    }
    bool made = wd_remote_channel_io_init(&backend->io, &k_lines);
    if (made) {
        backend->end.ops = &k_end_ops;
        backend->end.backend = backend;
        wd_refcount_init(&backend->end.refs, internal__end_release);
        // The reference the channel will hold, through the end.
        wd_base_backend_ref(backend);
        const wd_backend_pool_request *request = &bucket->request;
        wd_channel_open_client_params params = {request->node_id, request->user, request->database,
                                                &backend->end};
        uint64_t id = 0;
        made = wd_wendrel_interconnector_channel_open_client(&params, &id);
        // The channel took its own reference on the end when it opened.
        wd_refcount_unref(&backend->end.refs);
        if (made) {
            backend->io.channel_id = id;
            wd_log_debug("remote backend: new interconnector channel (id = %llu)",
                         (unsigned long long)id);
            if (!internal__send_initial_parameters(backend, request)) {
                wd_log_error("remote backend: startup failed");
                (void)internal__close(backend, true);
                made = false;
            }
        }
    }
    if (!made) {
        wd_log_error("remote backend: cannot create instance");
        backend->pool_bucket = nullptr;  // never served: no "closed" line
        backend->closed.store(1);
        wd_base_backend_unref(backend);
        return nullptr;
    }
    return backend;
}

wd_remote_backend::~wd_remote_backend() {
    if (pool_bucket)
        wd_log_info("remote backend: closed (channel: %llu)", (unsigned long long)io.channel_id);
    if (closed.load() == 0)
        (void)internal__close(this, true);
    if (wd_base_backend_is_linked(this) && pool)
        wd_base_backend_pool_unlink(pool, this);
    wd_remote_channel_io_deinit(&io);
    if (varcache)
        wd_base_backend__dtor(this);
}

int wd_remote_backend::read(wd_postgres_packet **out) {
    *out = nullptr;
    // What arrived before the channel closed (the server's last words, an
    // ErrorResponse) is still read; the frontend's output goes out before
    // the read could wait or meet the end.
    bool input = wd_remote_channel_io_has_input(&io);
    if (closed.load() != 0 && !input)
        return WD_OBJECT_CLOSED;
    if ((!input || closed.load() != 0) && !internal__backend_idle(this))
        return WD_OBJECT_NESTED_CALL_FAILED;
    int status = wd_remote_channel_io_pop(&io, out);
    if (status == WD_OBJECT_NESTED_CALL_FAILED)
        wd_log_error("remote backend: pop new interconnector message failed");
    return status;
}

int wd_remote_backend::notify(const wd_object_event *event) {
    switch (event->kind) {
    case WD_BACKEND_EVENT_CLOSE: return internal__close(this, true);
    case WD_REMOTE_BACKEND_EVENT_GONE: return internal__close(this, false);
    case WD_REMOTE_BACKEND_EVENT_PACKET:
        return wd_remote_channel_io_push(&io, static_cast<wd_postgres_packet *>(event->data));
    case WD_CHANNEL_EVENT_CONSUMED:
        wd_remote_channel_io_peer_consumed(&io, *static_cast<const uint64_t *>(event->data));
        return WD_OBJECT_OK;
    default: return WD_OBJECT_NOT_SUPPORTED;  // cancel requests included
    }
}

int wd_remote_backend::sync(const wd_varcache *frontend_varcache) {
    // A client other than the last one served: the serving node must drop
    // what that client left in its session, so it is told even when the
    // parameters are the same.
    bool new_client = wd_base_backend_note_client(this);
    if (wd_varcache_is_equal(frontend_varcache, varcache)) {
        if (new_client) {
            // The serving session keeps its parameters: only the reset goes.
            wd_wendrel_message *message = wd_wendrel_message_create_new_client();
            if (!message || !wd_wendrel_interconnector_send(io.channel_id, message)) {
                wd_log_error("remote backend: cannot send message to wendrel interconnect");
                return WD_OBJECT_NESTED_CALL_FAILED;
            }
        }
        sync_state = WD_BACKEND_SYNC_RELAY;
        return WD_OBJECT_OK;
    }
    if (!wd_varcache_deep_copy(varcache, frontend_varcache)) {
        wd_log_error("remote backend: failed to copy varcache into backend state");
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    wd_postgres_packet *packet = wd_postgres_packet_create();
    if (!packet) {
        wd_log_error("remote backend: failed to create packet structure");
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    if (!wd_varcache_serialize(varcache, packet->data)) {
        wd_log_error("remote backend: failed to serialize varcache");
        wd_postgres_packet_destroy(packet);
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    wd_wendrel_message *message = new_client
                                      ? wd_wendrel_message_create_varcache_sync_new_client(packet)
                                      : wd_wendrel_message_create_varcache_sync(packet);
    if (!message) {
        wd_log_error("remote backend: cannot create interconnect message");
        wd_postgres_packet_destroy(packet);
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    if (!wd_wendrel_interconnector_send(io.channel_id, message)) {
        wd_log_error("remote backend: cannot send message to wendrel interconnect");
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    sync_state = WD_BACKEND_SYNC_RELAY;
    return WD_OBJECT_OK;
}

int wd_remote_backend::buffered_write(const void *bytes, size_t size) {
    return wd_remote_channel_io_buffered_write(&io, bytes, size);
}

int wd_remote_backend::flush() { return wd_remote_channel_io_flush(&io); }

int wd_remote_backend::get_connection_state() {
    return closed.load() != 0 ? WD_OBJECT_CLOSED : WD_OBJECT_OK;
}
