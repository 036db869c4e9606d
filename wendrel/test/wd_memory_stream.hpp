// A stream over bytes in memory for the protocol tests: reads serve the
// bytes in pieces of at most `piece` bytes, then report EOF; writes collect.
#pragma once

#include <string.h>

#include <algorithm>

#include <string>

#include "stream/wd_i_stream.hpp"

// Serves a fixed string as the input of a wd_i_stream and gathers whatever is written into another
// string. Reads move one position forward through the input, which consumed() reports, and writes
// do not affect it.
inline const wd_class_record wd_memory_stream__vtable = {nullptr, "wd_memory_stream_t",
                                                         "memory stream"};

class wd_memory_stream : public wd_i_stream {
public:
    explicit wd_memory_stream(std::string input, size_t piece = SIZE_MAX)
        : input_(std::move(input)), piece_(piece) {}
    const wd_class_record *wd_class() const override { return &wd_memory_stream__vtable; }
    // Copies pieces until minimum is met. With 10 bytes of input, piece 4, size 10 and minimum 6,
    // it copies 4 and 4, then returns with count 8.
    int read(void *destination, size_t size, size_t minimum, const wd_stream_wait_hook *,
             size_t *count) override {
        size_t done = 0;
        // The second condition makes a read with minimum 0 still deliver a piece when there is
        // one.
        while (done < minimum || done == 0) {
            size_t left = input_.size() - pos_;
            if (left == 0)
                break;
            size_t n = std::min({size - done, left, piece_});
            memcpy(static_cast<char *>(destination) + done, input_.data() + pos_, n);
            pos_ += n;
            done += n;
            ++reads_;
            if (done == size)
                break;
        }
        *count = done;
        // A short read gives EOF, yet its bytes are counted and consumed. Minimum 0 at the end of
        // input gives OK with count 0.
        return done >= minimum && (done > 0 || minimum == 0) ? WD_OBJECT_OK : WD_OBJECT_EOF;
    }
    int write(const void *data, size_t size) override {
        output_.append(static_cast<const char *>(data), size);
        return WD_OBJECT_OK;
    }
    int writev(const wd_stream_piece *pieces, size_t count) override {
        for (size_t i = 0; i < count; ++i)
            write(pieces[i].ptr, pieces[i].size);
        return WD_OBJECT_OK;
    }
    int flush() override { return WD_OBJECT_OK; }

    size_t consumed() const { return pos_; }
    const std::string &output() const { return output_; }

private:
    std::string input_;
    size_t piece_;
    size_t pos_ = 0;
    size_t reads_ = 0;
    std::string output_;
};
