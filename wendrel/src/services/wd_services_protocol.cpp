// Frames of the services endpoint and its error payloads.  A request's
// length is checked before anything is allocated for it, so a client that
// claims a huge frame costs nothing but its connection.
#include <string.h>

#include "stream/wd_i_stream.hpp"
#include "collections/wd_buffer.hpp"
#include "logger/wd_log.hpp"
#include "services/wd_base_service.hpp"
#include "services/wd_services.hpp"

wd_buffer *wd_services_protocol_read_message(wd_i_stream *stream) {
    uint32_t length = 0;
    size_t count = 0;
    if (stream->read(&length, sizeof length, sizeof length, nullptr, &count) != WD_OBJECT_OK) {
        wd_log_error("[services] failed to read client request length");
        return nullptr;
    }
    // The lower bound is what lets the request handlers read the service and command bytes
    // unchecked. Lengths 2 and 1024 pass; 1 and 1025 end the connection.
    if (length < WD_SERVICES_REQUEST_MIN || length > WD_SERVICES_REQUEST_MAX) {
        wd_log_error("[services] failed to read client request: incorrect message length (%u)",
                     length);
        return nullptr;
    }
    wd_buffer *request = wd_buffer_create(length);
    // The resize sets the buffer's size to the frame length, which the handlers compare against,
    // as the subscription command does with 3.
    if (!request || !wd_buffer_resize(request, length)) {
        if (request)
            wd_buffer_destroy(request);
        wd_log_error(
            "[services] failed to read client request: failed to allocate memory for message");
        return nullptr;
    }
    if (stream->read(request->ptr, length, length, nullptr, &count) != WD_OBJECT_OK) {
        wd_buffer_destroy(request);
        wd_log_error("[services] failed to read client request data");
        return nullptr;
    }
    // Now owned by the caller, who has to destroy it.
    return request;
}

bool wd_services_protocol_write_message(wd_i_stream *stream, const wd_buffer *payload) {
    // The length field has 32 bits: a payload of 4294967296 bytes would be announced as 0, so it
    // is refused.
    if (!payload || payload->size == 0 || payload->size > UINT32_MAX)
        return false;
    uint32_t length = (uint32_t)payload->size;
    // The pieces point at the local length and at the payload itself, so both must stay in place
    // until the write returns.
    const wd_stream_piece pieces[] = {{&length, sizeof length}, {payload->ptr, payload->size}};
    return stream->writev(pieces, 2) == WD_OBJECT_OK;
}

wd_buffer *wd_services_protocol_create_error(uint8_t service, uint8_t command, const char *text) {
    size_t text_length = strlen(text);
    // Room for three head bytes, the four-byte length and the text without its terminating zero:
    // the 19 characters of "Service not started" need 26 bytes.
    wd_buffer *payload = wd_buffer_create(3 + 4 + text_length);
    if (!payload)
        return nullptr;
    const uint8_t head[] = {service, command, 1};
    uint32_t length = (uint32_t)text_length;
    // The appends run in frame order and stop at the first failure; a partly filled payload is
    // destroyed, never returned.
    if (!wd_buffer_append(payload, wd_memref{head, sizeof head}) ||
        !wd_buffer_append(payload, wd_memref{&length, sizeof length}) ||
        !wd_buffer_append(payload, wd_memref{text, text_length})) {
        wd_buffer_destroy(payload);
        return nullptr;
    }
    return payload;
}
