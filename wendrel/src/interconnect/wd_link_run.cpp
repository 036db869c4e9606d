// The link's two coroutines: the read coroutine owns the connection (it gets
// one from the member, synchronises, reads and closes), the write coroutine
// writes the resend list and the send queues while the link runs.
#include "interconnect/wd_link.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "guc/wd_guc.hpp"
#include "interconnect/wd_link_liveness.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_time.hpp"

namespace {

// Writes one message with a fresh acknowledgement: stamped here, on the
// link's thread, the ack is never older than the numbering it refers to
// (a value a producer copied before a reset would acknowledge messages the
// peer never sent).
bool internal__write(wd_link *link, wd_i_stream *stream, wd_wendrel_message *message) {
    message->ack = link->last_accepted_seqn;
    if (!wd_wendrel_message_write(stream, message))
        return false;
    if (message->seqn > link->highest_written_seqn)
        link->highest_written_seqn = message->seqn;
    if (!link->member->is_client)
        wd_log_debug("%s sending message (seqn = %016llx)", link->tag,
                     (unsigned long long)message->seqn);
    return true;
}

// Parks the write coroutine outside any stream operation.
void internal__writer_park(wd_link *link) {
    link->writer_idle = true;
    wd_coroutine_yield();
    link->writer_idle = false;
}

void internal__lost(wd_link *link) {
    uint32_t stopping = link->member->state_stopping;
    uint32_t state = link->state.load();
    if (state != stopping)
        link->state.compare_exchange_strong(state, link->member->state_lost);
}

void internal__write_main(void *argument) {
    auto *link = static_cast<wd_link *>(argument);
    const wd_link_member *member = link->member;
    while (!wd_coroutine_is_canceled()) {
        uint32_t state = link->state.load();
        if (state == member->state_stopping)
            break;
        wd_i_stream *stream = link->stream;
        if (state != member->state_running || stream == nullptr) {
            wd_scheduler_set_current_state(WD_COROUTINE_INACTIVE);
            internal__writer_park(link);
            continue;
        }
        bool ok = !link->overflowed.load() && wd_link_liveness_write(link, stream) &&
                  wd_link_write_resend(link, stream);
        if (ok) {
            wd_mutex_lock_ex(&link->send_mutex);
            // A ping or pong owed is set on this thread only, so checking
            // it here loses no wake-up either.
            if (wd_list_empty(link->current_queue) && !wd_link_liveness_due(link)) {
                // Marked waiting under the mutex: a producer that appends
                // after this wakes it, so no wake-up is lost.
                wd_scheduler_set_current_state(WD_COROUTINE_INACTIVE);
                wd_mutex_unlock_ex(&link->send_mutex);
                internal__writer_park(link);
                continue;
            }
            wd_list taken;
            wd_list_init(&taken);
            wd_list_move(&taken, link->current_queue);
            link->current_queue = link->current_queue == &link->send_queues[0]
                                      ? &link->send_queues[1]
                                      : &link->send_queues[0];
            wd_mutex_unlock_ex(&link->send_mutex);
            ok = wd_link_write_queue(link, stream, &taken);
        }
        if (!ok) {
            internal__lost(link);
            member->abort(link, stream);
            if (link->read_coroutine)
                wd_coroutine_wakeup(link->read_coroutine);
        }
    }
    wd_mutex_lock_ex(&link->send_mutex);
    link->write_waker = nullptr;
    wd_mutex_unlock_ex(&link->send_mutex);
    link->writer_idle = true;
    link->write_coroutine = nullptr;
    link->write_running = false;
}

bool internal__serve_connection(wd_link *link, wd_i_stream *stream) {
    const wd_link_member *member = link->member;
    wd_wendrel_message_rctx_reset(&link->rctx);
    link->stream = stream;
    uint32_t state = link->state.load();
    if (state == member->state_stopping ||
        !link->state.compare_exchange_strong(state, member->state_synchronising))
        return false;
    if (!wd_link_synchronise(link, stream))
        return false;
    state = member->state_synchronising;
    if (!link->state.compare_exchange_strong(state, member->state_running))
        return false;
    link->ran.store(true);
    link->lost_at = 0;
    link->lost_expired = false;
    if (member->synchronised)
        member->synchronised(link);
    wd_link_liveness_start(link);
    if (link->write_coroutine)
        wd_coroutine_wakeup(link->write_coroutine);
    while (!wd_coroutine_is_canceled() && link->state.load() == member->state_running) {
        wd_wendrel_message *message = wd_wendrel_message_read(stream, &link->rctx);
        if (!message) {
            if (!wd_coroutine_is_canceled() && link->state.load() == member->state_running)
                wd_log_error("%s failed to receive message", link->tag);
            return false;
        }
        if (wd_link_liveness_receive(link, message))
            continue;
        // Only this end's own numbering and acknowledgements may be judged
        // here; a peer's overflow is its own business.
        switch (wd_link_receive(link, message)) {
        case WD_LINK_RECEIVE_DISPATCH: member->dispatch(link, message); break;
        case WD_LINK_RECEIVE_DROPPED: break;
        case WD_LINK_RECEIVE_FAULT: return false;
        }
    }
    return false;
}

// Closes a connection once the write coroutine is parked outside any stream
// operation (the abort made a pending write fail).
void internal__close_connection(wd_link *link, wd_i_stream *stream) {
    wd_link_liveness_stop(link);
    link->member->abort(link, stream);
    if (link->write_coroutine)
        wd_coroutine_wakeup(link->write_coroutine);
    while (link->write_running && !link->writer_idle)
        wd_scheduler_yield_briefly();
    link->stream = nullptr;
    link->member->close(link, stream);
}

void internal__read_main(void *argument) {
    auto *link = static_cast<wd_link *>(argument);
    const wd_link_member *member = link->member;
    while (!wd_coroutine_is_canceled() && link->state.load() != member->state_stopping) {
        wd_link_expire_if_lost(link);
        wd_i_stream *stream = member->connect(link);
        if (!stream)
            continue;
        internal__serve_connection(link, stream);
        internal__lost(link);
        // Lost since the peer was last heard from: a stopped peer's sessions
        // end within the timeout, however long the silence took to notice.
        if (link->ran.load() && link->lost_at == 0)
            link->lost_at = link->last_heard > 0 ? link->last_heard : wd_time_now();
        internal__close_connection(link, stream);
    }
    wd_link_liveness_stop(link);
    link->read_coroutine = nullptr;
    link->read_running = false;
}

wd_coroutine *internal__spawn(wd_link *link, const char *name, void (*main)(void *)) {
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.name = name;
    params.main = main;
    params.argument = link;
    return wd_coroutine_new(&params);
}

}  // namespace

