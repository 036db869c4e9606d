// The compression table: algorithms by name, and compressing or
// decompressing a buffer with one.  Index 0 ("none") has no functions: do
// not compress with it.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
// Exported: other modules of the host call them by name.
PGDLLEXPORT int qlet_get_compressor(const char *name);
PGDLLEXPORT int64 qlet_compress(char *dst, size_t dst_size, const char *src, size_t src_size,
                                int algorithm);
PGDLLEXPORT int64 qlet_decompress(char *dst, size_t dst_size, const char *src, size_t src_size,
                                  int algorithm);
CRV_PG_END
