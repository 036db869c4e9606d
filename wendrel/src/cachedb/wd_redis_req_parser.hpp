// Incremental RESP2 request parser: fed whatever bytes a client socket
// delivered, it builds one request (multibulk or inline text form) as a list
// of byte strings.  All part contents live back to back in one buffer and a
// table of 32-bit offsets marks their bounds, so nothing is allocated per
// part.  A pure state machine: no I/O, no locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "collections/wd_buffer.hpp"

enum : uint32_t {
    WDRP_WAIT_PARTS_COUNT = 0,
    WDRP_IN_PARTS_COUNT = 1,
    WDRP_WAIT_PART_LENGTH = 2,
    WDRP_IN_PART_LENGTH = 3,
    WDRP_IN_PART_CONTENT = 4,
    WDRP_IN_TEXT_MODE = 5,
    WDRP_FINISHED = 6,

    // Error codes carry bit 8; an error state is final until reset.
    WDRP_ERR_UNKNOWN = 256,
    WDRP_ERR_NO_MEMORY = 257,
    WDRP_ERR_WRONG_CHAR = 258,
    WDRP_ERR_QUOTES = 259,
    WDRP_ERR_TOO_MANY_PARTS = 260,
    WDRP_ERR_PART_TOO_LONG = 261,
    WDRP_ERR_TOO_LARGE = 262,
    WDRP_ERR_CORRUPTED = 263,
};

// Results of reading a decimal count or length.
enum wd_redis_req_parser_length_result {
    WDRRPL_DONE = 0,        // ended at a carriage return (not consumed)
    WDRRPL_NOT_ENOUGH = 1,  // every given byte consumed, more needed
    WDRRPL_OVERFLOW = 2,    // ended, but the magnitude exceeds 4294967294
    WDRRPL_WRONG_CHAR = 3,  // a byte that cannot belong to the number
};

struct wd_redis_req_parser {
    uint32_t state;
    uint32_t part_current;  // parts completely read (text form: words split)
    uint32_t parts_count;   // parts announced (text form: words found)
    uint32_t parts_capacity;
    uint32_t *parts;  // parts[i] .. parts[i + 1] bound part i in valdata
    int64_t length_acc;
    char text_escape;    // 0, '-' after a minus sign, '\r' after a leading zero
    uint8_t skip_bytes;  // bytes to drop unexamined before the next token
    wd_buffer valdata;
};

void wd_redis_req_parser_init(wd_redis_req_parser *parser);
void wd_redis_req_parser_reset(wd_redis_req_parser *parser);
void wd_redis_req_parser_deinit(wd_redis_req_parser *parser);
// After reset: gives back a part buffer or offset table grown past what
// ordinary requests need, so that an idle client keeps no trace of its
// largest request.
constexpr size_t WD_REDIS_REQ_PARSER_KEPT_BYTES = 65536;
constexpr uint32_t WD_REDIS_REQ_PARSER_KEPT_PARTS = 1023;
void wd_redis_req_parser_trim(wd_redis_req_parser *parser);

// Consumes bytes until the input runs out, the request is finished or an
// error state is entered; returns how many bytes were consumed.  Bytes after
// a finished request are left for the next one.
size_t wd_redis_req_parser_parse(wd_redis_req_parser *parser, const char *data, size_t size);

inline bool wd_redis_req_parser_failed(const wd_redis_req_parser *parser) {
    return (parser->state & 0x100) != 0;
}

struct wd_redis_req_part {
    const char *ptr;
    size_t size;
};
wd_redis_req_part wd_redis_req_parser_part_n(const wd_redis_req_parser *parser, uint32_t n);

const char *wd_redis_req_parser_state_name(uint32_t code);

// With n = 0 return the current limit; otherwise clamp n into the valid
// range, store it and return it.
uint32_t wd_redis_req_parser_max_parts(uint32_t n);
uint32_t wd_redis_req_parser_max_length(uint32_t n);

// Internal steps, shared by the parser's source files.
wd_redis_req_parser_length_result wd_redis_req_parser_parse_length(int64_t *length_acc,
                                                                   char *text_escape,
                                                                   const char *data, size_t size,
                                                                   size_t *consumed);
bool wd_redis_req_parser_ensure_capacity(wd_redis_req_parser *parser, uint32_t n);
// The value of a hexadecimal digit, -1 for another byte (also used for
// the escapes of JSON keys).
int wd_redis_hex_value(char c);
size_t wd_redis_req_parser_split_text(wd_redis_req_parser *parser, const char *data, size_t size);
