// Durable writes of keel's 4096-byte state blocks.
#pragma once

#include "host/pg.hpp"

namespace keel {

inline constexpr const char *kKeelDir = "./pg_keel";

// Creates ./pg_keel when missing; ERROR on failure.
void keel_make_dir();

// Replaces path with the block: the block goes to a temporary file that is
// flushed and then renamed over path, and the folder is flushed, so a crash
// leaves either the old or the new file whole.  ERROR on failure; the old
// file is then untouched.
void keel_write_block(const char *path, const char *block, size_t size);

}  // namespace keel
