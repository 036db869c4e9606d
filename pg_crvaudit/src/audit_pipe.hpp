// The audit pipe between backends and the logger worker.  The postmaster
// creates it at every shared-memory initialisation and every server
// process inherits both ends.
#pragma once

#include <cstddef>

namespace crvaudit {

extern int audit_pipe_fds[2];  // read end, write end; -1 until created

// The read end of the pipe of the server's previous cycle (before a crash
// restart), kept by the postmaster so that the next logger can write out
// what was still in it; -1 when there is none.
extern int audit_pipe_leftover_fd;

// In the postmaster: a fresh pipe.  Its write end does not block: a
// backend waits for a full pipe only a bounded time.
void audit_pipe_create();

// The pipe's capacity asked for at creation: a few of the logger's pauses
// between passes at the highest record rate a server reaches.
inline constexpr int kPipeCapacity = 1024 * 1024;

// How long a backend waits for room in a full pipe before it writes the
// record to the server log instead.
inline constexpr int kPipeWaitMs = 1000;

// Writes one record in chunks to the pipe's write end.  `destination` is
// kDestFallbackText or kDestCsv.  Returns false when the logger did not
// make room in time (or the pipe is gone): the caller then writes the
// record elsewhere.  Once a wait has timed out, later records of this
// process do not wait again until the pipe takes a chunk.
bool write_pipe_chunks(const char *data, size_t len, int destination) noexcept;

}  // namespace crvaudit
