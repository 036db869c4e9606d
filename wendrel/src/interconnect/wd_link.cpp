// Link state, queueing, and the sequencing and acknowledgement of received
// messages.
#include "interconnect/wd_link.hpp"

#include <stdio.h>
#include <string.h>

#include "coroutines/wd_scheduler.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_random.hpp"

namespace {

// Each message embeds its own list node, so the node is unlinked before the message around it is
// freed. No lock is taken here: the caller either holds send_mutex or knows that nobody else uses
// the list.
void internal__destroy_all(wd_list *list) {
    while (!wd_list_empty(list)) {
        wd_list *node = wd_list_pop_front(list);
        wd_wendrel_message_destroy(wd_container_of(node, wd_wendrel_message, link));
    }
}

// An all-zero generation stands for one not learned yet: wd_link_init fills in only the link's own
// side and leaves the other at zero.
bool internal__is_zero(const uint8_t *generation) {
    for (size_t i = 0; i < WD_WENDREL_GENERATION_SIZE; ++i)
        if (generation[i] != 0)
            return false;
    return true;
}

bool internal__equal(const uint8_t *a, const uint8_t *b) {
    return memcmp(a, b, WD_WENDREL_GENERATION_SIZE) == 0;
}

}  // namespace

bool wd_link_init(wd_link *link, const wd_link_member *member, void *owner, uint32_t node_id) {
    memset(link->client_generation, 0, sizeof link->client_generation);
    memset(link->server_generation, 0, sizeof link->server_generation);
    uint8_t *own = member->is_client ? link->client_generation : link->server_generation;
    if (!wd_strong_random(own, WD_WENDREL_GENERATION_SIZE))
        return false;
    // This is the last step that can fail, so an early return leaves nothing for the caller to
    // free.
    if (!wd_wendrel_message_rctx_init(&link->rctx))
        return false;
    link->member = member;
    link->owner = owner;
    snprintf(link->tag, sizeof link->tag, member->tag_format, node_id);
    link->protocol_version = 0;
    link->send_mutex.wdmx_futex.store(0);
    // Numbering starts at 1 while last_accepted_seqn starts at 0, so the first message satisfies
    // the check for last accepted plus one, and 0 can mean that nothing has been accepted or
    // acknowledged.
    link->next_seqn = 1;
    wd_list_init(&link->send_queues[0]);
    wd_list_init(&link->send_queues[1]);
    link->current_queue = &link->send_queues[0];
    // Until a waker is set, wd_link_queue still numbers and stores messages but wakes nobody.
    link->write_waker = nullptr;
    link->closed = false;
    wd_list_init(&link->resend);
    wd_list_init(&link->unacknowledged);
    link->last_accepted_seqn = 0;
    link->accepted_count = 0;
    link->highest_written_seqn = 0;
    link->stream = nullptr;
    link->read_coroutine = nullptr;
    link->write_coroutine = nullptr;
    link->read_running = false;
    link->write_running = false;
    link->writer_idle = false;
    link->acked_seqn.store(0);
    link->max_pending = WD_LINK_DEFAULT_MAX_PENDING;
    link->overflowed.store(false);
    link->state.store(member->state_lost);
    link->ran.store(false);
    link->lost_at = 0;
    link->lost_expired = false;
    link->liveness_loop = nullptr;
    link->last_heard = 0;
    link->heard_bytes = 0;
    link->last_message = 0;
    link->ping_due = false;
    link->pong_due = false;
    return true;
}

// The lists are emptied without send_mutex, so no producer may still be able to reach the link
// when this runs.
void wd_link_deinit(wd_link *link) {
    wd_assert(!link->read_running && !link->write_running);
    internal__destroy_all(&link->send_queues[0]);
    internal__destroy_all(&link->send_queues[1]);
    internal__destroy_all(&link->resend);
    internal__destroy_all(&link->unacknowledged);
    wd_wendrel_message_rctx_deinit(&link->rctx);
}

