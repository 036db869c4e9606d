// Assertion failure and panic paths.
#include "utils/wd_assert.hpp"

#include <stdlib.h>
#include <unistd.h>

#include "logger/wd_log.hpp"

// The C library's assertion failure; declared here because release builds
// (NDEBUG) hide it, while wd_assert stays active in them.
extern "C" [[noreturn]] void __assert_fail(const char *assertion, const char *file,
                                           unsigned int line, const char *function) noexcept;

void wd_assert_log(const char *text) {
    if (wd_log_level() <= WD_LOG_ERROR)
        wd_log_impl(WD_LOG_ERROR, "%s", text);
}

void wd_assert_fail(const char *text, const char *expr, const char *file, unsigned line,
                    const char *function) {
    wd_assert_log(text);
    __assert_fail(expr, file, line, function);
}

void wd_panic(const char *text) {
    if (wd_log_level() <= WD_LOG_ERROR)
        wd_log_impl(WD_LOG_ERROR, "PANIC: %s", text);
    // The flusher coroutine may still get the line out in this time.
    usleep(50000);
    abort();
}
