// Default host sink: standard error and the kernel's random source.
#include "utils/wd_host_sink.hpp"

#include <errno.h>
#include <stdio.h>
#include <sys/random.h>

// Log lines and random bytes go through one replaceable pair of function pointers, which starts
// out with built-in functions for standard error and getrandom.
static void internal__stderr_line(const char *line) { fprintf(stderr, "%s\n", line); }

static bool internal__getrandom(void *buffer, size_t length) {
    char *p = static_cast<char *>(buffer);
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // advances by n and retries on EINTR.
    while (length > 0) {
        ssize_t n = getrandom(p, length, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        length -= (size_t)n;
    }
    return true;
}

static wd_host_sink g_sink = {internal__stderr_line, internal__getrandom};

void wd_host_sink_set(const wd_host_sink &sink) {
    g_sink.log_line = sink.log_line ? sink.log_line : internal__stderr_line;
    g_sink.strong_random = sink.strong_random ? sink.strong_random : internal__getrandom;
}

const wd_host_sink &wd_host_sink_get() { return g_sink; }
