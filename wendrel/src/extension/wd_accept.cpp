// Accept loops and the client ports' connection handlers.
#include <errno.h>

#include "cachedb/wd_redis_client.hpp"
#include "utils/wd_current.hpp"
#include "coroutines/wd_io.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "extension/wd_accept.hpp"
#include "extension/wd_global.hpp"
#include "frontend/wd_local_frontend.hpp"
#include "extension/wd_startup_steps.hpp"
#include "guc/wd_guc.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "router/wd_load_balancer.hpp"
#include "utils/wd_string.hpp"
#include "worker_pool/wd_worker_pool.hpp"

namespace {

// In seconds. The accept loop sleeps this long when it is short of descriptors or memory: the
// waiting connection stays in the listen queue, so another accept would fail at once and the loop
// would spin.
constexpr double k_out_of_descriptors_pause = 0.1;

// What one accept coroutine works with. The coroutine outlives the call that starts it, so this
// must not sit on the caller's stack; `running` belongs to the caller and has to last until the
// loop has cleared it.
struct internal__loop {
    wd_io *listener;
    wd_connection_handler handler;
    const char *name;
    std::atomic<bool> *running;
};

// Creates the client's session on this worker thread and starts it; the
// session owns the connection from here on, even when it cannot be made.
bool internal__handle(void *connection, uint32_t remote_mode) {
    // A standalone cluster has no remote node to choose, so both Postgres ports then give local
    // sessions and the port's own mode is ignored.
    uint32_t mode =
        wd_guc_s_equals(wd_gucs.cluster_mode, "standalone") ? WD_SESSION_MODE_LOCAL : remote_mode;
    auto *balancer = static_cast<wd_load_balancer *>(global->load_balancer);
    wd_frontend_settings settings = {mode, balancer ? wd_load_balancer_get_algorithm(balancer) : 0};
    wd_local_frontend *frontend = wd_local_frontend_new(static_cast<wd_io *>(connection), settings);
    if (!frontend)
        return false;
    // A session that does not start is given up by dropping the reference made above; the
    // connection is not freed here, because the session already owns it.
    if (frontend->start(wd_thread_current()) != WD_OBJECT_OK) {
        wd_base_frontend_unref(frontend);
        return false;
    }
    return true;
}

bool internal__p2l_handler(void *connection, void *) {
    return internal__handle(connection, WD_SESSION_MODE_P2L);
}

bool internal__p2f_handler(void *connection, void *) {
    return internal__handle(connection, WD_SESSION_MODE_P2F);
}

void internal__accept_main(void *argument) {
    internal__loop *loop = static_cast<internal__loop *>(argument);
    char text[1024];
    // A failure that repeats (descriptors exhausted) is logged once, until
    // an accept succeeds again or another error comes.
    int logged_error = 0;
    for (;;) {
        // Cleared first, and read back right after the accept, so that the error belongs to this
        // accept and not to an earlier call on the coroutine.
        wd_coroutine_set_errno(0);
        wd_io *connection = wd_coroutine_accept(loop->listener);
        int error = wd_coroutine_errno();
        if (connection) {
            logged_error = 0;
            if (!wd_worker_pool_add_connection(global->worker_pool, connection, nullptr,
                                               loop->handler)) {
                wd_log_error("[system]: %s: send connection to worker pool failed, error: %s",
                             loop->name, wd_strerror(wd_coroutine_errno(), text, sizeof text));
                // The pool did not take the connection, so the loop still owns it and has to free
                // it.
                wd_io_free(connection);
            }
            continue;
        }
        // Looked at only when accept gave no connection, so one that arrives together with the
        // cancel is still handed over.
        if (wd_coroutine_is_canceled()) {
            wd_log_warning("[system]: %s: connection accept coroutine interrupted", loop->name);
            break;
        }
        if (error != logged_error)
            wd_log_error("[system]: %s: cannot accept new connection, error: %s", loop->name,
                         wd_strerror(error, text, sizeof text));
        logged_error = error;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
            wd_coroutine_sleep(k_out_of_descriptors_pause);
    }
    // The loop's last act: wd_accept_stop() waits for this flag, and its caller may drop the
    // listener afterwards.
    loop->running->store(false);
}

}  // namespace

bool wd_accept_start(wd_io *listener, wd_accept_port port, wd_coroutine **coroutine,
                     std::atomic<bool> *running) {
    // One slot per port, indexed like the name and handler tables below by wd_accept_port, whose
    // order they must follow. A port may be started again only after its loop has ended, since
    // starting overwrites the slot.
    static internal__loop loops[3];
    static const char *const names[] = {"postgres (p2l)", "postgres (p2f)", "redis"};
    static const char *const coroutines[] = {"postgres-p2l-accept", "postgres-p2f-accept",
                                             "redis-accept"};
    static const wd_connection_handler handlers[] = {internal__p2l_handler, internal__p2f_handler,
                                                     wd_redis_accept_handler};
    internal__loop *loop = &loops[port];
    *loop = internal__loop{listener, handlers[port], names[port], running};
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.name = coroutines[port];
    params.main = internal__accept_main;
    params.argument = loop;
    // Set before the coroutine exists; set afterwards, it could overwrite the false of a loop that
    // had already ended.
    running->store(true);
    *coroutine = wd_coroutine_new(&params);
    if (!*coroutine) {
        running->store(false);
        return false;
    }
    return true;
}

// A null coroutine means not started or already stopped, so a second call does nothing.
void wd_accept_stop(wd_coroutine **coroutine, std::atomic<bool> *running) {
    if (!*coroutine)
        return;
    wd_coroutine_cancel(*coroutine);
    wd_wait_until_clear(running);
    *coroutine = nullptr;
}
