// The producers' direct write: a message queued while the link's write
// coroutine waits with nothing left to write goes to the socket from the
// producer's thread, saving two thread hand-overs per message (the wake-up
// of the link's thread and its write).  The send mutex, which also numbers
// messages, keeps the bytes in sequence order; a message written in part
// is finished by the write coroutine before anything else.
#include "interconnect/wd_link.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "coroutines/wd_scheduler.hpp"
#include "logger/wd_log.hpp"

namespace {

// Sends without waiting; the bytes written (0 when none could be).
size_t internal__send(int fd, const wd_stream_piece *pieces, size_t count) {
    struct iovec iov[2];
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<void *>(pieces[i].ptr);
        iov[i].iov_len = pieces[i].size;
        total += pieces[i].size;
    }
    struct msghdr header = {};
    header.msg_iov = iov;
    header.msg_iovlen = count;
    size_t done = 0;
    while (done < total) {
        ssize_t sent = sendmsg(fd, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            break;  // full, or failed: the write coroutine finds out which
        done += (size_t)sent;
        // Skip what went out.
        while (header.msg_iovlen > 0 && (size_t)sent >= header.msg_iov->iov_len) {
            sent -= (ssize_t)header.msg_iov->iov_len;
            ++header.msg_iov;
            --header.msg_iovlen;
        }
        if (header.msg_iovlen > 0) {
            header.msg_iov->iov_base = static_cast<char *>(header.msg_iov->iov_base) + sent;
            header.msg_iov->iov_len -= (size_t)sent;
        }
    }
    return done;
}

}  // namespace

void wd_link_raise_written(wd_link *link, uint64_t seqn) {
    uint64_t seen = link->highest_written_seqn.load();
    while (seen < seqn && !link->highest_written_seqn.compare_exchange_weak(seen, seqn)) {
    }
}

bool wd_link_try_direct(wd_link *link, wd_wendrel_message *message) {
    if (link->direct_fd < 0 || !link->writer_waiting || link->partial ||
        !wd_list_empty(link->current_queue) || !wd_wendrel_message_has_wire_form(message))
        return false;
    // Every earlier message is written: the peer's ack may name this one as
    // soon as the first byte leaves.
    message->ack = link->last_accepted_seqn.load();
    wd_link_raise_written(link, message->seqn);
    uint8_t header[WD_WENDREL_MESSAGE_HEADER_SIZE];
    wd_stream_piece pieces[2];
    size_t count = wd_wendrel_message_wire_pieces(message, header, pieces);
    size_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += pieces[i].size;
    size_t done = internal__send(link->direct_fd, pieces, count);
    if (done == total) {
        wd_list_push_back(&link->direct_written, &message->link);
        return true;
    }
    if (done == 0)
        return false;  // queued: the write coroutine sends it whole
    link->partial = message;
    link->partial_done = done;
    link->writer_waiting = false;
    if (link->write_waker)
        wd_coroutine_wakeup(link->write_waker);
    return true;
}

void wd_link_settle_direct(wd_link *link) {
    wd_list_move(&link->unacknowledged, &link->direct_written);
}

void wd_link_direct_off(wd_link *link) {
    link->direct_fd = -1;
    link->writer_waiting = false;
}

bool wd_link_write_partial(wd_link *link, wd_i_stream *stream) {
    wd_mutex_lock_ex(&link->send_mutex);
    wd_wendrel_message *message = link->partial;
    size_t done = link->partial_done;
    link->partial = nullptr;
    link->partial_done = 0;
    wd_link_settle_direct(link);
    wd_mutex_unlock_ex(&link->send_mutex);
    if (!message)
        return true;
    // The same bytes as the producer encoded: its ack stays in the header.
    uint8_t header[WD_WENDREL_MESSAGE_HEADER_SIZE];
    wd_stream_piece pieces[2];
    size_t count = wd_wendrel_message_wire_pieces(message, header, pieces);
    size_t skip = done;
    wd_stream_piece rest[2];
    size_t left = 0;
    for (size_t i = 0; i < count; ++i) {
        if (skip >= pieces[i].size) {
            skip -= pieces[i].size;
            continue;
        }
        rest[left++] = {static_cast<const char *>(pieces[i].ptr) + skip, pieces[i].size - skip};
        skip = 0;
    }
    if (stream->writev(rest, left) != WD_OBJECT_OK) {
        wd_log_error("%s failed to send message (seqn = %016llx)", link->tag,
                     (unsigned long long)message->seqn);
        wd_list_push_front(&link->resend, &message->link);
        return false;
    }
    wd_list_push_back(&link->unacknowledged, &message->link);
    return true;
}