// Numbering and appending happen under one hold of send_mutex, so the queue order is the sequence
// order even with several producers.
bool wd_link_queue(wd_link *link, wd_wendrel_message *message) {
    wd_mutex_lock_ex(&link->send_mutex);
    if (link->closed) {
        wd_mutex_unlock_ex(&link->send_mutex);
        wd_wendrel_message_destroy(message);
        return false;
    }
    // Everything numbered and not yet acknowledged is kept for a resend; a
    // peer that never acknowledges must not make that grow without limit.
    uint64_t kept = link->next_seqn - 1 - link->acked_seqn.load();
    // With next_seqn 11 and acked_seqn 4, messages 5 to 10 are outstanding and kept is 6. A
    // slightly old acked_seqn only makes the count too high, never too low.
    if (kept >= link->max_pending) {
        // The exchange lets just one producer see the change to overflowed, so the writer is woken
        // and the error logged once rather than for each refused message.
        bool first = !link->overflowed.exchange(true);
        wd_coroutine *waker = link->write_waker;
        if (first && waker)
            wd_coroutine_wakeup(waker);
        wd_mutex_unlock_ex(&link->send_mutex);
        if (first)
            wd_log_error("%s peer left %llu messages unacknowledged, dropping the link", link->tag,
                         (unsigned long long)kept);
        wd_wendrel_message_destroy(message);
        return false;
    }
    message->seqn = link->next_seqn++;
    message->wake_seqn = wd_wakeup_next_seqn();
    wd_list_push_back(link->current_queue, &message->link);
    if (link->write_waker)
        wd_coroutine_wakeup_with_seqn(link->write_waker, message->wake_seqn);
    wd_mutex_unlock_ex(&link->send_mutex);
    return true;
}

// The acknowledgement goes through wd_link_queue like any other message, so it takes a sequence
// number itself and counts towards max_pending. If it cannot be created, accepted_count is left as
// it is and the next accepted message tries again.
void wd_link_send_ack(wd_link *link) {
    wd_wendrel_message *message = wd_wendrel_message_create_ack();
    if (!message) {
        wd_log_warning("%s failed to create ACK message", link->tag);
        return;
    }
    message->ack = link->last_accepted_seqn;
    wd_link_queue(link, message);
    link->accepted_count = 0;
}

wd_link_receive_result wd_link_receive(wd_link *link, wd_wendrel_message *message) {
    // Duplicates are expected after a resume, when the peer sends again what it does not know to
    // be accepted. The acknowledgement carried by a duplicate is not looked at.
    if (message->seqn <= link->last_accepted_seqn) {
        wd_log_warning(link->member->is_client
                           ? "duplicated message has dropped: channel = %016llx, message.seqn = "
                             "%016llx, client.seqn = %016llx"
                           : "duplicated message has dropped: channel = %016llx, message.seqn = "
                             "%016llx, server.seqn = %016llx",
                       (unsigned long long)message->src_channel_id,
                       (unsigned long long)message->seqn,
                       (unsigned long long)link->last_accepted_seqn);
        wd_wendrel_message_destroy(message);
        return WD_LINK_RECEIVE_DROPPED;
    }
    // A peer resends from its first unacknowledged message, so a sound one
    // never skips a number; a skipped one is a lost message, and an
    // acknowledgement of something never written would drop messages the
    // peer never got.  Either way the connection is not trusted further.
    if (message->seqn != link->last_accepted_seqn + 1) {
        wd_log_error("%s message out of sequence: message.seqn = %016llx after %016llx", link->tag,
                     (unsigned long long)message->seqn,
                     (unsigned long long)link->last_accepted_seqn);
        wd_wendrel_message_destroy(message);
        return WD_LINK_RECEIVE_FAULT;
    }
    // This bound also keeps acked_seqn below next_seqn, so the unsigned subtraction in
    // wd_link_queue cannot wrap.
    if (message->ack > link->highest_written_seqn) {
        wd_log_error("%s acknowledgement of a message never sent: ack = %016llx, sent = %016llx",
                     link->tag, (unsigned long long)message->ack,
                     (unsigned long long)link->highest_written_seqn);
        wd_wendrel_message_destroy(message);
        return WD_LINK_RECEIVE_FAULT;
    }
    // Must precede the wd_link_send_ack call below, which copies this value, so that the
    // acknowledgement covers the current message too.
    link->last_accepted_seqn = message->seqn;
    // Acknowledgements are cumulative and the list is in ascending order, so the first higher
    // number ends the loop. With 5, 6 and 7 waiting, an ack of 6 frees 5 and 6 and keeps 7.
    while (!wd_list_empty(&link->unacknowledged)) {
        auto *first = wd_container_of(link->unacknowledged.next, wd_wendrel_message, link);
        if (first->seqn > message->ack)
            break;
        wd_log_debug("%s ack for message with seqn = %llu received", link->tag,
                     (unsigned long long)first->seqn);
        wd_list_pop(&first->link);
        wd_wendrel_message_destroy(first);
    }
    if (message->ack > link->acked_seqn.load())
        link->acked_seqn.store(message->ack);
    if (++link->accepted_count >= WD_LINK_ACK_EVERY)
        wd_link_send_ack(link);
    return WD_LINK_RECEIVE_DISPATCH;
}

