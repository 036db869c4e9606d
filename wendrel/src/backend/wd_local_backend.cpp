// The local backend's life: creation, relay operations, cancel, end.
#include "backend/wd_local_backend.hpp"

#include <mutex>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>

#include "frontend/wd_base_frontend.hpp"
#include "pool/wd_backend_pool.hpp"
#include "backend/wd_local_backend_startup.hpp"
#include "stream/wd_coroutine_stream.hpp"
#include "coroutines/wd_io.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"

static const wd_typeid k_local_backend_parents[] = {&wd_base_backend__vtable, &wd_i_object__vtable,
                                                    NULL};
const wd_class_record wd_local_backend__vtable = {k_local_backend_parents, "wd_local_backend_t",
                                                  "local backend"};

namespace {

std::mutex g_target_lock;
wd_local_backend_target g_target;
bool g_target_set = false;

// The attached frontend's output goes out before the read would wait.
bool internal__backend_idle(void *argument) {
    auto *backend = static_cast<wd_local_backend *>(argument);
    return backend->frontend == nullptr || backend->frontend->flush() == WD_OBJECT_OK;
}

}  // namespace

void wd_local_backend_set_target(const wd_local_backend_target *target) {
    std::lock_guard<std::mutex> hold(g_target_lock);
    g_target = *target;
    g_target_set = true;
}

void wd_local_backend_clear_target() {
    std::lock_guard<std::mutex> hold(g_target_lock);
    explicit_bzero(&g_target, sizeof g_target);
    g_target_set = false;
}

static bool internal__copy_target(wd_local_backend_target *out) {
    std::lock_guard<std::mutex> hold(g_target_lock);
    *out = g_target;
    return g_target_set;
}

wd_local_backend::~wd_local_backend() {
    // Its thread's loop lets go of the watch before the socket closes.
    wd_idle_watch_release(&idle_watch);
    if (pool_bucket)
        wd_log_info("local backend: closed (db = '%s', user = '%s')", pool_bucket->request.database,
                    pool_bucket->request.user);
    // Still in the pool: the pool takes it out of its lists and counts.
    if (wd_base_backend_is_linked(this)) {
        if (pool)
            wd_base_backend_pool_unlink(pool, this);
        else
            for (wd_list *link : {&pool_link, &bucket_link, &busy_link})
                if (!wd_list_empty(link))
                    wd_list_pop(link);
    }
    if (stream)
        wd_coroutine_stream_delete(stream);
    if (socket)
        wd_io_free(socket);
    wd_buffer_deinit(&output);
    wd_base_backend__dtor(this);
}

wd_local_backend *wd_local_backend_new(wd_backend_pool_bucket *bucket, int *status,
                                       wd_buffer *refusal) {
    wd_assert(bucket != NULL);
    wd_local_backend *backend = wd_object_new<wd_local_backend>();
    if (backend == nullptr) {
        *status = WD_OBJECT_NO_MEMORY;
        return nullptr;
    }
    wd_idle_watch_init(&backend->idle_watch);
    *status = wd_base_backend__ctor(backend, bucket);
    if (*status != WD_OBJECT_OK) {
        wd_log_error("local backend: cannot create instance");
        backend->~wd_local_backend();
        wd_free(backend);
        return nullptr;
    }
    wd_local_backend_target target;
    bool have_target = internal__copy_target(&target);
    if (!wd_buffer_init(&backend->output, WD_LOCAL_BACKEND_OUTPUT_SIZE)) {
        *status = WD_OBJECT_NO_MEMORY;
    } else if (!have_target || (backend->socket = wd_coroutine_connect(
                                    target.family, target.address, target.port)) == nullptr) {
        wd_log_error("local backend: cannot open new postgres connection");
        *status = WD_OBJECT_FAILED;
    } else if ((backend->stream = wd_coroutine_stream_new(backend->socket)) == nullptr) {
        wd_log_error("local backend: unable to create a new coroutine stream");
        *status = WD_OBJECT_FAILED;
    } else {
        *status = wd_local_backend_startup(backend, &target, refusal);
        if (*status != WD_OBJECT_OK)
            wd_log_error("local backend: startup and auth failed");
    }
    explicit_bzero(&target, sizeof target);
    if (*status != WD_OBJECT_OK) {
        wd_log_error("local backend: cannot create instance");
        backend->pool_bucket = nullptr;  // never opened: no "closed" line
        wd_delete(backend);
        return nullptr;
    }
    return backend;
}

int wd_local_backend::read(wd_postgres_packet **out) {
    // Room for a large reply in few reads; only the bytes read are touched.
    wd_buffer *room = wd_buffer_create(WD_LOCAL_BACKEND_INPUT_SIZE);
    if (room == nullptr)
        return WD_OBJECT_NO_MEMORY;
    wd_postgres_packet *packet = wd_postgres_packet_create_with_data(room);
    if (packet == nullptr) {
        wd_buffer_destroy(room);
        return WD_OBJECT_NO_MEMORY;
    }
    wd_buffer *data = packet->data;
    wd_io_read_hook idle{internal__backend_idle, this};
    size_t count = 0;
    int status =
        stream->read(data->ptr + data->size, data->capacity - data->size, 1, &idle, &count);
    if (status != WD_OBJECT_OK) {
        wd_postgres_packet_destroy(packet);
        return status;
    }
    data->size += count;
    *out = packet;
    return WD_OBJECT_OK;
}

