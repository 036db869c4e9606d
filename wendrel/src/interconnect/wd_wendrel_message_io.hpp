// Reading and writing interconnect messages on a stream.  A read context
// buffers what the stream delivered in a 1 KiB ring, so one stream read can
// pick up several small messages; payloads above 980 bytes bypass the ring.
// Bytes buffered beyond a message belong to the next one: a read context
// serves one stream, and its owner empties it whenever it replaces the
// connection (wd_wendrel_message_rctx_reset).
#pragma once

#include "stream/wd_bufio.hpp"
#include "interconnect/wd_wendrel_message.hpp"

class wd_i_stream;

constexpr size_t WD_WENDREL_RCTX_SIZE = 1024;

struct wd_wendrel_message_rctx {
    wd_ringbuffer ring;  // alloc.size is WD_WENDREL_RCTX_SIZE
    bool owned;          // the context allocated the ring memory
    uint8_t header[WD_WENDREL_MESSAGE_HEADER_SIZE];
    uint64_t payload_length;      // of the message being read
    wd_wendrel_message *message;  // under construction, owned
    // Bytes read through this context, never reset: a big message still
    // arriving is progress the link's liveness check can see.
    uint64_t received;
};

bool wd_wendrel_message_rctx_init(wd_wendrel_message_rctx *rctx);
void wd_wendrel_message_rctx_deinit(wd_wendrel_message_rctx *rctx);
// Drops buffered bytes and a message under construction (new connection).
void wd_wendrel_message_rctx_reset(wd_wendrel_message_rctx *rctx);

// One message, or NULL when the stream failed or delivered something that
// is not a message (logged, except a failed stream read, which the caller
// logs).  Either way a NULL result leaves the connection unusable.
wd_wendrel_message *wd_wendrel_message_read(wd_i_stream *stream, wd_wendrel_message_rctx *rctx);
// The message stays with the caller.
bool wd_wendrel_message_write(wd_i_stream *stream, const wd_wendrel_message *message);

// The 44 header bytes of a message (exposed for the tests of the layout).
void wd_wendrel_message_encode_header(const wd_wendrel_message *message,
                                      uint8_t header[WD_WENDREL_MESSAGE_HEADER_SIZE]);
