// Tuple buffers and reassembly (see tuplebuffer.hpp).
#include "weft/message/tuplebuffer.hpp"

#include <algorithm>
#include <cstring>

#include "weft/shm/weft_platform.hpp"

namespace quillet {

namespace {

// Manages one flat buffer that serves three uses: packing outgoing tuples, walking the tuples of a
// received body, and joining the chunks of a large value. The same curptr marks the end of the
// written bytes while storing and the read position while reading, with max_datalen as the limit
// in both. Store and GetNext must agree on the layout, in which each tuple starts at a multiple of
// 8 from buf and begins with its own length. Assembly starts with TupleBufferStartAssembly and
// then tracks progress in count and bytes_left.
void check_handle(const TupleBuffer *handle) {
    if ((handle->buf == nullptr) != (handle->curptr == nullptr))
        WEFT_CHECK_FAILED("!handle->buf == !handle->curptr", "tuplebuffer handle is inconsistent");
    // curptr may equal the end: that is a full buffer, or a body read to its end.
    if (handle->buf != nullptr &&
        (handle->curptr < handle->buf || handle->curptr > handle->buf + handle->max_datalen))
        WEFT_CHECK_FAILED("handle->curptr <= handle->buf + handle->max_datalen",
                          "tuplebuffer is broken");
}

// Bytes needed to reach the next multiple of 8: 13 gives 3, while 16 gives 0 because the outer
// mask turns 8 into 0.
size_t pad_to_8(size_t size) { return (8 - (size & 7)) & 7; }

}  // namespace

void TupleBufferCreate(TupleBuffer *handle, size_t size) {
    if (handle->buf != nullptr || handle->curptr != nullptr)
        WEFT_CHECK_FAILED("!handle->buf && !handle->curptr", "tuplebuffer already exists!");
    WeftPlatform &p = weft_platform();
    // A null buf means "not created", so even size 0 allocates one byte; max_datalen still says 0.
    handle->buf = static_cast<char *>(p.alloc(p.current_context(), size > 0 ? size : 1));
    handle->curptr = handle->buf;
    handle->max_datalen = static_cast<int32_t>(size);
    handle->count = 0;
    handle->bytes_left = 0;
}

bool TupleBufferHandleInitialized(const TupleBuffer *handle) {
    check_handle(handle);
    return handle->buf != nullptr;
}

int TupleBufferDataSize(const TupleBuffer *handle) {
    return static_cast<int>(handle->curptr - handle->buf);
}

int TupleBufferFreeSpace(const TupleBuffer *handle) {
    int free_space = handle->max_datalen - TupleBufferDataSize(handle);
    if (free_space < 0)
        WEFT_CHECK_FAILED("free space >= 0", "tuplebuffer is broken");
    return free_space;
}

// Only rewinds: the memory stays for reuse, and count and bytes_left keep their values.
void TupleBufferReset(TupleBuffer *handle) {
    if (!TupleBufferHandleInitialized(handle))
        WEFT_CHECK_FAILED("TupleBufferHandleInitialized(handle)",
                          "tupleBuffer should be initialized first!");
    handle->curptr = handle->buf;
}

// Accepts a handle that was never created. Clearing it afterwards lets TupleBufferCreate accept it
// again.
void TupleBufferFree(TupleBuffer *handle) {
    check_handle(handle);
    if (handle->buf != nullptr)
        weft_platform().release(handle->buf);
    *handle = TupleBuffer{};
}

// Trailing padding still counts as unread here, until TupleBufferGetNext skips it and moves curptr
// to the end.
bool TupleBufferFinished(const TupleBuffer *handle) {
    return handle->curptr >= handle->buf + handle->max_datalen;
}

// Returns true when the tuple does not fit, with nothing written, and false once it is stored.
// With 45 bytes used and heap_len 60, pad is 3 and length 52, so the tuple starts at 48 and ends
// at 100; a limit of 99 would return true. A tuple too big for an empty buffer gets true however
// often it is retried.
bool TupleBufferStore(TupleBuffer *handle, const char *heap_tuple, uint32_t heap_len,
                      size_t max_data_size) {
    if (handle->buf == nullptr || heap_tuple == nullptr)
        WEFT_CHECK_FAILED("handle->buf != NULL && HeapTupleIsValid(htup)", "invalid arguments");
    size_t size = static_cast<size_t>(TupleBufferDataSize(handle));
    if (size > max_data_size)
        WEFT_CHECK_FAILED("data size <= TUPLE_BUFFER_MAX_DATA_SIZE", "tuplebuffer is broken");
    // Without this the unsigned subtraction below could wrap to a huge length.
    if (heap_len <= MINIMAL_TUPLE_OFFSET_BYTES)
        WEFT_CHECK_FAILED("htup->t_len > MINIMAL_TUPLE_OFFSET", "looks like tuple is broken");
    size_t pad = pad_to_8(size);
    uint32_t length = heap_len - MINIMAL_TUPLE_OFFSET_BYTES;
    if (static_cast<size_t>(TupleBufferFreeSpace(handle)) < pad + length)
        return true;
    memset(handle->curptr, 0, pad);
    char *at = handle->curptr + pad;
    memcpy(at, heap_tuple + MINIMAL_TUPLE_OFFSET_BYTES, length);
    // Overwrites the first four bytes just copied, which belong to the heap header, with the
    // length word that TupleBufferGetNext reads.
    memcpy(at, &length, sizeof(length));
    handle->curptr = at + length;
    check_handle(handle);
    return false;
}

// A false result has two meanings: the body is used up when bad is false, malformed when it is
// true. On a malformed tuple curptr stays where it was. The tuple handed out points into the
// buffer and is not copied, so it must not outlive it.
bool TupleBufferGetNext(TupleBuffer *reader, TupleBufferNext *out, bool *bad) {
    *bad = false;
    char *end = reader->buf + reader->max_datalen;
    if (reader->curptr > end)
        WEFT_CHECK_FAILED("handle->curptr <= handle->buf + handle->max_datalen",
                          "tuplebuffer is broken!");
    size_t offset = static_cast<size_t>(reader->curptr - reader->buf);
    // Padding may step beyond the body: a 45-byte body gives offset 48, which the next test treats
    // as the end. That test also keeps the later subtractions from wrapping.
    offset += pad_to_8(offset);
    if (offset >= static_cast<size_t>(reader->max_datalen)) {
        // Only padding may follow the last tuple.
        reader->curptr = end;
        return false;
    }
    uint32_t length;
    if (static_cast<size_t>(reader->max_datalen) - offset < sizeof(length)) {
        *bad = true;
        return false;
    }
    memcpy(&length, reader->buf + offset, sizeof(length));
    // A tuple carries at least its length word and the header fields after
    // it; one that claims to run past the body is refused before use.
    if (length < 16 || length > static_cast<size_t>(reader->max_datalen) - offset) {
        *bad = true;
        return false;
    }
    out->tuple = reader->buf + offset;
    out->length = length;
    reader->curptr = reader->buf + offset + length;
    return true;
}

// The handle must be empty. The value is complete when bytes_left reaches 0, not when
// TupleBufferFinished says so: with 3 MiB announced, the first 1 MiB fills the buffer while 2 MiB
// are still due.
void TupleBufferStartAssembly(TupleBuffer *handle, uint32_t total) {
    // Start with at most one message's worth; grown as chunks arrive.
    TupleBufferCreate(handle, std::min<size_t>(total, 1u << 20));
    handle->max_datalen = static_cast<int32_t>(std::min<size_t>(total, 1u << 20));
    handle->bytes_left = total;
    handle->count = 0;
}

ChunkResult TupleBufferStoreChunk(TupleBuffer *handle, const char *bytes, size_t length,
                                  uint32_t chunk_number) {
    if (handle->buf == nullptr)
        return ChunkResult::NotStarted;
    // Chunks count from 0, so a repeated or skipped one is refused here. Every refusal leaves the
    // handle unchanged.
    if (chunk_number != handle->count)
        return ChunkResult::Misordered;
    if (length > handle->bytes_left)
        return ChunkResult::TooLong;
    size_t used = static_cast<size_t>(TupleBufferDataSize(handle));
    size_t capacity = static_cast<size_t>(handle->max_datalen);
    // With 3 MiB announced and 1 MiB full, a 512 KiB chunk grows the buffer to 2 MiB; the next
    // growth, from a full 2 MiB, stops at 3 MiB.
    if (used + length > capacity) {
        // Doubling, capped by what is still announced.
        size_t wanted =
            std::max(used + length, std::min<size_t>(capacity * 2, used + handle->bytes_left));
        WeftPlatform &p = weft_platform();
        char *grown = static_cast<char *>(p.alloc(p.current_context(), wanted));
        memcpy(grown, handle->buf, used);
        p.release(handle->buf);
        handle->buf = grown;
        // curptr pointed into the released block, so it is set again from the bytes used.
        handle->curptr = grown + used;
        handle->max_datalen = static_cast<int32_t>(wanted);
    }
    memcpy(handle->curptr, bytes, length);
    handle->curptr += length;
    handle->bytes_left -= static_cast<uint32_t>(length);
    handle->count++;
    return ChunkResult::Ok;
}

}  // namespace quillet
