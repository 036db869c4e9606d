#include "interconnect/wd_link_liveness.hpp"

#include "coroutines/wd_scheduler.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_time.hpp"

namespace {

// A ping after a sixth of the timeout without a word, the connection
// dropped after two thirds: a live peer answers several pings before that.
constexpr double k_ping_fraction = 1.0 / 6;
constexpr double k_silence_fraction = 2.0 / 3;
constexpr double k_shortest_period = 0.1;
// Bytes of an unfinished message that count as a word: a peer that brings
// less than this within the silence bound (a byte now and then, for ever)
// makes no progress and holds its sessions' locks here for nothing.
constexpr uint64_t k_least_progress = 1024;

double internal__period(double timeout) {
    double period = timeout * k_ping_fraction;
    return period > k_shortest_period ? period : k_shortest_period;
}

void internal__tick(struct ev_loop *, ev_timer *timer, int) {
    auto *link = static_cast<wd_link *>(timer->data);
    // A tick later than a whole period means this thread itself stood
    // still (a loaded machine, a stalled process): the peer's bytes may
    // wait unread behind this very timer, which runs before the reads of
    // the same turn. That time is not the peer's silence; the next tick
    // judges, once the reads have run.
    double now = wd_time_now();
    double late = now - link->last_tick - timer->repeat;
    link->last_tick = now;
    if (late > timer->repeat) {
        link->last_heard += late;
        return;
    }
    // Bytes count, not only whole messages: a message bigger than a slow
    // network carries in the silence bound is still a peer that speaks.
    if (link->rctx.received - link->heard_bytes >= k_least_progress) {
        link->heard_bytes = link->rctx.received;
        link->last_heard = wd_time_now();
    }
    double timeout = wd_link_lost_timeout();
    double silent = wd_time_now() - link->last_heard;
    if (silent >= timeout * k_silence_fraction) {
        wd_log_warning("%s peer silent for %.1f s, dropping the connection", link->tag, silent);
        // The read waiting on the connection fails: a lost connection.
        if (link->stream)
            link->member->abort(link, link->stream);
        return;
    }
    // Pinged on whole messages: a peer busy writing one big message cannot
    // send its own pings, and hears this end only through these.
    if (wd_time_now() - link->last_message < internal__period(timeout))
        return;
    link->ping_due = true;
    if (link->write_coroutine)
        wd_coroutine_wakeup(link->write_coroutine);
}

bool internal__write_unnumbered(wd_i_stream *stream, uint32_t type) {
    wd_wendrel_message *message = wd_wendrel_message_create(type);
    if (!message)
        return true;  // owed again at the next tick
    bool ok = wd_wendrel_message_write(stream, message);
    wd_wendrel_message_destroy(message);
    return ok;
}

}  // namespace

void wd_link_liveness_start(wd_link *link) {
    wd_link_liveness_stop(link);
    link->last_heard = wd_time_now();
    link->last_message = link->last_heard;
    link->last_tick = link->last_heard;
    link->heard_bytes = link->rctx.received;
    link->ping_due = false;
    link->pong_due = false;
    double timeout = wd_link_lost_timeout();
    if (timeout <= 0)
        return;
    double period = internal__period(timeout);
    ev_timer_init(&link->liveness_timer, internal__tick, period, period);
    link->liveness_timer.data = link;
    link->liveness_loop = wd_scheduler_current()->loop;
    ev_timer_start(link->liveness_loop, &link->liveness_timer);
}

void wd_link_liveness_stop(wd_link *link) {
    if (!link->liveness_loop)
        return;
    ev_timer_stop(link->liveness_loop, &link->liveness_timer);
    link->liveness_loop = nullptr;
}

bool wd_link_liveness_receive(wd_link *link, wd_wendrel_message *message) {
    link->last_heard = wd_time_now();
    link->last_message = link->last_heard;
    link->heard_bytes = link->rctx.received;
    uint32_t type = message->message_type;
    if (type != WD_WENDREL_MESSAGE_TYPE_LINK_PING && type != WD_WENDREL_MESSAGE_TYPE_LINK_PONG)
        return false;
    wd_wendrel_message_destroy(message);
    if (type == WD_WENDREL_MESSAGE_TYPE_LINK_PING) {
        link->pong_due = true;
        if (link->write_coroutine)
            wd_coroutine_wakeup(link->write_coroutine);
    }
    return true;
}

bool wd_link_liveness_due(const wd_link *link) { return link->ping_due || link->pong_due; }

bool wd_link_liveness_write(wd_link *link, wd_i_stream *stream) {
    if (link->pong_due) {
        link->pong_due = false;
        if (!internal__write_unnumbered(stream, WD_WENDREL_MESSAGE_TYPE_LINK_PONG))
            return false;
    }
    if (link->ping_due) {
        link->ping_due = false;
        if (!internal__write_unnumbered(stream, WD_WENDREL_MESSAGE_TYPE_LINK_PING))
            return false;
    }
    return true;
}
