// What the two ends of a remote session share: the output gathered into one
// 64 KiB buffer that travels as one PostgreSQL-traffic message on the
// session's interconnect channel, and the queue of the messages that the
// interconnect's thread delivers to the session's coroutines.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "collections/wd_buffer.hpp"
#include "coroutines/wd_mpsc_queue.hpp"

struct wd_postgres_packet;

constexpr size_t WD_REMOTE_OUTPUT_SIZE = 65536;

// The log lines of one end ("remote backend: ...", "remote frontend: ...").
struct wd_remote_channel_lines {
    const char *tag;
    const char *no_buffer;
    const char *no_packet;
    const char *no_message;
    const char *send_failed;
    const char *append_failed;
    const char *wrap_failed;
    const char *write_failed;
};

struct wd_remote_channel_io {
    uint64_t channel_id = 0;
    wd_buffer *output = nullptr;
    wd_mpsc_queue incoming{};
    bool queue_ready = false;
    const wd_remote_channel_lines *lines = nullptr;
};

// False (nothing kept) when the buffer or the queue cannot be made.
bool wd_remote_channel_io_init(wd_remote_channel_io *io, const wd_remote_channel_lines *lines);
// Closes the queue, destroys what is left in it and the buffer.
void wd_remote_channel_io_deinit(wd_remote_channel_io *io);

// Appends to the output buffer, sending it each time it is full.
int wd_remote_channel_io_buffered_write(wd_remote_channel_io *io, const void *bytes, size_t size);
// Sends the output buffer as it is (nothing when empty); a new one takes its
// place, so the bytes are never copied.
int wd_remote_channel_io_flush(wd_remote_channel_io *io);
// Sends one message object as it is; it is taken over in every case.
int wd_remote_channel_io_write(wd_remote_channel_io *io, wd_postgres_packet *packet);

// Delivered by the interconnect: a message, or NULL for the end of input.
int wd_remote_channel_io_push(wd_remote_channel_io *io, wd_postgres_packet *packet);
// An entry of another kind (value 1: a wd_varcache, taken over).
int wd_remote_channel_io_push_entry(wd_remote_channel_io *io, uint64_t value, void *data);
// The next entry as it was pushed, waiting for one; false when the wait
// failed (a cancelled coroutine).
bool wd_remote_channel_io_pop_entry(wd_remote_channel_io *io, wd_mpsc_item *out);
// The next entry, waiting for one: OK with a message, CLOSED at the end of
// input, NESTED_CALL_FAILED when the wait failed (a cancelled coroutine).
int wd_remote_channel_io_pop(wd_remote_channel_io *io, wd_postgres_packet **out);
bool wd_remote_channel_io_has_input(const wd_remote_channel_io *io);
