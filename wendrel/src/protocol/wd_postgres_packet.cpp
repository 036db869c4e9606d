// The message object, the startup packet and the stream readers and writers.
#include <atomic>
#include <ctype.h>
#include <stdio.h>

#include "stream/wd_i_stream.hpp"
#include "object/wd_i_object.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "protocol/wd_postgres.hpp"

// A new message's buffer: enough for most client messages without growth.
static constexpr size_t WD_POSTGRES_PACKET_CAPACITY = 1024;
// A message body arrives in pieces of at most this size, and storage grows
// only as its bytes arrive, so a length field alone cannot make the pooler
// reserve memory up to the limit.
static constexpr size_t WD_POSTGRES_READ_STEP = 65536;

static std::atomic<uint64_t> g_packet_ids{0};

static void internal__packet_link(wd_postgres_packet *packet) {
    wd_list_init(&packet->link);
    // The atomic increment keeps ids distinct when several threads create messages at once.
    packet->id = g_packet_ids.fetch_add(1) + 1;
}

bool wd_postgres_packet_init(wd_postgres_packet *packet) {
    wd_assert(packet != NULL);
    // On failure data is left NULL and link and id are not set, so the packet must not be queued,
    // though deinit still accepts it.
    packet->data = wd_buffer_create(WD_POSTGRES_PACKET_CAPACITY);
    if (!packet->data)
        return false;
    internal__packet_link(packet);
    return true;
}

wd_postgres_packet *wd_postgres_packet_create() {
    auto *packet = static_cast<wd_postgres_packet *>(wd_calloc(sizeof(wd_postgres_packet)));
    if (!packet)
        return NULL;
    if (!wd_postgres_packet_init(packet)) {
        // A plain free is enough, since the failed init left no buffer behind.
        wd_free(packet);
        return NULL;
    }
    return packet;
}

void wd_postgres_packet_init_with_data(wd_postgres_packet *packet, wd_buffer *data) {
    wd_assert(packet != NULL && data != NULL);
    // The packet takes over the buffer, and deinit will destroy it; the caller must not free it as
    // well.
    packet->data = data;
    internal__packet_link(packet);
}

wd_postgres_packet *wd_postgres_packet_create_with_data(wd_buffer *data) {
    auto *packet = static_cast<wd_postgres_packet *>(wd_calloc(sizeof(wd_postgres_packet)));
    // On NULL the buffer has not been taken over and still belongs to the caller.
    if (!packet)
        return NULL;
    wd_postgres_packet_init_with_data(packet, data);
    return packet;
}

void wd_postgres_packet_deinit(wd_postgres_packet *packet) {
    wd_assert(packet != NULL);
    if (packet->data)
        wd_buffer_destroy(packet->data);
    // Clearing the pointer makes a second deinit do nothing instead of destroying the buffer
    // twice.
    packet->data = NULL;
}

void wd_postgres_packet_destroy(wd_postgres_packet *packet) {
    wd_postgres_packet_deinit(packet);
    wd_free(packet);
}

char wd_postgres_packet_type(const wd_postgres_packet *packet) {
    wd_assert(packet != NULL && packet->data != NULL && packet->data->size >= 5);
    return packet->data->ptr[0];
}

wd_memref wd_postgres_packet_payload(const wd_postgres_packet *packet) {
    wd_assert(packet != NULL && packet->data != NULL && packet->data->size >= 5);
    // Skips the type byte and the four length bytes. The result is a view into the packet's own
    // buffer, valid only as long as that storage stays in place.
    return wd_memref{packet->data->ptr + 5, packet->data->size - 5};
}

// Password, SASL and token messages ('p') and authentication requests ('R',
// which carry the server's SCRAM messages) never reach the log.
static bool internal__payload_is_secret(char type) { return type == 'p' || type == 'R'; }

void wd_postgres_packet_dump(const wd_postgres_packet *packet) {
    // Checked first, so that with debug logging off no text is built and the packet is not even
    // examined.
    if (wd_log_level() > WD_LOG_DEBUG)
        return;
    wd_assert(packet != NULL);
    char type = wd_postgres_packet_type(packet);
    wd_memref payload = wd_postgres_packet_payload(packet);
    unsigned long long id = (unsigned long long)packet->id;
    if (payload.size == 0) {
        wd_log_debug("[trace:%016llx] packet '%c'", id, type);
        return;
    }
    if (internal__payload_is_secret(type)) {
        wd_log_debug("[trace:%016llx] packet '%c' <%zu bytes hidden>", id, type, payload.size);
        return;
    }
    // The payload as text, within its own bounds (it need not end in NUL);
    // other bytes, NUL included, print as '.'.
    char text[WD_LOG_LINE_SIZE];
    // A long payload is cut to fit the line, with one byte kept for the terminating NUL that %s
    // needs.
    size_t n = payload.size < sizeof text - 1 ? payload.size : sizeof text - 1;
    // Read as unsigned because isprint is undefined for the negative values a plain char may give
    // for bytes above 127.
    const unsigned char *p = static_cast<const unsigned char *>(payload.ptr);
    for (size_t i = 0; i < n; ++i)
        text[i] = isprint(p[i]) ? (char)p[i] : '.';
    text[n] = '\0';
    wd_log_debug("[trace:%016llx] packet '%c' %s", id, type, text);
}

