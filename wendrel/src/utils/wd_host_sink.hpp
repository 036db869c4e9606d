// The runtime's only ways into the host server.  The pooler threads never call
// the server; what must reach it (log lines, strong random bytes) goes through
// these functions, which the pooler worker points at the server on its first
// thread before any other thread starts (see extension/wd_host_glue.cpp).  Until
// then, and in the unit tests, lines go to standard error and random bytes
// come from the kernel.
#pragma once

#include <stddef.h>

struct wd_host_sink {
    // Writes one finished log line to the host log (at LOG level).
    void (*log_line)(const char *line);
    // Fills the buffer with cryptographically strong bytes.
    bool (*strong_random)(void *buffer, size_t length);
};

// Replaces the sink; a NULL field keeps the built-in default for it.
void wd_host_sink_set(const wd_host_sink &sink);
const wd_host_sink &wd_host_sink_get();
