// Interconnect message framing.  Header: type (1 byte), payload length minus
// one (3 bytes, big-endian, 0 for types without payload), then src channel,
// seqn, ack, dst channel and packet id (u64 little-endian each); the payload
// follows directly.  The header has no magic and no checksum: a
// desynchronised or hostile stream is caught only by the type and length
// checks, and every such failure is a closed link.
#include "interconnect/wd_wendrel_message_io.hpp"

#include <string.h>

#include "stream/wd_i_stream.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "interconnect/wd_wire_le.hpp"

namespace {

// Header plus payload up to this size leave in one write from the stack.
constexpr size_t k_single_write = 448;
// Payloads up to this size are read through the ring.
constexpr size_t k_ring_payload = WD_WENDREL_RCTX_SIZE - WD_WENDREL_MESSAGE_HEADER_SIZE;

size_t internal__filled(const wd_ringbuffer *ring) { return ring->filled_end - ring->filled_begin; }

// Reads into the ring's contiguous free space until `need` bytes are
// buffered; a stream read asks for no more than is still missing.
bool internal__fill(wd_i_stream *stream, wd_wendrel_message_rctx *rctx, size_t need) {
    wd_ringbuffer *ring = &rctx->ring;
    wd_assert(need <= ring->alloc.size);
    while (internal__filled(ring) < need) {
        wd_memref room = wd_ringbuffer_ref_unfilled(ring);
        size_t missing = need - internal__filled(ring);
        size_t count = 0;
        int status = stream->read(const_cast<void *>(room.ptr), room.size,
                                  missing < room.size ? missing : room.size, NULL, &count);
        if (status != WD_OBJECT_OK || count > room.size)
            return false;
        wd_ringbuffer_was_filled(ring, count);
        rctx->received += count;
    }
    return true;
}

// Copies up to n buffered bytes out (in at most two pieces); the count copied.
size_t internal__take(wd_ringbuffer *ring, void *destination, size_t n) {
    size_t done = 0;
    while (done < n && internal__filled(ring) > 0) {
        wd_memref piece = wd_ringbuffer_ref_filled(ring);
        size_t k = piece.size < n - done ? piece.size : n - done;
        memcpy(static_cast<char *>(destination) + done, piece.ptr, k);
        wd_ringbuffer_was_read(ring, k);
        done += k;
    }
    return done;
}

// Decodes the header; false (logged) when it cannot start a message.
bool internal__decode_header(wd_wendrel_message_rctx *rctx, wd_wendrel_message *message) {
    const uint8_t *h = rctx->header;
    if (h[0] >= WD_WENDREL_MESSAGE_TYPE__COUNT) {
        wd_log_error("incorrect wendrel message type (%i) received", (int)h[0]);
        return false;
    }
    uint32_t length_field = (uint32_t)h[1] << 16 | (uint32_t)h[2] << 8 | (uint32_t)h[3];
    message->message_type = h[0];
    if (wd_wendrel_message_type_has_payload(h[0])) {
        rctx->payload_length = (uint64_t)length_field + 1;
        message->payload = wd_buffer_create(rctx->payload_length);
        if (!message->payload || !wd_buffer_resize(message->payload, rctx->payload_length)) {
            wd_log_error("failed to allocate memory for wendrel message payload (size: %zu)",
                         (size_t)rctx->payload_length);
            return false;
        }
    } else if (length_field != 0) {
        wd_log_error("incorrect wendrel message length received");
        return false;
    } else {
        rctx->payload_length = 0;
    }
    message->src_channel_id = wd_get_u64_le(h + 4);
    message->seqn = wd_get_u64_le(h + 12);
    message->ack = wd_get_u64_le(h + 20);
    message->dst_channel_id = wd_get_u64_le(h + 28);
    message->packet_id = wd_get_u64_le(h + 36);
    wd_list_init(&message->link);
    return true;
}

bool internal__read_payload(wd_i_stream *stream, wd_wendrel_message_rctx *rctx,
                            wd_wendrel_message *message) {
    char *payload = wd_buffer_get_data(message->payload);
    size_t length = (size_t)rctx->payload_length;
    if (length <= k_ring_payload) {
        if (!internal__fill(stream, rctx, length))
            return false;
        if (internal__take(&rctx->ring, payload, length) != length) {
            wd_log_error("failed to read wendrel message payload from ring buffer");
            return false;
        }
        return true;
    }
    // Everything buffered belongs to this payload (less than its length is
    // buffered); the rest comes straight from the stream.
    size_t have = internal__take(&rctx->ring, payload, length);
    // Piece by piece as it comes, each piece counted.
    while (have < length) {
        size_t missing = length - have;
        size_t count = 0;
        if (stream->read(payload + have, missing, 1, NULL, &count) != WD_OBJECT_OK || count == 0 ||
            count > missing) {
            wd_log_error("failed to read wendrel message payload from stream");
            return false;
        }
        have += count;
        rctx->received += count;
    }
    return true;
}

}  // namespace

