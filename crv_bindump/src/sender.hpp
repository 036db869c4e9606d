// The data-directory sender: walks the data directory (and external
// directories) and hands directories and files to the encoder.
#pragma once

#include "bindump.hpp"
#include "file_path.hpp"

void crvbkSendDir(const char *path, crvbk_options *opts, bool is_external);
int crvbkSendFile(const char *path, crvbk_options *opts, int64 size, bool is_external);
// The description of `path` (size left 0).
crvbk_file_desc crvbk_parse_file_path(const char *path, bool is_external);
// Refuses a path from a request that is absolute, climbs with "..", or
// resolves (through symbolic links) outside the data directory or, under
// pg_tblspc/<oid>/, outside that tablespace.
void crvbk_check_request_path(const char *path);