double wd_link_lost_timeout() {
    // Unit tests run links without the settings made: no timeout then.
    if (wd_guc_init_stage() < 1)
        return 0;
    double timeout = wd_guc_get_d(wd_gucs.p2p_peer_lost_timeout);
    return timeout > 0 ? timeout : 0;
}

double wd_link_lost_remaining(const wd_link *link) {
    double timeout = wd_link_lost_timeout();
    if (timeout <= 0 || link->lost_at == 0 || link->lost_expired)
        return -1;
    double left = link->lost_at + timeout - wd_time_now();
    return left > 0 ? left : 0;
}

double wd_link_step_bound(wd_link *link, double bound) {
    double left = wd_link_lost_remaining(link);
    if (left == 0) {
        // The time is out: the channels end now (on time), and the step
        // gets its whole bound, so a peer that comes back after the end
        // still gets a full attempt rather than one cut to nothing.
        wd_link_expire_if_lost(link);
        left = wd_link_lost_remaining(link);
    }
    if (left < 0)
        return bound;
    return bound > 0 && bound < left ? bound : left;
}

void wd_link_expire_if_lost(wd_link *link) {
    if (wd_link_lost_remaining(link) != 0)
        return;
    wd_log_warning("%s peer lost for %.0f s, ending the sessions of the link", link->tag,
                   wd_time_now() - link->lost_at);
    link->lost_expired = true;
    wd_link_reset(link);
    // The next synchronisation takes a fresh own generation (see
    // wd_link_synchronise): the peer, if it ever comes back, must drop the
    // channels this end no longer has.
    link->overflowed.store(true);
}

void wd_link_socket_keepalive(int descriptor) {
    double timeout = wd_link_lost_timeout();
    if (timeout <= 0)
        return;
    // Idle for a sixth, then three probes a sixth apart at most: a silent
    // peer is found lost within two thirds of the timeout (at least 1 s
    // each, the kernel's unit); unacknowledged data gives up as early.
    int period = (int)(timeout / 6) > 0 ? (int)(timeout / 6) : 1;
    int on = 1, count = 3;
    unsigned int user_timeout = (unsigned int)(timeout * 1000 * 2 / 3);
    setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
    setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

bool wd_link_write_resend(wd_link *link, wd_i_stream *stream) {
    while (!wd_list_empty(&link->resend)) {
        auto *message = wd_container_of(link->resend.next, wd_wendrel_message, link);
        if (!internal__write(link, stream, message)) {
            wd_log_error("%s failed to resend message (seqn = %016llx)", link->tag,
                         (unsigned long long)message->seqn);
            return false;
        }
        wd_list_pop(&message->link);
        wd_list_push_back(&link->unacknowledged, &message->link);
    }
    return true;
}

bool wd_link_write_queue(wd_link *link, wd_i_stream *stream, wd_list *taken) {
    while (!wd_list_empty(taken)) {
        auto *message = wd_container_of(wd_list_pop_front(taken), wd_wendrel_message, link);
        // Wake-ups of messages already taken must not wake the coroutine again.
        wd_coroutine_raise_request_seqn(message->wake_seqn);
        if (!internal__write(link, stream, message)) {
            wd_log_error("%s failed to send message (seqn = %016llx)", link->tag,
                         (unsigned long long)message->seqn);
            wd_list_push_back(&link->resend, &message->link);
            wd_list_move(&link->resend, taken);
            return false;
        }
        wd_list_push_back(&link->unacknowledged, &message->link);
    }
    return true;
}

bool wd_link_start(wd_link *link) {
    link->read_running = true;
    link->write_running = true;
    link->writer_idle = true;
    link->write_coroutine = internal__spawn(link, link->member->write_name, internal__write_main);
    if (!link->write_coroutine) {
        link->read_running = link->write_running = false;
        return false;
    }
    wd_mutex_lock_ex(&link->send_mutex);
    link->write_waker = link->write_coroutine;
    wd_mutex_unlock_ex(&link->send_mutex);
    link->read_coroutine = internal__spawn(link, link->member->read_name, internal__read_main);
    if (!link->read_coroutine) {
        link->read_running = false;
        wd_link_stop(link);
        return false;
    }
    return true;
}

void wd_link_stop(wd_link *link) {
    link->state.store(link->member->state_stopping);
    wd_mutex_lock_ex(&link->send_mutex);
    link->closed = true;
    wd_mutex_unlock_ex(&link->send_mutex);
    if (link->read_coroutine)
        wd_coroutine_cancel(link->read_coroutine);
    if (link->write_coroutine)
        wd_coroutine_cancel(link->write_coroutine);
    while (link->read_running || link->write_running)
        wd_scheduler_yield_briefly();
}
