// Blobs: a length header in the machine's byte order, then the bytes.
#include "collections/wd_blob.hpp"

#include <stdint.h>
#include <string.h>

#include "memory/wd_allocator.hpp"

static constexpr size_t WD_BLOB_SHORT_MAX = 0x7fffffff;
static constexpr uint32_t WD_BLOB_LONG_BIT = 0x80000000u;

// The bytes after the header are left uninitialized for the caller to fill.
wd_blob *wd_blob_alloc(size_t length) {
    bool is_long = length > WD_BLOB_SHORT_MAX;
    size_t head = is_long ? 8 : 4;
    // Keeps length + head from wrapping round to a tiny allocation.
    if (length > SIZE_MAX - head)
        return NULL;
    auto *block = static_cast<uint32_t *>(wd_malloc(length + head));
    if (!block)
        return NULL;
    if (is_long) {
        // The low 31 bits go in the first word and the rest in the second. A length of 2^31 + 5 is
        // stored as 0x80000005 and 1, and wd_blob_ref joins them as 5 | 1 << 31.
        block[0] = WD_BLOB_LONG_BIT | (uint32_t)(length & WD_BLOB_SHORT_MAX);
        block[1] = (uint32_t)(length >> 31);
    } else {
        block[0] = (uint32_t)length;
    }
    return block;
}

wd_blob *wd_blob_from_bytes(const void *ptr, size_t length) {
    wd_blob *blob = wd_blob_alloc(length);
    if (blob)
        wd_memref_copy(wd_blob_ref(blob), wd_memref_make(ptr, length));
    return blob;
}

// The result points into the block, so it is valid only while the block lives and must not be
// freed itself.
wd_memref wd_blob_ref(const wd_blob *blob) {
    wd_assert(blob != NULL);
    const auto *words = static_cast<const uint32_t *>(blob);
    if (words[0] & WD_BLOB_LONG_BIT) {
        size_t length = (size_t)(words[0] & WD_BLOB_SHORT_MAX) | (size_t)words[1] << 31;
        return wd_memref{reinterpret_cast<const char *>(blob) + 8, length};
    }
    return wd_memref{reinterpret_cast<const char *>(blob) + 4, words[0]};
}
