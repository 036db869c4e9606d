// The logger worker's current audit file: appends whole records, each as
// one line, and says when one could not be written whole.  No server
// calls: the worker decides what to log.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace crvaudit {

struct AuditLogFile {
    int fd = -1;
    // The last byte in the file ends no line: a record was cut (the write
    // failed and the cut could not be taken back), or someone else left
    // the file so.  The next record then starts with a line feed, so it is
    // never glued onto the cut one.
    bool line_open = false;
    // Bytes in the file as this process wrote them (it is the only writer),
    // so neither an append nor the rotation check asks the kernel.
    off_t size = 0;
};

// Opens `path` for appending (or emptied first when `truncate`), readable
// by the owner only.  False with errno set when it cannot be opened.
bool log_file_open(AuditLogFile &file, const char *path, bool truncate);
void log_file_close(AuditLogFile &file);
bool log_file_is_open(const AuditLogFile &file);
// Bytes in the file.
off_t log_file_size(const AuditLogFile &file);

// Appends `data` and a line feed.  On a failed write (file size limit, full
// disk) the part already written is cut off again where possible; returns
// false with errno set, and the record is not in the file.
bool log_file_append(AuditLogFile &file, const char *data, size_t len);

}  // namespace crvaudit
