// Block operations of a stored file: write, read, trim, delete, MD5, summary.
#pragma once

#include "sfile_storage.hpp"

CRV_PG_BEGIN
#include "lib/stringinfo.h"
CRV_PG_END

namespace crv::sfile {

int64 sf_write_internal(uint64 id, bytea *data, int64 block_index);
// Object size; with `out`, reads and sets *out to a new bytea, returns bytes read.
uint64 sf_read_blocks(uint64 id, uint64 offset, uint32 length, bytea **out);
uint64 sf_trim_blocks(uint64 id, uint64 size);
uint64 sf_delete_blocks(uint64 id);
// 32 hex digits, or nullptr with *error set to the hash library's message.
char *sf_md5_pages(uint64 id, const char **error);
int sf_describe_blocks(uint64 id, StringInfo out);
int32 sf_delete_pages(int32 part_id, uint64 id, int64 block_id, uint64 keep);

}  // namespace crv::sfile
