// Packing encoder chunks into CopyData messages: each chunk becomes a frame
// of a 4-byte big-endian length and the chunk, many frames per message.
// Plain memory and a flush callback keep it testable without a server.
#pragma once

#include <cstddef>

struct PackedBuffer {
    char *data = nullptr;
    size_t allocated = 0;
    size_t used = 0;
};

using PackedFlush = void (*)(const char *data, size_t length);

// Appends one chunk of n bytes.  `capacity` is the configured buffer size;
// a chunk that does not fit even an empty buffer grows the buffer and the
// capacity to n + 4, so it still travels as one frame.  `grew` tells the
// caller that happened.  Returns false when memory ran out.
bool packed_append(PackedBuffer &buf, size_t &capacity, const char *chunk, size_t n,
                   PackedFlush flush, bool *grew);

// Sends what the buffer holds (if anything) and empties it.
void packed_flush(PackedBuffer &buf, PackedFlush flush);

// Frees the buffer; the next append allocates a new one.
void packed_release(PackedBuffer &buf);
