// The pooler's log lines: "[WENDREL:<level>] <<thread>.<coroutine>> <text>",
// formatted on the calling thread and queued to the flusher coroutine on the
// system thread, which writes them to the server log.  Before the queue opens
// (and after it is torn down) lines go to the host log directly.  The queue
// and the flusher run as coroutines, so they are built with the services
// (services/wd_log_queue.cpp); this folder only declares them.
#pragma once

#include <atomic>
#include <stdarg.h>

enum wd_log_levels : int {
    WD_LOG_DEBUG = 0,
    WD_LOG_VERBOSE = 1,
    WD_LOG_INFO = 2,
    WD_LOG_WARNING = 3,
    WD_LOG_ERROR = 4,
};

constexpr unsigned WD_LOG_LINE_SIZE = 1024;

int wd_log_level();
void wd_log_impl(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

#define WD_LOG_AT(level, ...)                  \
    do {                                       \
        if (wd_log_level() <= (level))         \
            wd_log_impl((level), __VA_ARGS__); \
    } while (0)
#define wd_log_debug(...) WD_LOG_AT(WD_LOG_DEBUG, __VA_ARGS__)
#define wd_log_verbose(...) WD_LOG_AT(WD_LOG_VERBOSE, __VA_ARGS__)
#define wd_log_info(...) WD_LOG_AT(WD_LOG_INFO, __VA_ARGS__)
#define wd_log_warning(...) WD_LOG_AT(WD_LOG_WARNING, __VA_ARGS__)
#define wd_log_error(...) WD_LOG_AT(WD_LOG_ERROR, __VA_ARGS__)

// A filter of the calling thread's own lines: it gets each line's level and
// text (without the level and coroutine tag) and returns true to take the
// line, which is then not written.  One per thread; null removes it.
using wd_log_filter = bool (*)(int level, const char *text);
void wd_log_set_thread_filter(wd_log_filter filter);

// Opens the log queue.  The settings mirror's subscriber for
// wendrel.log_level calls wd_log_level_changed (under the setting's lock).
void wd_log_init();
void wd_log_deinit();

// Maps the text of wendrel.log_level to a threshold and stores it: exactly
// "debug", "verbose", "warning" or "error", anything else is info.
void wd_log_level_changed(const char *text);
int wd_log_level_from_text(const char *text);
void wd_log_set_level(int level);

// Queues a finished line for the flusher; false when the queue is not open
// (the caller then writes it to the host log itself).
bool wd_log_queue_line(const char *line);

// Body of the "cron-logger-flusher" coroutine.  It ends only when its own
// stop asks it to (logger_stopping, then a cancel): a stop of the whole
// system thread cancels every coroutine first, and the steps of that stop
// still log.
void wd_log_flusher();

// Body of the "cron-memory-stat" coroutine (instrumented allocator only),
// started by the periodic tasks of the services layer.
void wd_allocator_statistic_main();

// Started marks of the periodic coroutines "cron-logger-flusher" and
// "cron-memory-stat": set by whoever starts them, cleared by their bodies
// when they end.
struct wd_cron_marks {
    std::atomic<bool> logger_started{false};
    std::atomic<bool> logger_stopping{false};
    std::atomic<bool> allocator_statistic_started{false};
};

wd_cron_marks &wd_crons();
