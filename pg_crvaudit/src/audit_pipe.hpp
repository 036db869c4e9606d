// The audit pipe between backends and the logger worker.  The postmaster
// creates it at every shared-memory initialisation and every server
// process inherits both ends.
#pragma once

#include <cstddef>

namespace crvaudit {

extern int audit_pipe_fds[2];  // read end, write end; -1 until created

// In the postmaster: a fresh pipe (closing the one of a previous cycle).
void audit_pipe_create();

// Writes one record in chunks to the pipe's write end.  `destination` is
// kDestFallbackText or kDestCsv.  Write errors lose the record, silently.
void write_pipe_chunks(const char *data, size_t len, int destination) noexcept;

}  // namespace crvaudit
