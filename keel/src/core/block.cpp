// Building and checking the fixed-size text blocks of keel's state files.
#include "core/block.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/crc.hpp"

namespace keel {

void KeelBlockWriter::reset() noexcept {
    memset(block, 0, sizeof block);
    len = 0;
}

bool KeelBlockWriter::append(const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(block + len, sizeof block - len, fmt, ap);
    va_end(ap);
    // At least one zero byte must follow the text.
    if (n < 0 || len + static_cast<size_t>(n) >= sizeof block) {
        memset(block + len, 0, sizeof block - len);
        return false;
    }
    len += static_cast<size_t>(n);
    return true;
}

bool KeelBlockWriter::finish() noexcept { return append("crc=%u\n", crc32c(block, len)); }

KeelCrcCheck keel_block_check(const char *block, size_t size, size_t *text_len, uint32_t *computed,
                              uint32_t *stored) noexcept {
    size_t end = strnlen(block, size);
    // The text ends with the crc line's own newline; the line starts after
    // the newline before it.
    if (end < 2 || block[end - 1] != '\n')
        return KeelCrcCheck::kNoCrcLine;
    size_t start = end - 1;
    while (start > 0 && block[start - 1] != '\n')
        start--;
    unsigned value = 0;
    int consumed = 0;
    if (strncmp(block + start, "crc=", 4) != 0 ||
        sscanf(block + start, "crc=%u\n%n", &value, &consumed) != 1 ||
        start + static_cast<size_t>(consumed) != end)
        return KeelCrcCheck::kNoCrcLine;
    *text_len = start;
    *stored = value;
    *computed = crc32c(block, start);
    return *computed == *stored ? KeelCrcCheck::kOk : KeelCrcCheck::kMismatch;
}

}  // namespace keel
