// Incremental parser of the regular PostgreSQL message stream.  It is fed
// arbitrary slices of bytes, finds the message boundaries and, by a flag word
// per message type, calls a handler at the head and/or at the end of a
// message, passes the message's bytes on to one output callback (the
// redirect) or swallows them, and collects the payload first when a handler
// must read it whole.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "collections/wd_buffer.hpp"
#include "collections/wd_memref.hpp"

constexpr size_t WD_PGTP_BUFFER_SIZE = 65536;
// The largest slice one call of wd_pg_traffic_parser_process takes.
constexpr size_t WD_PGTP_MAX_FEED = 65536;

// Flag bits of a message type.
constexpr uint16_t WD_PGTP_ON_HEADER = 2;    // handler once the 5 head bytes are there
constexpr uint16_t WD_PGTP_ON_COMPLETE = 4;  // handler once the whole message has passed
constexpr uint16_t WD_PGTP_CONSUME = 8;      // the message's bytes are not passed on
constexpr uint16_t WD_PGTP_BUFFER = 16;      // the payload is collected and delivered whole

// Parser states; 3 and 4 are final.
constexpr uint32_t WD_PGTP_STATE_HEADER = 0;
constexpr uint32_t WD_PGTP_STATE_BUFFERING = 1;
constexpr uint32_t WD_PGTP_STATE_REDIRECTING = 2;
constexpr uint32_t WD_PGTP_STATE_NO_MEMORY = 3;
constexpr uint32_t WD_PGTP_STATE_FAILED = 4;

// Event kinds.
constexpr uint32_t WD_PGTP_EVENT_HEADER = 2;
constexpr uint32_t WD_PGTP_EVENT_DATA = 4;

struct wd_pg_traffic_parser;

struct wd_pg_traffic_event {
    wd_pg_traffic_parser *parser;
    uint32_t kind;
    wd_memref head;  // the 5 head bytes, or {NULL, 0}
    wd_memref data;  // payload or pass-on bytes, or {NULL, 0}
};

// A status code: WD_OBJECT_OK goes on, anything else fails the parser.
using wd_pgtp_callback = int (*)(void *argument, const wd_pg_traffic_event *event);

struct wd_pg_traffic_parser {
    uint32_t state;
    wd_buffer buffer;
    uint64_t need;
    uint8_t head[5];
    uint16_t flags[256];
    wd_pgtp_callback handlers[256];
    void *handler_args[256];
    wd_pgtp_callback redirect;
    void *redirect_arg;
    wd_pgtp_callback head_callback;
    void *head_callback_arg;
};

bool wd_pg_traffic_parser_init(wd_pg_traffic_parser *parser, wd_pgtp_callback redirect,
                               void *redirect_arg);
void wd_pg_traffic_parser_deinit(wd_pg_traffic_parser *parser);
void wd_pg_traffic_parser_reset_handlers(wd_pg_traffic_parser *parser);
// 1 <= size <= WD_PGTP_MAX_FEED.  True while the parser works; false once it
// has failed (now or before).
bool wd_pg_traffic_parser_process(wd_pg_traffic_parser *parser, const void *data, size_t size);
