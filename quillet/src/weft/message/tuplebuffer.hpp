// Tuple buffers: rows batched into one MT_TUPLES body that the receiver reads
// in place, and the reassembly buffer of a message that came in chunks.  No
// server code (the unit tests compile it alone): memory and broken
// invariants go through the weft platform.
//
// Rows travel in the host's minimal-tuple form: a heap tuple without its
// first 8 bytes, whose first 4 bytes hold the minimal tuple's length.  In a
// body every tuple starts at a multiple of 8 from the start of the data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillet {

inline constexpr uint32_t MINIMAL_TUPLE_OFFSET_BYTES = 8;
inline constexpr size_t TUPLES_BODY_PADDING = 6;  // puts the first tuple at message byte 40
inline constexpr uint32_t BIG_MESSAGE_MAX_PAYLOAD = 0x3FFFFFFF;

// Largest payload of one tuple buffer: what fits in a message of max_message
// bytes besides 34 bytes of header and type and 6 of padding.
inline size_t tuple_buffer_max_data_size(uint32_t max_message) { return max_message - 40; }

struct TupleBuffer {
    char *curptr;  // write position, read position, or end of the reassembled bytes
    int32_t max_datalen;
    char *buf;            // null when the handle is empty
    uint32_t count;       // next expected chunk (reassembly)
    uint32_t bytes_left;  // bytes still missing (reassembly)
};

void TupleBufferCreate(TupleBuffer *handle, size_t size);
bool TupleBufferHandleInitialized(const TupleBuffer *handle);
int TupleBufferDataSize(const TupleBuffer *handle);
int TupleBufferFreeSpace(const TupleBuffer *handle);
void TupleBufferReset(TupleBuffer *handle);
void TupleBufferFree(TupleBuffer *handle);
bool TupleBufferFinished(const TupleBuffer *handle);

// Appends one tuple given as a heap tuple's bytes (t_data, t_len); true when
// it does not fit (nothing written).
bool TupleBufferStore(TupleBuffer *handle, const char *heap_tuple, uint32_t heap_len,
                      size_t max_data_size);

// A reader over a received body: buf is the start of the tuple data (after
// the padding), max_datalen its length.  Returns the next minimal tuple and
// its length, or null at the end.  A length that runs past the body is a
// protocol violation of the sender: false with *bad set, nothing read.
struct TupleBufferNext {
    const char *tuple;  // the minimal tuple, in place
    uint32_t length;
};
bool TupleBufferGetNext(TupleBuffer *reader, TupleBufferNext *out, bool *bad);

// Reassembly.  The buffer grows with the bytes that arrive (a peer that
// announces more than it sends costs only what it sent); total is checked
// against the largest value the receiver can hold.
enum class ChunkResult { Ok, NotStarted, Misordered, TooLong };
void TupleBufferStartAssembly(TupleBuffer *handle, uint32_t total);
ChunkResult TupleBufferStoreChunk(TupleBuffer *handle, const char *bytes, size_t length,
                                  uint32_t chunk_number);

}  // namespace quillet
