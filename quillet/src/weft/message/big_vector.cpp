// Chunks of a big message (see big_vector.hpp).
#include "weft/message/big_vector.hpp"

#include <algorithm>
#include <cstring>

#include "weft/message/tuplebuffer.hpp"
#include "weft/shm/weft_platform.hpp"

namespace quillet {

namespace {

// Reads a gather list from the front without copying the payload.
struct GatherReader {
    const shm_mqe_iovec *iov;
    int count;
    // index and offset mark the next unread byte. After advance, offset lies inside iov[index] or
    // index equals count.
    int index;
    size_t offset;

    // Copies n bytes into dst (the list holds them: the caller checked).
    void take(char *dst, size_t n) {
        while (n > 0) {
            size_t part = std::min(n, iov[index].len - offset);
            memcpy(dst, iov[index].data + offset, part);
            dst += part;
            n -= part;
            advance(part);
        }
    }
    // Appends up to n bytes to out as slices of the list; returns how many.
    size_t slice(size_t n, shm_mqe_iovec *out, int *out_count) {
        // The slices point into the caller's buffers, so those must stay valid until the chunk has
        // been emitted.
        size_t done = 0;
        while (done < n && index < count) {
            size_t part = std::min(n - done, iov[index].len - offset);
            if (part > 0)
                out[(*out_count)++] = {iov[index].data + offset, part};
            done += part;
            advance(part);
        }
        return done;
    }
    void advance(size_t n) {
        offset += n;
        // Also steps over empty entries, so a zero-length slice cannot stall the readers.
        while (index < count && offset >= iov[index].len) {
            offset -= iov[index].len;
            index++;
        }
    }
};

}  // namespace

// Works in one pass: the header is copied into head and patched for each chunk, while the payload
// is only referenced. emit must use or copy the list before it returns, since head and out are
// rewritten for the next chunk.
BigVectorResult weft_split_big_vector(const shm_mqe_iovec *iov, int count, size_t size,
                                      uint32_t max_message, BigChunkEmit emit, void *arg) {
    GatherReader reader{iov, count, 0, 0};
    reader.advance(0);
    // Header, type, trace points, and the 6 bytes of the first chunk's body.
    char head[MP_TRACED_BODY_OFFSET + 6];
    if (size < MP_TYPED_SIZE)
        return BigVectorResult::LengthMismatch;
    reader.take(head, MP_TYPED_SIZE);
    MpMessage msg;
    memcpy(&msg, head, sizeof(msg));
    // The header must describe exactly the bytes given, as the payload size is derived from size.
    if (size != msg.header.len)
        return BigVectorResult::LengthMismatch;
    size_t h = MP_TYPED_SIZE;
    if (msg.header.flags & MpFlag_WithTracepoints) {
        if (size < MP_TRACED_BODY_OFFSET)
            return BigVectorResult::LengthMismatch;
        reader.take(head + MP_TYPED_SIZE, MP_TRACEPOINTS_SIZE);
        // Every chunk repeats these h bytes, trace points included.
        h = MP_TRACED_BODY_OFFSET;
    }
    size_t payload = size - h;
    if (payload > BIG_MESSAGE_MAX_PAYLOAD)
        return BigVectorResult::TooLarge;
    uint16_t flags = msg.header.flags;
    uint16_t type = msg.MT_TYPE;
    uint16_t chunk_flags = flags & ~MpFlag_Closing;

    WeftPlatform &p = weft_platform();
    // A slice list no longer than the caller's list plus the header.
    auto *out = static_cast<shm_mqe_iovec *>(
        p.alloc(p.current_context(), sizeof(shm_mqe_iovec) * (static_cast<size_t>(count) + 2)));
    size_t left = payload;
    uint32_t number = 0;
    // The test on number lets a message with no payload still produce one chunk, which is both
    // first and last.
    while (number == 0 || left > 0) {
        size_t prefix = number == 0 ? 6 : 4;
        uint16_t chunk_type = number == 0 ? MT_BIG_VECTOR_FIRST : MT_BIG_VECTOR_NEXT;
        // max_message must exceed h + prefix for the loop to advance. With h = 34, a limit of 8192
        // and a payload of 20000, the parts are 8152, 8154 and 3694 bytes.
        size_t room = max_message - h - prefix;
        size_t part = std::min(left, room);
        uint32_t len = static_cast<uint32_t>(h + prefix + part);
        bool last = part == left;
        // MpFlag_Closing, if set, goes out only with the last chunk, after all the payload before
        // it.
        uint16_t this_flags = last ? (flags | MpFlag_Reuse) : chunk_flags;
        if (number > 0)
            this_flags |= MpFlag_Reuse;
        memcpy(head + offsetof(MpHeader, len), &len, sizeof(len));
        memcpy(head + offsetof(MpHeader, flags), &this_flags, sizeof(this_flags));
        memcpy(head + MP_HEADER_SIZE, &chunk_type, sizeof(chunk_type));
        // With h = 34 the total fills bytes 34 to 37 and the original type bytes 38 and 39; memcpy
        // is used because these offsets need not be aligned.
        if (number == 0) {
            uint32_t total = static_cast<uint32_t>(payload);
            memcpy(head + h, &total, 4);
            memcpy(head + h + 4, &type, 2);
        } else {
            memcpy(head + h, &number, 4);
        }
        int n = 0;
        out[n++] = {head, h + prefix};
        reader.slice(part, out, &n);
        emit(out, n, len, number, arg);
        left -= part;
        number++;
    }
    p.release(out);
    return BigVectorResult::Ok;
}

}  // namespace quillet