bool wd_link_sync_resumes(bool is_client, const uint8_t *own_client, const uint8_t *own_server,
                          const uint8_t *peer_client, const uint8_t *peer_server) {
    // Both ends hold the same pair of generations, so their numberings still belong together.
    if (internal__equal(own_client, peer_client) && internal__equal(own_server, peer_server))
        return true;
    // The peer meets this link for the first time.
    if (is_client)
        return internal__is_zero(peer_client) && !internal__is_zero(peer_server) &&
               internal__is_zero(own_server);
    // The server's mirror of the case above. Resuming on a first meeting keeps messages queued
    // before the connection existed, which a reset would destroy. A peer that restarted shows a
    // different generation and matches neither case.
    return internal__is_zero(own_client) && !internal__is_zero(own_server) &&
           !internal__is_zero(peer_client) && internal__is_zero(peer_server);
}

void wd_link_reset(wd_link *link) {
    wd_log_info("%s resetting all channels, protocol has been desynchronized", link->tag);
    // Runs before send_mutex is taken, so the callback is not called with the lock held, and
    // whatever is queued up to that point is destroyed below.
    link->member->reset_channels(link);
    wd_mutex_lock_ex(&link->send_mutex);
    internal__destroy_all(&link->send_queues[0]);
    internal__destroy_all(&link->send_queues[1]);
    internal__destroy_all(&link->unacknowledged);
    internal__destroy_all(&link->resend);
    // next_seqn and acked_seqn go back under the same lock hold. A producer seeing next_seqn at 1
    // with an old acked_seqn would compute a huge kept count and report an overflow.
    link->next_seqn = 1;
    link->last_accepted_seqn = 0;
    link->accepted_count = 0;
    link->highest_written_seqn = 0;
    link->acked_seqn.store(0);
    wd_mutex_unlock_ex(&link->send_mutex);
}

void wd_link_resume(wd_link *link) {
    wd_log_info("%s synchronization complete, resending all hanged messages", link->tag);
    wd_mutex_lock_ex(&link->send_mutex);
    wd_list ordered;
    wd_list_init(&ordered);
    // The lists are joined from oldest to newest: unacknowledged 5 and 6, resend 7 and queued 8
    // and 9 become 5 to 9. Messages keep their numbers, which lets the peer recognise and drop
    // those it had already accepted.
    wd_list_move(&ordered, &link->unacknowledged);
    wd_list_move(&ordered, &link->resend);
    wd_list_move(&ordered, link->current_queue);
    wd_list_move(link->current_queue, &ordered);
    wd_mutex_unlock_ex(&link->send_mutex);
}
