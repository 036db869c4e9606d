#include "backend/wd_remote_channel_io.hpp"

#include "interconnect/wd_channel.hpp"
#include "interconnect/wd_wendrel_message.hpp"
#include "logger/wd_log.hpp"
#include "object/wd_i_object.hpp"
#include "protocol/wd_postgres.hpp"
#include "varcache/wd_varcache.hpp"

namespace {

// Waits while the channel holds a window's worth the peer has not taken;
// false when the waiting coroutine was cancelled.
bool internal__wait_window(wd_remote_channel_io *io) {
    for (;;) {
        uint64_t consumed = io->peer_consumed.load();
        if ((consumed & WD_REMOTE_WINDOW_ENDED) != 0 ||
            io->sent.load() - consumed < WD_REMOTE_WINDOW)
            return true;
        if (wd_futex_wait(&io->peer_consumed, ~(uint64_t)0, consumed, WDSW_CANCELLABLE, 0) ==
            WDFR_CANCELLED)
            return false;
    }
}

int internal__send(wd_remote_channel_io *io, wd_postgres_packet *packet, const char *wrap_failed,
                   const char *send_failed) {
    if (!internal__wait_window(io)) {
        wd_postgres_packet_destroy(packet);
        return WD_OBJECT_CANCELED;
    }
    uint64_t size = wd_buffer_get_size(packet->data);
    wd_wendrel_message *message = wd_wendrel_message_create_postgres_traffic(packet);
    if (!message) {
        wd_log_error("%s", wrap_failed);
        wd_postgres_packet_destroy(packet);
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    // Counted before it is queued: the peer's report can never exceed it.
    io->sent.fetch_add(size);
    // The interconnect takes the message over, even when it cannot send it.
    if (!wd_wendrel_interconnector_send(io->channel_id, message)) {
        wd_log_error("%s", send_failed);
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    return WD_OBJECT_OK;
}

// Counts a traffic entry taken from the queue and reports the total each
// quarter window, so that the peer's sender goes on.
void internal__taken(wd_remote_channel_io *io, const wd_postgres_packet *packet) {
    io->consumed += wd_buffer_get_size(packet->data);
    if (io->consumed - io->reported < WD_REMOTE_REPORT_EVERY ||
        (io->peer_consumed.load() & WD_REMOTE_WINDOW_ENDED) != 0)
        return;
    io->reported = io->consumed;
    wd_wendrel_message *message = wd_wendrel_message_create_channel_consumed(io->consumed);
    // A report that cannot go makes the peer wait until the channel ends,
    // which a lost link or a closed channel brings anyway.
    if (!message || !wd_wendrel_interconnector_send(io->channel_id, message))
        wd_log_error("%s: cannot report the traffic taken from channel %llu", io->lines->tag,
                     (unsigned long long)io->channel_id);
}

void internal__dispose(const wd_mpsc_item &item) {
    if (!item.data)
        return;
    if (item.value != WD_REMOTE_ENTRY_TRAFFIC)
        wd_varcache_delete(static_cast<wd_varcache *>(item.data));
    else
        wd_postgres_packet_destroy(static_cast<wd_postgres_packet *>(item.data));
}

}  // namespace

bool wd_remote_channel_io_init(wd_remote_channel_io *io, const wd_remote_channel_lines *lines) {
    io->lines = lines;
    io->output = wd_buffer_create(WD_REMOTE_OUTPUT_SIZE);
    if (!io->output)
        return false;
    if (wd_mpsc_queue_init(&io->incoming) != WD_MPSC_OK) {
        wd_buffer_destroy(io->output);
        io->output = nullptr;
        return false;
    }
    io->queue_ready = true;
    return true;
}

void wd_remote_channel_io_peer_consumed(wd_remote_channel_io *io, uint64_t total) {
    // The peer cannot have taken more than was sent: a larger figure would
    // open the window for good.
    uint64_t sent = io->sent.load();
    if (total > sent)
        total = sent;
    uint64_t seen = io->peer_consumed.load();
    do {
        if ((seen & WD_REMOTE_WINDOW_ENDED) != 0 || seen >= total)
            return;
    } while (!io->peer_consumed.compare_exchange_weak(seen, total));
    wd_futex_wake(&io->peer_consumed, ~(uint64_t)0, WD_FUTEX_WAKE_ALL, 0);
}

void wd_remote_channel_io_end_window(wd_remote_channel_io *io) {
    if ((io->peer_consumed.fetch_or(WD_REMOTE_WINDOW_ENDED) & WD_REMOTE_WINDOW_ENDED) == 0)
        wd_futex_wake(&io->peer_consumed, ~(uint64_t)0, WD_FUTEX_WAKE_ALL, 0);
}

void wd_remote_channel_io_deinit(wd_remote_channel_io *io) {
    if (io->queue_ready) {
        wd_mpsc_queue_close(&io->incoming);
        wd_mpsc_item item;
        while (wd_mpsc_queue_try_pop(&io->incoming, &item))
            internal__dispose(item);
        wd_mpsc_queue_deinit(&io->incoming);
        io->queue_ready = false;
    }
    if (io->output)
        wd_buffer_destroy(io->output);
    io->output = nullptr;
}

int wd_remote_channel_io_buffered_write(wd_remote_channel_io *io, const void *bytes, size_t size) {
    const char *from = static_cast<const char *>(bytes);
    while (size > 0) {
        size_t room = WD_REMOTE_OUTPUT_SIZE - io->output->size;
        size_t piece = size < room ? size : room;
        if (!wd_buffer_append(io->output, wd_memref{from, piece})) {
            wd_log_error("%s", io->lines->append_failed);
            return WD_OBJECT_NESTED_CALL_FAILED;
        }
        from += piece;
        size -= piece;
        if (io->output->size >= WD_REMOTE_OUTPUT_SIZE &&
            wd_remote_channel_io_flush(io) != WD_OBJECT_OK)
            return WD_OBJECT_NESTED_CALL_FAILED;
    }
    return WD_OBJECT_OK;
}

int wd_remote_channel_io_flush(wd_remote_channel_io *io) {
    size_t size = io->output->size;
    if (size == 0)
        return WD_OBJECT_OK;
    // A short reply travels in a copy of its own size and the gathering
    // buffer stays: a fresh 64 KiB block per message, freed by the other
    // thread, made libc give pages back to the kernel after every batch.
    bool copy = size <= WD_REMOTE_COPY_LIMIT;
    wd_buffer *fresh = wd_buffer_create(copy ? size : WD_REMOTE_OUTPUT_SIZE);
    if (!fresh) {
        wd_log_error("%s", io->lines->no_buffer);
        return WD_OBJECT_NO_MEMORY;
    }
    if (copy && !wd_buffer_append(fresh, wd_memref{io->output->ptr, size})) {
        wd_log_error("%s", io->lines->no_buffer);
        wd_buffer_destroy(fresh);
        return WD_OBJECT_NO_MEMORY;
    }
    wd_postgres_packet *packet = wd_postgres_packet_create_with_data(copy ? fresh : io->output);
    if (!packet) {
        wd_log_error("%s", io->lines->no_packet);
        wd_buffer_destroy(fresh);
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    if (copy)
        io->output->size = 0;
    else
        io->output = fresh;
    return internal__send(io, packet, io->lines->no_message, io->lines->send_failed);
}

int wd_remote_channel_io_write(wd_remote_channel_io *io, wd_postgres_packet *packet) {
    return internal__send(io, packet, io->lines->wrap_failed, io->lines->write_failed);
}

int wd_remote_channel_io_push(wd_remote_channel_io *io, wd_postgres_packet *packet) {
    return wd_mpsc_queue_push(&io->incoming, 0, packet) == WD_MPSC_OK
               ? WD_OBJECT_OK
               : WD_OBJECT_NESTED_CALL_FAILED;
}

int wd_remote_channel_io_push_entry(wd_remote_channel_io *io, uint64_t value, void *data) {
    return wd_mpsc_queue_push(&io->incoming, value, data) == WD_MPSC_OK
               ? WD_OBJECT_OK
               : WD_OBJECT_NESTED_CALL_FAILED;
}

bool wd_remote_channel_io_pop_entry(wd_remote_channel_io *io, wd_mpsc_item *out) {
    if (wd_mpsc_queue_pop(&io->incoming, out) != WD_MPSC_OK)
        return false;
    if (out->data && out->value == WD_REMOTE_ENTRY_TRAFFIC)
        internal__taken(io, static_cast<const wd_postgres_packet *>(out->data));
    return true;
}

int wd_remote_channel_io_pop(wd_remote_channel_io *io, wd_postgres_packet **out) {
    *out = nullptr;
    wd_mpsc_item item;
    if (!wd_remote_channel_io_pop_entry(io, &item))
        return WD_OBJECT_NESTED_CALL_FAILED;
    if (!item.data)
        return WD_OBJECT_CLOSED;
    *out = static_cast<wd_postgres_packet *>(item.data);
    return WD_OBJECT_OK;
}

bool wd_remote_channel_io_has_input(const wd_remote_channel_io *io) {
    return wd_mpsc_queue_has_items(&io->incoming);
}
