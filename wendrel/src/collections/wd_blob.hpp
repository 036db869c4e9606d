// A heap block that carries its own length in front of its bytes: one 32-bit
// word for lengths up to 2^31 - 1, two for longer ones (bit 31 of the first
// word set).  Freed with wd_free on the block.
#pragma once

#include <stddef.h>

#include "collections/wd_memref.hpp"

using wd_blob = void;

wd_blob *wd_blob_alloc(size_t length);
wd_blob *wd_blob_from_bytes(const void *ptr, size_t length);
wd_memref wd_blob_ref(const wd_blob *blob);
