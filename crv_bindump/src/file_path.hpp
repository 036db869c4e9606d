// The description of a file the backup walker meets: which relation file,
// fork and segment a path names.  Free of server calls.
#pragma once

#include <cstdint>

struct crvbk_file_desc {
    const char *name;  // after the last "/" of path
    const char *path;
    uint64_t size;
    uint32_t tablespace;
    uint32_t database;
    uint32_t relation;
    bool relation_parsed;
    const char *fork;  // "main", "fsm", "vm", "init", "dirtmap", or "" when not parsed
    int segment;
    bool data_file;
};

// Fork number of a description's fork for the changed-block map: 0 main,
// 1 fsm, 2 vm, -1 any other.
int crvbk_fork_number(const crvbk_file_desc &desc);

// Fills `desc` from `path` (kept by pointer) as the walker and the
// changed-block queries read it; `version_dir` is the server's tablespace
// version directory (PG_<major>_<catalog version>).
void crvbk_parse_file_path_into(const char *path, bool is_external, const char *version_dir,
                                crvbk_file_desc *desc);
