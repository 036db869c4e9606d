// Chunk reassembly.
#include "chunk_assembler.hpp"

#include <cstring>

namespace crvaudit {

// Turns the pipe's byte stream back into records. added() cuts the held bytes into chunks and
// passes their payloads to dispatch(), which gathers them by sender in one of 256 slot lists until
// a chunk marked last arrives. A one-chunk record with no slot open skips the lists and goes
// straight to the callback. flush_all() ends the stream by handing out unfinished records as they
// stand.
void ChunkAssembler::dispatch(int32_t pid, uint8_t flags, const char *payload, size_t len) {
    bool last = flags & kChunkLast;
    std::vector<Slot> &list = lists_[uint32_t(pid) % 256];
    Slot *free_slot = nullptr;
    for (Slot &s : list) {
        if (s.pid == pid && (flags & kChunkFirst)) {
            // What is gathered here is a record its sender gave up on and
            // wrote elsewhere whole: dropped, the new record starts afresh.
            s.pid = 0;
            // Swapping with an empty string gives the memory back, which clear() need not do;
            // slots stay in their list for reuse.
            std::string().swap(s.text);
            if (!free_slot)
                free_slot = &s;
            break;
        }
        if (s.pid == pid) {
            s.text.append(payload, len);
            if (last) {
                record_(arg_, s.text.data(), s.text.size());
                s.pid = 0;
                std::string().swap(s.text);
            }
            return;
        }
        if (s.pid == 0 && !free_slot)
            free_slot = &s;
    }
    if (last) {
        before_new_record_(arg_);
        record_(arg_, payload, len);
        return;
    }
    if (!free_slot) {
        list.emplace_back();
        free_slot = &list.back();
    }
    free_slot->pid = pid;
    free_slot->text.assign(payload, len);
    before_new_record_(arg_);
}

void ChunkAssembler::added(size_t n) {
    held_ += n;
    size_t pos = 0;
    // Strictly greater, because a valid chunk has at least one payload byte after its header.
    while (held_ - pos > kChunkHeaderSize) {
        const uint8_t *p = buf_ + pos;
        uint16_t len;
        int32_t pid;
        // Copied out because a chunk can start at any offset, so these fields may be unaligned.
        std::memcpy(&len, p + 2, sizeof len);
        std::memcpy(&pid, p + 4, sizeof pid);
        uint8_t kind = p[8] & (kChunkText | kChunkCsv);
        bool valid = p[0] == 0 && p[1] == 0 && len >= 1 && len <= kChunkMaxPayload && pid != 0 &&
                     (kind == kChunkText || kind == kChunkCsv);
        if (!valid) {
            // Skip to the next zero byte, at least one byte.
            size_t skip = 1;
            while (pos + skip < held_ && buf_[pos + skip] != 0)
                skip++;
            pos += skip;
            continue;
        }
        if (held_ - pos < kChunkHeaderSize + len)
            break;  // the rest of the payload is still to come
        dispatch(pid, p[8], reinterpret_cast<const char *>(p + kChunkHeaderSize), len);
        pos += kChunkHeaderSize + len;
    }
    // The unconsumed tail moves to the front, so space() continues directly behind it on the next
    // read.
    std::memmove(buf_, buf_ + pos, held_ - pos);
    held_ -= pos;
}

void ChunkAssembler::flush_all() {
    for (auto &list : lists_)
        for (Slot &s : list)
            if (s.pid != 0) {
                record_(arg_, s.text.data(), s.text.size());
                s.pid = 0;
                std::string().swap(s.text);
            }
    if (held_ > 0)
        record_(arg_, reinterpret_cast<const char *>(buf_), held_);
    held_ = 0;
}

}  // namespace crvaudit