bool wd_wendrel_message_rctx_init(wd_wendrel_message_rctx *rctx) {
    wd_assert(rctx != NULL);
    memset(rctx, 0, sizeof *rctx);
    void *memory = wd_malloc(WD_WENDREL_RCTX_SIZE);
    if (!memory)
        return false;
    rctx->ring.alloc = wd_memref{memory, WD_WENDREL_RCTX_SIZE};
    rctx->owned = true;
    return true;
}

void wd_wendrel_message_rctx_reset(wd_wendrel_message_rctx *rctx) {
    wd_assert(rctx != NULL);
    rctx->ring.filled_begin = 0;
    rctx->ring.filled_end = 0;
    wd_wendrel_message_destroy(rctx->message);
    rctx->message = NULL;
    rctx->payload_length = 0;
}

void wd_wendrel_message_rctx_deinit(wd_wendrel_message_rctx *rctx) {
    wd_assert(rctx != NULL);
    wd_wendrel_message_rctx_reset(rctx);
    if (rctx->owned)
        wd_free(const_cast<void *>(rctx->ring.alloc.ptr));
    rctx->ring.alloc = wd_memref{NULL, 0};
    rctx->owned = false;
}

wd_wendrel_message *wd_wendrel_message_read(wd_i_stream *stream, wd_wendrel_message_rctx *rctx) {
    wd_assert(stream != NULL && rctx != NULL && rctx->ring.alloc.ptr != NULL);
    wd_wendrel_message_destroy(rctx->message);
    rctx->message = wd_wendrel_message_create(WD_WENDREL_MESSAGE_TYPE_DISCONNECT);
    if (!rctx->message) {
        wd_log_error("failed to read wendrel message: out of memory");
        return NULL;
    }
    bool ok = internal__fill(stream, rctx, WD_WENDREL_MESSAGE_HEADER_SIZE);
    if (ok && internal__take(&rctx->ring, rctx->header, WD_WENDREL_MESSAGE_HEADER_SIZE) !=
                  WD_WENDREL_MESSAGE_HEADER_SIZE) {
        wd_log_error("failed to read wendrel message header from ring buffer");
        ok = false;
    }
    ok = ok && internal__decode_header(rctx, rctx->message);
    if (ok && rctx->message->payload)
        ok = internal__read_payload(stream, rctx, rctx->message);
    wd_wendrel_message *message = rctx->message;
    rctx->message = NULL;
    if (!ok) {
        wd_wendrel_message_destroy(message);
        return NULL;
    }
    return message;
}

void wd_wendrel_message_encode_header(const wd_wendrel_message *message,
                                      uint8_t header[WD_WENDREL_MESSAGE_HEADER_SIZE]) {
    memset(header, 0, WD_WENDREL_MESSAGE_HEADER_SIZE);
    header[0] = (uint8_t)message->message_type;
    if (message->payload) {
        uint32_t field = (uint32_t)(wd_buffer_get_size(message->payload) - 1);
        header[1] = (uint8_t)(field >> 16);
        header[2] = (uint8_t)(field >> 8);
        header[3] = (uint8_t)field;
    }
    wd_put_u64_le(header + 4, message->src_channel_id);
    wd_put_u64_le(header + 12, message->seqn);
    wd_put_u64_le(header + 20, message->ack);
    wd_put_u64_le(header + 28, message->dst_channel_id);
    wd_put_u64_le(header + 36, message->packet_id);
}

bool wd_wendrel_message_write(wd_i_stream *stream, const wd_wendrel_message *message) {
    wd_assert(stream != NULL && message != NULL);
    uint32_t type = message->message_type;
    size_t length = message->payload ? wd_buffer_get_size(message->payload) : 0;
    // The constructors build nothing else; anything else has no wire form.
    if (type >= WD_WENDREL_MESSAGE_TYPE__COUNT ||
        wd_wendrel_message_type_has_payload(type) != (message->payload != NULL) ||
        (message->payload && (length == 0 || length > WD_WENDREL_MESSAGE_MAX_LENGTH))) {
        wd_log_error("failed to write wendrel message: malformed message (type %u, length %zu)",
                     type, length);
        return false;
    }
    uint8_t buffer[k_single_write];
    wd_wendrel_message_encode_header(message, buffer);
    if (!message->payload)
        return stream->write(buffer, WD_WENDREL_MESSAGE_HEADER_SIZE) == WD_OBJECT_OK;
    if (WD_WENDREL_MESSAGE_HEADER_SIZE + length <= k_single_write) {
        memcpy(buffer + WD_WENDREL_MESSAGE_HEADER_SIZE, wd_buffer_get_data(message->payload),
               length);
        return stream->write(buffer, WD_WENDREL_MESSAGE_HEADER_SIZE + length) == WD_OBJECT_OK;
    }
    wd_stream_piece pieces[2] = {{buffer, WD_WENDREL_MESSAGE_HEADER_SIZE},
                                 {wd_buffer_get_data(message->payload), length}};
    return stream->writev(pieces, 2) == WD_OBJECT_OK;
}
