// Files in registered server directories: directory look-ups, rights,
// paths, and reads and writes of open files.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "storage/fd.h"
CRV_PG_END

namespace crv::bfile {

inline constexpr int kRead = 1;
inline constexpr int kWrite = 2;
inline constexpr int64 kMaxRead = 0x3FFFFFFB;

// Which generation of the rights table a function reads.
enum class Roles { Oids, Names };

// Raises `what` when argument `arg` is null: every argument
// a function cannot do without is checked here, each with its own words.
void require_arg(FunctionCallInfo fcinfo, int arg, const char *what);

char *bfile_get_dir_path_by_id(int32 dir_id);
int32 bfile_get_dir_id(const char *alias);
void bfile_check_file_name(const char *name);
void bfile_check_dir_access(int32 dir_id, int mask, Roles roles);
// Full path of the BFILE argument `arg`, after the rights check.
char *bfile_get_bfile_path(FunctionCallInfo fcinfo, int arg, int mask, Roles roles);

inline constexpr File kOpenFailed = -1;  // errno tells why
inline constexpr File kNotRegular = -2;  // a directory, FIFO, device or link

// Opens `path` as a regular file without waiting on a FIFO or following a
// link; a negative result on failure.
File bfile_try_open(const char *path, int flags);
// Opens `path` as a regular file, never through a symbolic link; raises
// with `what` ("reading", "for mode %X", ...) on failure.
File bfile_open_path(const char *path, int flags, const char *message);
int64 bfile_read_check_offset_and_length(File file, int64 offset, int64 length);
bytea *bfile_read_file(File file, int64 offset, int64 length);
void bfile_write_file(File file, const char *bytes, size_t count, int64 offset);
// 32 hex digits of the file's MD5.
char *bfile_md5_file(File file, const char *path);
int32 bfile_compare_files(File f1, const char *p1, int64 o1, File f2, const char *p2, int64 o2,
                          int64 amount);

}  // namespace crv::bfile