int wd_local_backend::notify(const wd_object_event *event) {
    if (event->kind != WD_BACKEND_EVENT_CANCEL)
        return WD_OBJECT_NOT_SUPPORTED;
    if (pid <= 0) {
        wd_log_error("local backend: received cancel request, but has an invalid PID");
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    // The server process runs on this host: a signal does what a
    // CancelRequest would.
    return kill(pid, SIGINT) == 0 ? WD_OBJECT_OK : WD_OBJECT_NESTED_CALL_FAILED;
}

namespace {

// What the server session keeps from its last client and a new client must
// not see: the sequences' currval and lastval.
constexpr const char *k_new_client_reset = "DISCARD SEQUENCES;";

// What a new client's hand-over runs before the SET statements: the
// sequences' reset and the client's start-up values as the session's
// defaults (a client of another node gave none here: the session's own).
// Named whole at each hand-over: the session's defaults never stay those of
// an earlier client, whatever it ran.
bool internal__hand_over(wd_buffer *out, const wd_base_frontend *client) {
    return wd_buffer_append(out, wd_memref{k_new_client_reset, strlen(k_new_client_reset)}) &&
           wd_varcache_append_client_defaults(out, client->client_defaults) &&
           wd_buffer_append(out, wd_memref{"", 1});
}

}  // namespace

int wd_local_backend::sync(const wd_varcache *frontend_varcache) {
    // Every sync of a client request has its frontend attached.
    bool new_client = wd_base_backend_note_client(this);
    wd_varcache_diff_for_backend diff;
    wd_varcache_diff_for_backend_init(&diff);
    wd_buffer prefix{};
    int status = WD_OBJECT_NESTED_CALL_FAILED;
    if (!wd_varcache_get_diff_for_backend(frontend_varcache, varcache, &diff)) {
        wd_log_error("local backend: failed to get diff for backend");
    } else if (diff.count == 0 && !new_client) {
        sync_state = WD_BACKEND_SYNC_RELAY;
        status = WD_OBJECT_OK;
    } else if (new_client && !internal__hand_over(&prefix, frontend)) {
        wd_log_error("local backend: failed to form the client's defaults");
    } else {
        wd_postgres_packet packet;
        if (!wd_postgres_packet_init(&packet)) {
            wd_log_error("local backend: failed to initialize packet structure");
        } else {
            if (!wd_varcache_form_packet(&diff, new_client ? prefix.ptr : "", &packet)) {
                wd_log_error("local backend: failed to form packet from diff");
            } else {
                sync_state = WD_BACKEND_SYNC_SENT;
                // Buffered: it goes out in one send with the client's message
                // that follows it (every caller writes one and flushes).
                if (buffered_write(packet.data->ptr, packet.data->size) != WD_OBJECT_OK)
                    wd_log_error("local backend: failed to send packet for varcache sync");
                else
                    status = WD_OBJECT_OK;
            }
            wd_postgres_packet_deinit(&packet);
        }
    }
    wd_buffer_deinit(&prefix);
    wd_varcache_diff_for_backend_deinit(&diff);
    return status;
}

int wd_local_backend::buffered_write(const void *bytes, size_t size) {
    const char *from = static_cast<const char *>(bytes);
    while (size > 0) {
        size_t room = output.capacity - output.size;
        size_t piece = size < room ? size : room;
        if (piece == 0)
            piece = size;  // a buffer trimmed below its capacity: let it grow
        if (!wd_buffer_append(&output, wd_memref{from, piece})) {
            wd_log_error("local backend: unable to append to output buffer");
            return WD_OBJECT_NESTED_CALL_FAILED;
        }
        from += piece;
        size -= piece;
        if (output.size == WD_LOCAL_BACKEND_OUTPUT_SIZE && flush() != WD_OBJECT_OK)
            return WD_OBJECT_NESTED_CALL_FAILED;
    }
    return WD_OBJECT_OK;
}

int wd_local_backend::flush() {
    if (output.size > 0 && stream->write(output.ptr, output.size) != WD_OBJECT_OK) {
        wd_log_error("local backend: unable to flush output buffer");
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    output.size = 0;
    return WD_OBJECT_OK;
}

// Asked of a backend just taken from its pool, once per request.  An idle
// server session says nothing until asked: bytes already waiting are its
// last words (the FATAL of a terminated session, of idle_session_timeout or
// of a shutdown), sent before its connection closes.  Taken back on the
// thread that let it go idle, its watch answers when that thread's loop has
// gathered events since (the bytes or hang-up that came before the client's
// request are gathered with it, or sooner).  Else one poll answers both
// questions, bytes waiting and a peer that hung up or failed, on TCP and on
// UNIX sockets alike.
int wd_local_backend::get_connection_state() {
    if (socket == nullptr || socket->descriptor < 0)
        return WD_OBJECT_CLOSED;
    if (wd_idle_watch_end_quiet(&idle_watch))
        return WD_OBJECT_OK;
    struct pollfd waiting = {socket->descriptor, POLLIN | POLLRDHUP, 0};
    return poll(&waiting, 1, 0) != 0 ? WD_OBJECT_CLOSED : WD_OBJECT_OK;
}

void wd_local_backend::watch_while_idle() {
    if (socket != nullptr)
        wd_idle_watch_begin(&idle_watch, socket->descriptor);
}
