// Assertions and panic of the pooler.  Both stay active in release builds:
// they mark states that must never occur, and the worker is restarted by
// the server after the process ends.
#pragma once

#define WD_STRINGIFY_(x) #x
#define WD_STRINGIFY(x) WD_STRINGIFY_(x)

// Logs "wd_assert(<expr>) @ <file>:<line>" at error level, then fails the C
// assertion, which aborts the process.
#define wd_assert(expr)                                                                            \
    ((expr) ? (void)0                                                                              \
            : wd_assert_fail("wd_assert(" #expr ") @ " __FILE__ ":" WD_STRINGIFY(__LINE__), #expr, \
                             __FILE__, __LINE__, __PRETTY_FUNCTION__))

// Writes the assertion text to the log when error lines are allowed.
void wd_assert_log(const char *text);

[[noreturn]] void wd_assert_fail(const char *text, const char *expr, const char *file,
                                 unsigned line, const char *function);

// Logs "PANIC: <text>", gives the log flusher 50 ms, then aborts.
[[noreturn]] void wd_panic(const char *text);
