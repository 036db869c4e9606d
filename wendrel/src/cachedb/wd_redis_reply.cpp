// RESP2 reply writing.  Small constant replies are written as they are;
// everything else is formatted in the thread's cached buffer.
#include "cachedb/wd_redis_reply.hpp"

#include <stdarg.h>
#include <string.h>

#include "collections/wd_buffer.hpp"

namespace {

// Writes RESP2 replies to a buffered writer. Fixed texts go straight out, while with_formatted
// builds variable ones in the thread's cached buffer and passes them to a callback. Error and
// status replies also go through write_line, which keeps them on one line. The array function
// writes only a header, so the caller must follow it with that many replies.
const char crlf[] = "\r\n";

int32_t write_str(wd_bufwriter *w, const char *s) { return wd_bufwriter_write(w, s, strlen(s)); }

// Writes prefix, the text with every CR and LF turned into a blank, CRLF.
int32_t write_line(wd_bufwriter *w, const char *prefix, const char *text, size_t length) {
    int32_t rc = write_str(w, prefix);
    size_t start = 0;
    // The extra pass at i == length writes the last run. For "a\r\nb" the passes write "a", a
    // blank, an empty run, a blank and "b", so two blanks replace the line break.
    for (size_t i = 0; rc == WD_OBJECT_OK && i <= length; ++i) {
        if (i < length && text[i] != '\r' && text[i] != '\n')
            continue;
        rc = wd_bufwriter_write(w, text + start, i - start);
        if (rc == WD_OBJECT_OK && i < length)
            rc = wd_bufwriter_write(w, " ", 1);
        start = i + 1;
    }
    return rc == WD_OBJECT_OK ? wd_bufwriter_write(w, crlf, 2) : rc;
}

// Formats into the thread's cached buffer and hands the text to `emit`.
template <typename Emit>
int32_t with_formatted(wd_bufwriter *w, const char *format, va_list args, Emit emit) {
    // A writer that has already failed would write nothing, so formatting is skipped.
    if (w->status != WD_OBJECT_OK)
        return w->status;
    wd_buffer buffer;
    wd_buffer_cache_take(&buffer);
    buffer.size = 0;
    int32_t rc = wd_buffer_vprintf(&buffer, format, args)
                     ? emit(buffer.ptr, buffer.size)
                     : static_cast<int32_t>(WD_OBJECT_NO_MEMORY);
    // The buffer goes back on failure too, and only after emit has finished with its text.
    wd_buffer_cache_put(&buffer);
    return rc;
}

int32_t line_vprintf(wd_bufwriter *w, const char *prefix, const char *format, va_list args) {
    return with_formatted(w, format, args, [w, prefix](const char *s, size_t n) {
        return write_line(w, prefix, s, n);
    });
}

}  // namespace

int32_t wd_redis_reply_raw(wd_bufwriter *w, const void *bytes, size_t length) {
    return wd_bufwriter_write(w, bytes, length);
}

// Adds the CRLF itself, so formats leave it out; unlike the error and status functions, it does
// not replace line breaks in the text.
int32_t wd_redis_reply_printf(wd_bufwriter *w, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int32_t rc = with_formatted(w, format, args, [w](const char *s, size_t n) {
        int32_t r = wd_bufwriter_write(w, s, n);
        return r == WD_OBJECT_OK ? wd_bufwriter_write(w, crlf, 2) : r;
    });
    va_end(args);
    return rc;
}

int32_t wd_redis_reply_error(wd_bufwriter *w, const char *text) {
    return write_line(w, "-ERR ", text ? text : "", text ? strlen(text) : 0);
}

int32_t wd_redis_reply_error_printf(wd_bufwriter *w, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int32_t rc = line_vprintf(w, "-ERR ", format, args);
    va_end(args);
    return rc;
}

int32_t wd_redis_reply_status(wd_bufwriter *w, const char *text) {
    return write_line(w, "+", text ? text : "", text ? strlen(text) : 0);
}

int32_t wd_redis_reply_status_printf(wd_bufwriter *w, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int32_t rc = line_vprintf(w, "+", format, args);
    va_end(args);
    return rc;
}

int32_t wd_redis_reply_integer(wd_bufwriter *w, int64_t n) {
    if (n == 0)
        return write_str(w, ":0\r\n");
    if (n == 1)
        return write_str(w, ":1\r\n");
    return wd_redis_reply_printf(w, ":%lld", static_cast<long long>(n));
}

int32_t wd_redis_reply_array(wd_bufwriter *w, size_t count) {
    if (count == 0)
        return write_str(w, "*0\r\n");
    if (count == 1)
        return write_str(w, "*1\r\n");
    return wd_redis_reply_printf(w, "*%zu", count);
}

// The announced length covers the bytes but not the final CRLF, so they may contain line breaks:
// the three bytes "a\r\n" go out as "$3\r\n", "a\r\n" and "\r\n".
int32_t wd_redis_reply_bulk(wd_bufwriter *w, const void *bytes, size_t length) {
    int32_t rc = wd_redis_reply_printf(w, "$%zu", length);
    if (rc == WD_OBJECT_OK)
        rc = wd_bufwriter_write(w, bytes, length);
    return rc == WD_OBJECT_OK ? wd_bufwriter_write(w, crlf, 2) : rc;
}

// Length -1 marks a missing value; an empty one goes through the bulk function as length 0.
int32_t wd_redis_reply_null(wd_bufwriter *w) { return write_str(w, "$-1\r\n"); }
