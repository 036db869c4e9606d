// What the two ends of a remote session share: the output gathered into one
// 64 KiB buffer that travels as one PostgreSQL-traffic message on the
// session's interconnect channel, the queue of the messages that the
// interconnect's thread delivers to the session's coroutines, and the
// channel's flow control.
//
// Flow control: a sender stops (and so stops reading its own source, a
// server or a client socket) while the channel holds a window's worth of
// traffic that the other end has not taken from its queue; the other end
// reports what it took (CHANNEL_CONSUMED) each quarter window.  Only the
// session's own coroutine waits: the link and its other channels go on.
#pragma once

#include <atomic>
#include <stddef.h>
#include <stdint.h>

#include "collections/wd_buffer.hpp"
#include "coroutines/wd_futex.hpp"
#include "coroutines/wd_mpsc_queue.hpp"

struct wd_postgres_packet;

constexpr size_t WD_REMOTE_OUTPUT_SIZE = 65536;
// Output up to this size is sent in a copy; the 64 KiB buffer is kept.
constexpr size_t WD_REMOTE_COPY_LIMIT = 16384;
// Traffic bytes a channel may hold that its receiver has not taken yet.
constexpr uint64_t WD_REMOTE_WINDOW = 1 << 20;
// The receiver reports its total each time it took this much more.
constexpr uint64_t WD_REMOTE_REPORT_EVERY = WD_REMOTE_WINDOW / 4;

// Incoming queue entries: protocol bytes, a new set of session parameters
// (for a client new to the channel, or not), or a new client keeping the
// parameters (no data), applied in the order they came on the channel.
constexpr uint64_t WD_REMOTE_ENTRY_TRAFFIC = 0;
constexpr uint64_t WD_REMOTE_ENTRY_VARCACHE = 1;
constexpr uint64_t WD_REMOTE_ENTRY_VARCACHE_NEW_CLIENT = 2;
constexpr uint64_t WD_REMOTE_ENTRY_NEW_CLIENT = 3;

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
    // Sending: the traffic bytes sent, and the total the peer reported
    // taken (a futex word; WD_REMOTE_WINDOW_ENDED once the channel ended).
    std::atomic<uint64_t> sent{0};
    wd_futex_val_t peer_consumed{0};
    // Receiving (the popping coroutine only): taken, and last reported.
    uint64_t consumed = 0;
    uint64_t reported = 0;
};

// Set in peer_consumed when the channel ended: no sender waits any more.
constexpr uint64_t WD_REMOTE_WINDOW_ENDED = (uint64_t)1 << 63;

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
// The sends above wait while the window is full: CANCELED when the waiting
// coroutine was cancelled.

// The peer's report of what it took (the interconnect's thread).
void wd_remote_channel_io_peer_consumed(wd_remote_channel_io *io, uint64_t total);
// The channel ended: senders stop waiting, nothing more is reported.
void wd_remote_channel_io_end_window(wd_remote_channel_io *io);

// Delivered by the interconnect: a message, or NULL for the end of input.
int wd_remote_channel_io_push(wd_remote_channel_io *io, wd_postgres_packet *packet);
// An entry of another kind (a WD_REMOTE_ENTRY_VARCACHE*: a wd_varcache,
// taken over).
int wd_remote_channel_io_push_entry(wd_remote_channel_io *io, uint64_t value, void *data);
// The next entry as it was pushed, waiting for one; false when the wait
// failed (a cancelled coroutine).
bool wd_remote_channel_io_pop_entry(wd_remote_channel_io *io, wd_mpsc_item *out);
// The next entry, waiting for one: OK with a message, CLOSED at the end of
// input, NESTED_CALL_FAILED when the wait failed (a cancelled coroutine).
int wd_remote_channel_io_pop(wd_remote_channel_io *io, wd_postgres_packet **out);
bool wd_remote_channel_io_has_input(const wd_remote_channel_io *io);
