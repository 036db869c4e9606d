/*
 * Runs a one-shot libev timer that shuts a socket down when it fires. A start drops any earlier
 * run, takes the smaller of the caller's bound and the process-wide one, and arms the timer on the
 * current scheduler's loop. A stop uses that remembered loop, so it must run on the same thread.
 */
#include "interconnect/wd_conn_deadline.hpp"

#include <atomic>
#include <sys/socket.h>

#include "coroutines/wd_io.hpp"
#include "coroutines/wd_scheduler.hpp"

namespace {

std::atomic<double> g_seconds{30.0};

void internal__expired(struct ev_loop *, ev_timer *timer, int) {
    auto *deadline = static_cast<wd_conn_deadline *>(timer->data);
    deadline->armed = false;
    deadline->expired = true;
    // Shut down but not closed: the descriptor's number cannot be reused while the `wd_io` still
    // refers to it.
    shutdown(deadline->descriptor, SHUT_RDWR);
}

}  // namespace

double wd_conn_deadline_seconds() { return g_seconds.load(); }

void wd_conn_deadline_set_seconds(double seconds) { g_seconds.store(seconds); }

void wd_conn_deadline_start(wd_conn_deadline *deadline, wd_io *socket) {
    wd_conn_deadline_start_within(deadline, socket, g_seconds.load());
}

void wd_conn_deadline_start_within(wd_conn_deadline *deadline, wd_io *socket, double seconds) {
    double bound = g_seconds.load();
    // An active libev timer must not be initialised again; since this reads `armed`, the struct
    // must be initialised before its first start.
    wd_conn_deadline_stop(deadline);
    deadline->scheduler = wd_scheduler_current();
    deadline->descriptor = socket->descriptor;
    deadline->expired = false;
    ev_timer_init(&deadline->timer, internal__expired, seconds < bound ? seconds : bound, 0.);
    deadline->timer.data = deadline;
    ev_timer_start(deadline->scheduler->loop, &deadline->timer);
    deadline->armed = true;
}

void wd_conn_deadline_stop(wd_conn_deadline *deadline) {
    if (!deadline->armed)
        return;
    ev_timer_stop(deadline->scheduler->loop, &deadline->timer);
    deadline->armed = false;
}
