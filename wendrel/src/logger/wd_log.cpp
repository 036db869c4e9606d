// Log-line formatting and the queue to the flusher.
#include "logger/wd_log.hpp"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "utils/wd_current.hpp"
#include "utils/wd_host_sink.hpp"
#include "utils/wd_string.hpp"

// Turns a log call into one tagged line and passes it on. A call under the threshold returns
// early; others are formatted into the thread's own buffer, offered to the thread's filter, then
// queued, or written straight to the host log when the queue refuses them. The buffer's first byte
// doubles as the busy mark, so every way out after formatting has begun must clear it, or the
// thread would log nothing more.
static int g_threshold = WD_LOG_INFO;  // plain int: one writer, lock-free readers
static thread_local char t_line[WD_LOG_LINE_SIZE];

static thread_local wd_log_filter t_filter = nullptr;

// Indexed by level, 0 to 4; verbose and info share the letter I.
static const char k_level_chars[] = "dII!E";

void wd_log_set_thread_filter(wd_log_filter filter) { t_filter = filter; }

int wd_log_level() { return g_threshold; }

void wd_log_set_level(int level) { g_threshold = level; }

int wd_log_level_from_text(const char *text) {
    if (!text)
        return WD_LOG_INFO;
    if (strcmp(text, "debug") == 0)
        return WD_LOG_DEBUG;
    if (strcmp(text, "verbose") == 0)
        return WD_LOG_VERBOSE;
    if (strcmp(text, "warning") == 0)
        return WD_LOG_WARNING;
    if (strcmp(text, "error") == 0)
        return WD_LOG_ERROR;
    return WD_LOG_INFO;
}

void wd_log_level_changed(const char *text) { wd_log_set_level(wd_log_level_from_text(text)); }

// Writes text at *pos while it fits (leaving room for the NUL).
static void internal__put(char *line, size_t *pos, const char *text) {
    size_t n = strlen(text);
    size_t room = WD_LOG_LINE_SIZE - 1 - *pos;
    if (n > room)
        n = room;
    memcpy(line + *pos, text, n);
    *pos += n;
    line[*pos] = '\0';
}

void wd_log_impl(int level, const char *format, ...) {
    if (level < g_threshold)
        return;
    // The level indexes k_level_chars below, so one out of range is logged as an error.
    if (level < WD_LOG_DEBUG || level > WD_LOG_ERROR)
        level = WD_LOG_ERROR;
    char *line = t_line;
    // A line logged while this thread formats another one is dropped.
    if (line[0] != '\0')
        return;

    memcpy(line, "[WENDREL:", 9);
    line[9] = k_level_chars[level];
    memcpy(line + 10, "] <", 3);
    line[13] = '\0';
    size_t pos = 13;
    char number[16];
    wd_base62_format(number, sizeof number, wd_thread_current_number());
    internal__put(line, &pos, number);
    internal__put(line, &pos, ".");
    wd_base62_format(number, sizeof number, wd_coroutine_current_id());
    internal__put(line, &pos, number);
    internal__put(line, &pos, "> ");

    va_list args;
    va_start(args, format);
    // An overlong text is cut at the buffer's end and still NUL-terminated; a formatting failure
    // leaves just the tag.
    int n = vsnprintf(line + pos, WD_LOG_LINE_SIZE - pos, format, args);
    va_end(args);
    if (n < 0)
        line[pos] = '\0';

    // The busy mark is still set here, so a line the filter itself logs is dropped instead of
    // overwriting this one.
    if (t_filter && t_filter(level, line + pos)) {
        line[0] = '\0';
        return;
    }
    if (!wd_log_queue_line(line))
        wd_host_sink_get().log_line(line);
    line[0] = '\0';
}
