// The 4096-byte blocks of keel.conf and keel.state: lines of name=value, a
// last line "crc=%u" over every byte before it, zero fill to the end.
//
// This folder is keel's server-free core: nothing here depends on the
// server (no server headers beyond c.h, no server calls), so keelctl and the
// unit tests link it as the library keel_common beside the extension.  It
// holds the file block format (this header), CRC-32C, the magic string, the
// control-protocol codec, connection strings, the preload-list edit, the
// settings' bounds and the pure decisions of the node controller (votes,
// timeline history, slot plan, synchronous-standby texts).
#pragma once

#include <cstddef>
#include <cstdint>

namespace keel {

inline constexpr size_t kKeelBlockSize = 4096;

// A text being built into a zeroed block.  Appends fail, leaving the text as
// it was, once the text would reach the block size.
struct KeelBlockWriter {
    char block[kKeelBlockSize];
    size_t len;

    void reset() noexcept;
    bool append(const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
    // Appends "crc=%u\n" with the CRC-32C of the text so far.
    bool finish() noexcept;
};

enum class KeelCrcCheck { kOk, kNoCrcLine, kMismatch };

// Checks a block read from disk.  The crc line is the text's own last line
// (a value in an earlier line that merely contains "crc=" is not mistaken for
// it).  text_len receives the length of the text before the crc line.
KeelCrcCheck keel_block_check(const char *block, size_t size, size_t *text_len, uint32_t *computed,
                              uint32_t *stored) noexcept;

}  // namespace keel
