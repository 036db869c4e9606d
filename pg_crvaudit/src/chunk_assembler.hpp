// Reassembling audit records from the pipe's chunks in the logger worker.
// Chunks of different senders interleave; each sender's chunks arrive in
// order, so a record is gathered per sender process id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pipe_chunk.hpp"

namespace crvaudit {

class ChunkAssembler {
public:
    // `record` receives every whole record; `before_new_record` runs when a
    // sender starts a record (time-based rotation is checked there).
    using RecordFn = void (*)(void *arg, const char *data, size_t len);
    using NewRecordFn = void (*)(void *arg);

    ChunkAssembler(RecordFn record, NewRecordFn before_new_record, void *arg)
        : record_(record), before_new_record_(before_new_record), arg_(arg) {}

    // Room after the bytes held, for the next read.
    uint8_t *space() { return buf_ + held_; }
    size_t space_left() const { return sizeof buf_ - held_; }
    // `n` bytes were read into space(); whole chunks are consumed.
    void added(size_t n);
    // End of the pipe: every gathered record, then any raw bytes held.
    void flush_all();
    size_t held() const { return held_; }

private:
    struct Slot {
        int32_t pid = 0;  // 0: free
        std::string text;
    };
    void dispatch(int32_t pid, uint8_t flags, const char *payload, size_t len);

    RecordFn record_;
    NewRecordFn before_new_record_;
    void *arg_;
    uint8_t buf_[2 * kChunkMaxSize];
    size_t held_ = 0;
    std::vector<Slot> lists_[256];
};

}  // namespace crvaudit
