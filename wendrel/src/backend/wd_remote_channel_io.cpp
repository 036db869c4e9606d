#include "backend/wd_remote_channel_io.hpp"

#include "interconnect/wd_channel.hpp"
#include "interconnect/wd_wendrel_message.hpp"
#include "logger/wd_log.hpp"
#include "object/wd_i_object.hpp"
#include "protocol/wd_postgres.hpp"
#include "varcache/wd_varcache.hpp"

namespace {

int internal__send(wd_remote_channel_io *io, wd_postgres_packet *packet, const char *wrap_failed,
                   const char *send_failed) {
    wd_wendrel_message *message = wd_wendrel_message_create_postgres_traffic(packet);
    if (!message) {
        wd_log_error("%s", wrap_failed);
        wd_postgres_packet_destroy(packet);
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    // The interconnect takes the message over, even when it cannot send it.
    if (!wd_wendrel_interconnector_send(io->channel_id, message)) {
        wd_log_error("%s", send_failed);
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    return WD_OBJECT_OK;
}

void internal__dispose(const wd_mpsc_item &item) {
    if (!item.data)
        return;
    if (item.value == 1)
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
    if (io->output->size == 0)
        return WD_OBJECT_OK;
    wd_buffer *fresh = wd_buffer_create(WD_REMOTE_OUTPUT_SIZE);
    if (!fresh) {
        wd_log_error("%s", io->lines->no_buffer);
        return WD_OBJECT_NO_MEMORY;
    }
    wd_postgres_packet *packet = wd_postgres_packet_create_with_data(io->output);
    if (!packet) {
        wd_log_error("%s", io->lines->no_packet);
        wd_buffer_destroy(fresh);
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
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
    return wd_mpsc_queue_pop(&io->incoming, out) == WD_MPSC_OK;
}

int wd_remote_channel_io_pop(wd_remote_channel_io *io, wd_postgres_packet **out) {
    *out = nullptr;
    wd_mpsc_item item;
    if (wd_mpsc_queue_pop(&io->incoming, &item) != WD_MPSC_OK)
        return WD_OBJECT_NESTED_CALL_FAILED;
    if (!item.data)
        return WD_OBJECT_CLOSED;
    *out = static_cast<wd_postgres_packet *>(item.data);
    return WD_OBJECT_OK;
}

bool wd_remote_channel_io_has_input(const wd_remote_channel_io *io) {
    return wd_mpsc_queue_has_items(&io->incoming);
}
