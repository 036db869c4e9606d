// RESP2 replies written onto a buffered writer (in a client connection, the
// writing end of its reply pipe).  Every function returns the writer's
// status code (WD_OBJECT_OK on success); once a write failed the status
// sticks and later replies write nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "stream/wd_bufio.hpp"

int32_t wd_redis_reply_raw(wd_bufwriter *w, const void *bytes, size_t length);
int32_t wd_redis_reply_printf(wd_bufwriter *w, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Error and status lines cannot carry a line break: a CR or LF in the text
// (which may have come from a client or a table) goes out as a blank, so the
// client never reads it as the end of the reply and the start of another.
int32_t wd_redis_reply_error(wd_bufwriter *w, const char *text);
int32_t wd_redis_reply_error_printf(wd_bufwriter *w, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int32_t wd_redis_reply_status(wd_bufwriter *w, const char *text);
int32_t wd_redis_reply_status_printf(wd_bufwriter *w, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

int32_t wd_redis_reply_integer(wd_bufwriter *w, int64_t n);
int32_t wd_redis_reply_array(wd_bufwriter *w, size_t count);
int32_t wd_redis_reply_bulk(wd_bufwriter *w, const void *bytes, size_t length);
int32_t wd_redis_reply_null(wd_bufwriter *w);
