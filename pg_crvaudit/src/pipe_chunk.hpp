// The audit pipe's chunk format: backends cut each record into chunks of
// at most 4096 bytes, each written with one write call, so chunks of
// different processes never interleave inside a chunk (writes up to
// PIPE_BUF are atomic).  The logger worker reassembles records per sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace crvaudit {

inline constexpr size_t kChunkHeaderSize = 9;
inline constexpr size_t kChunkMaxSize = 4096;
inline constexpr size_t kChunkMaxPayload = kChunkMaxSize - kChunkHeaderSize;  // 4087

inline constexpr uint8_t kChunkLast = 0x01;
// First chunk of a record.  A sender that gives up on a record part-way
// (the pipe stayed full) writes the whole record elsewhere; its chunks
// already in the pipe must not become the start of its next record.
inline constexpr uint8_t kChunkFirst = 0x02;
inline constexpr uint8_t kChunkText = 0x10;  // fallback text record
inline constexpr uint8_t kChunkCsv = 0x20;   // CSV record

// Destinations as the settings give them.
inline constexpr int kDestFallbackText = 1;
inline constexpr int kDestSyslog = 2;
inline constexpr int kDestCsv = 8;

inline uint8_t chunk_flags_for(int destination) {
    return destination == kDestFallbackText ? kChunkText : destination == kDestCsv ? kChunkCsv : 0;
}

// Fills `chunk` (room for kChunkMaxSize) with one chunk; returns its size.
inline size_t build_chunk(uint8_t *chunk, const char *payload, uint16_t len, int32_t pid,
                          uint8_t flags) {
    chunk[0] = 0;
    chunk[1] = 0;
    std::memcpy(chunk + 2, &len, sizeof len);
    std::memcpy(chunk + 4, &pid, sizeof pid);
    chunk[8] = flags;
    std::memcpy(chunk + kChunkHeaderSize, payload, len);
    return kChunkHeaderSize + len;
}

// Calls `write_one(const uint8_t *chunk, size_t size)` once per chunk of
// the record; only the first chunk carries kChunkFirst, only the last
// kChunkLast.
template <class WriteOne>
void for_each_pipe_chunk(const char *data, size_t len, int destination, int32_t pid,
                         WriteOne &&write_one) {
    uint8_t chunk[kChunkMaxSize];
    uint8_t flags = uint8_t(chunk_flags_for(destination) | kChunkFirst);
    while (len > kChunkMaxPayload) {
        write_one(chunk, build_chunk(chunk, data, uint16_t(kChunkMaxPayload), pid, flags));
        flags = uint8_t(flags & ~kChunkFirst);
        data += kChunkMaxPayload;
        len -= kChunkMaxPayload;
    }
    write_one(chunk, build_chunk(chunk, data, uint16_t(len), pid, uint8_t(flags | kChunkLast)));
}

}  // namespace crvaudit