bool wd_postgres_startup_packet_init(wd_postgres_startup_packet *startup) {
    wd_assert(startup != NULL);
    // Starts with no capacity; the reader sizes the buffer once the packet's head has arrived.
    return wd_buffer_init(&startup->buffer, 0);
}

void wd_postgres_startup_packet_deinit(wd_postgres_startup_packet *startup) {
    wd_assert(startup != NULL);
    wd_buffer_deinit(&startup->buffer);
}

// Returns static strings and never NULL, so the result can go straight into a log line and must
// not be freed.
const char *wd_postgres_startup_packet_type_name(uint32_t code) {
    switch (code) {
    case WD_POSTGRES_STARTUP_UNDEFINED: return "POSTGRES_STARTUP_PACKET_TYPE_UNDEFINED";
    case WD_POSTGRES_STARTUP_3_0: return "POSTGRES_STARTUP_PACKET_TYPE_3_0";
    case WD_POSTGRES_STARTUP_CANCEL: return "POSTGRES_STARTUP_PACKET_TYPE_CANCEL";
    case WD_POSTGRES_STARTUP_SSL: return "POSTGRES_STARTUP_PACKET_TYPE_SSL";
    case WD_POSTGRES_STARTUP_GSS: return "POSTGRES_STARTUP_PACKET_TYPE_GSS";
    case WD_POSTGRES_STARTUP_WENDREL_TOKEN: return "POSTGRES_STARTUP_PACKET_TYPE_WENDREL_TOKEN";
    default: return "<unknown>";
    }
}

static bool internal__read_exact(wd_i_stream *stream, void *destination, size_t n) {
    size_t count = 0;
    // A short read is a failure even when the stream reports success, so callers never parse a
    // half-filled head.
    return stream->read(destination, n, n, NULL, &count) == WD_OBJECT_OK && count == n;
}

// Reads the bytes from `have` to `total` into the buffer, growing it piece by piece.
static bool internal__read_body(wd_i_stream *stream, wd_buffer *buffer, size_t have, size_t total) {
    while (have < total) {
        // The first step is 64 KiB and later ones equal what has already arrived, so the size
        // about doubles. For a total of 300001 bytes with 5 present, the buffer grows to 65541,
        // 131082, 262164 and then 300001. A peer must send that much before the next, larger step
        // is reserved.
        size_t step = have < WD_POSTGRES_READ_STEP ? WD_POSTGRES_READ_STEP : have;
        size_t want = total - have < step ? total : have + step;
        if (!wd_buffer_resize(buffer, want))
            return false;
        if (!internal__read_exact(stream, buffer->ptr + have, want - have))
            return false;
        have = want;
    }
    return true;
}

bool wd_postgres_read_packet(wd_i_stream *stream, wd_postgres_packet *packet, int32_t max_length) {
    wd_assert(stream != NULL && packet != NULL && packet->data != NULL);
    wd_postgres_packet_header_t head;
    if (!internal__read_exact(stream, &head, sizeof head))
        return false;
    int32_t length = (int32_t)wd_postgres_get_u32(head.length);
    // A length field of 2^31 or more turns negative in the cast and is refused by the lower bound,
    // whatever limit the caller passes.
    if (length < 4 || length > max_length)
        return false;
    // The packet's buffer is reused from its start, overwriting an earlier message. After a false
    // return its contents may be partial and must not be used.
    if (!wd_buffer_resize(packet->data, sizeof head))
        return false;
    memcpy(packet->data->ptr, &head, sizeof head);
    // One is added for the type byte, which the length leaves out: a length of 4 gives a total of
    // 5, and nothing more is read. Widening before adding keeps the largest limit, 2147483647,
    // from overflowing.
    return internal__read_body(stream, packet->data, sizeof head, (size_t)length + 1);
}

bool wd_postgres_read_startup_packet(wd_i_stream *stream, wd_postgres_startup_packet *startup) {
    wd_assert(stream != NULL && startup != NULL);
    wd_postgres_startup_packet_header_t head;
    if (!internal__read_exact(stream, &head, sizeof head))
        return false;
    uint32_t length = wd_postgres_get_u32(head.length);
    // This length covers the whole packet, as there is no type byte. Accepted values run from 8, a
    // bare head with no body, to 9999.
    if (length < sizeof head || length >= WD_POSTGRES_STARTUP_MAX_LENGTH)
        return false;
    if (!wd_buffer_resize(&startup->buffer, sizeof head))
        return false;
    memcpy(startup->buffer.ptr, &head, sizeof head);
    // The length is already the total, so nothing is added here, unlike for a regular message.
    return internal__read_body(stream, &startup->buffer, sizeof head, length);
}

bool wd_postgres_write_packet(wd_i_stream *stream, const wd_postgres_packet *packet) {
    wd_assert(stream != NULL && packet != NULL && packet->data != NULL);
    // The bytes go out as they stand, so the length field inside must already match the buffer's
    // size.
    return stream->write(packet->data->ptr, packet->data->size) == WD_OBJECT_OK;
}

bool wd_postgres_write_startup_packet(wd_i_stream *stream,
                                      const wd_postgres_startup_packet *startup) {
    wd_assert(stream != NULL && startup != NULL);
    // Likewise sent unchanged, head included; the packet must have been built or read in full
    // before.
    return stream->write(startup->buffer.ptr, startup->buffer.size) == WD_OBJECT_OK;
}
