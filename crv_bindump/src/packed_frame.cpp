// Packed framing (see packed_frame.hpp).
#include "packed_frame.hpp"

#include <cstdlib>
#include <cstring>

bool packed_append(PackedBuffer &buf, size_t &capacity, const char *chunk, size_t n,
                   PackedFlush flush, bool *grew) {
    const size_t frame = n + 4;
    *grew = false;
    if (buf.data == nullptr) {
        // The larger of the two, so an oversized first chunk needs no second allocation.
        size_t size = capacity > frame ? capacity : frame;
        buf.data = static_cast<char *>(malloc(size));
        if (buf.data == nullptr)
            return false;
        buf.allocated = size;
        buf.used = 0;
    }
    // The first comparison keeps the unsigned subtraction from wrapping when capacity has dropped
    // below used. With capacity 20 and 20 bytes used, a 5-byte frame flushes first.
    if (capacity < buf.used || capacity - buf.used < frame)
        packed_flush(buf, flush);
    // A frame larger than the capacity has also failed the test above, so the buffer is already
    // empty here and growing cannot mix it with queued frames.
    if (capacity < frame) {
        *grew = true;
        char *bigger = static_cast<char *>(realloc(buf.data, frame));
        // After a failed realloc the old block is still valid and still owned by buf, so
        // packed_release can free it.
        if (bigger == nullptr)
            return false;
        buf.data = bigger;
        buf.allocated = frame;
        capacity = frame;
    }
    if (buf.allocated < capacity) {
        // The capacity was raised by a later option while this buffer lived.
        char *bigger = static_cast<char *>(realloc(buf.data, capacity));
        if (bigger == nullptr)
            return false;
        buf.data = bigger;
        buf.allocated = capacity;
    }
    unsigned char *p = reinterpret_cast<unsigned char *>(buf.data + buf.used);
    // Written byte by byte, so the order does not depend on the host: a chunk of 100 bytes gets
    // the prefix 0, 0, 0, 100.
    p[0] = static_cast<unsigned char>(n >> 24);
    p[1] = static_cast<unsigned char>(n >> 16);
    p[2] = static_cast<unsigned char>(n >> 8);
    p[3] = static_cast<unsigned char>(n);
    memcpy(p + 4, chunk, n);
    buf.used += frame;
    return true;
}

void packed_flush(PackedBuffer &buf, PackedFlush flush) {
    if (buf.data != nullptr && buf.used > 0) {
        size_t n = buf.used;
        // Emptied first: the flush may leave by an error, and the frames are
        // gone either way.
        buf.used = 0;
        flush(buf.data, n);
    }
}

void packed_release(PackedBuffer &buf) {
    free(buf.data);
    buf = PackedBuffer{};
}
