// Block compression by algorithm name, offered to other code loaded into
// the server: pglz (the server's own), zlib, lz4 and zstd.  The functions
// return what the algorithm returns: the output size, or its own failure
// value (negative for zlib, pglz and lz4, 0 also for lz4; zstd's error code).
#include "quillet.hpp"
#include "compress/compress.hpp"

CRV_PG_BEGIN
#include "common/pg_lzcompress.h"
CRV_PG_END

#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <initializer_list>

namespace quillet {

namespace {

using CompressFn = int64 (*)(char *dst, size_t dst_size, const char *src, size_t src_size);

struct Compressor {
    const char *name;
    CompressFn compress;
    CompressFn decompress;
};

// pglz writes up to its own bound whatever the room given, and lz4 takes
// int sizes: what they cannot take safely fails as they would fail.
int64 pglz_pack(char *dst, size_t dst_size, const char *src, size_t src_size) {
    if (src_size > PG_INT32_MAX / 2 || dst_size < PGLZ_MAX_OUTPUT(src_size))
        return -1;
    return pglz_compress(src, static_cast<int32>(src_size), dst, PGLZ_strategy_always);
}

int64 pglz_unpack(char *dst, size_t dst_size, const char *src, size_t src_size) {
    if (src_size > PG_INT32_MAX || dst_size > PG_INT32_MAX)
        return -1;
    return pglz_decompress(src, static_cast<int32>(src_size), dst, static_cast<int32>(dst_size),
                           false);
}

int64 zlib_pack(char *dst, size_t dst_size, const char *src, size_t src_size) {
    uLongf out = dst_size;
    int rc = compress2(reinterpret_cast<Bytef *>(dst), &out, reinterpret_cast<const Bytef *>(src),
                       src_size, 1);
    return rc == Z_OK ? static_cast<int64>(out) : rc;
}

int64 zlib_unpack(char *dst, size_t dst_size, const char *src, size_t src_size) {
    uLongf out = dst_size;
    int rc = uncompress(reinterpret_cast<Bytef *>(dst), &out, reinterpret_cast<const Bytef *>(src),
                        src_size);
    return rc == Z_OK ? static_cast<int64>(out) : rc;
}

int64 lz4_pack(char *dst, size_t dst_size, const char *src, size_t src_size) {
    if (src_size > PG_INT32_MAX || dst_size > PG_INT32_MAX)
        return -1;
    return LZ4_compress_default(src, dst, static_cast<int>(src_size), static_cast<int>(dst_size));
}

int64 lz4_unpack(char *dst, size_t dst_size, const char *src, size_t src_size) {
    if (src_size > PG_INT32_MAX || dst_size > PG_INT32_MAX)
        return -1;
    return LZ4_decompress_safe(src, dst, static_cast<int>(src_size), static_cast<int>(dst_size));
}

int64 zstd_pack(char *dst, size_t dst_size, const char *src, size_t src_size) {
    return static_cast<int64>(ZSTD_compress(dst, dst_size, src, src_size, 1));
}

int64 zstd_unpack(char *dst, size_t dst_size, const char *src, size_t src_size) {
    return static_cast<int64>(ZSTD_decompress(dst, dst_size, src, src_size));
}

// Indexed by algorithm number; the last entry ends the table.
constexpr Compressor kCompressors[] = {
    {"none", nullptr, nullptr},       {"pglz", pglz_pack, pglz_unpack},
    {"zlib", zlib_pack, zlib_unpack}, {"lz4", lz4_pack, lz4_unpack},
    {"zstd", zstd_pack, zstd_unpack}, {nullptr, nullptr, nullptr},
};

}  // namespace

}  // namespace quillet

int qlet_get_compressor(const char *name) {
    using quillet::kCompressors;
    if (name == nullptr || name[0] == '\0')
        return 0;
    for (int i = 0; kCompressors[i].name != nullptr; i++) {
        if (pg_strcasecmp(name, kCompressors[i].name) != 0)
            continue;
        if (kCompressors[i].compress != nullptr || i == 0)
            return i;
        ereport(ERROR, (errmsg("compression algorithm %s is not supported", name)));
    }
    for (const char *off : {"no", "off", "false"})
        if (pg_strcasecmp(name, off) == 0)
            return 0;
    if (strcmp(name, "0") == 0)
        return 0;
    ereport(ERROR, (errmsg("compression algorithm %s is not recognized", name)));
    return 0;
}

int64 qlet_compress(char *dst, size_t dst_size, const char *src, size_t src_size, int algorithm) {
    return quillet::kCompressors[algorithm].compress(dst, dst_size, src, src_size);
}

int64 qlet_decompress(char *dst, size_t dst_size, const char *src, size_t src_size, int algorithm) {
    return quillet::kCompressors[algorithm].decompress(dst, dst_size, src, src_size);
}
