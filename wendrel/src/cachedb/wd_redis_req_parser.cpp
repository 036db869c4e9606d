// The multibulk side of the request parser, its numbers, limits and state
// texts.  The inline text form is in wd_redis_req_text.cpp.
#include "cachedb/wd_redis_req_parser.hpp"

#include <string.h>

#include <atomic>

#include "memory/wd_allocator.hpp"
#include "utils/wd_assert.hpp"

namespace {

// Parses requests that arrive in arbitrary chunks, keeping all progress in the parser so that
// input may stop at any byte. The parse loop hands the remaining input to the handler for the
// current state, which returns the bytes it used and may change the state. Part bodies lie back to
// back in valdata, and parts[n] and parts[n + 1] bound part n, so the table has one entry more
// than its capacity. Initialise a parser before feeding it, and reset it between requests.
constexpr int64_t number_max = 4294967294;

std::atomic<uint32_t> max_parts_limit{1024};
std::atomic<uint32_t> max_length_limit{268435456};

// Zero only reads the limit; another value is clamped, stored and returned, so max_parts(5) sets
// 10. The limits are shared by all parsers in the process, and relaxed order suffices because no
// other data depends on them.
uint32_t clamp_limit(std::atomic<uint32_t> &limit, uint32_t n, uint32_t lo, uint32_t hi) {
    if (n == 0)
        return limit.load(std::memory_order_relaxed);
    n = n < lo ? lo : n > hi ? hi : n;
    limit.store(n, std::memory_order_relaxed);
    return n;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool consistent(const wd_redis_req_parser *p) {
    if (p->parts_count > p->parts_capacity || p->part_current > p->parts_count)
        return false;
    switch (p->state) {
    case WDRP_WAIT_PARTS_COUNT:
    case WDRP_IN_PARTS_COUNT:
    case WDRP_IN_TEXT_MODE: return p->parts_count == 0 && p->part_current == 0;
    case WDRP_WAIT_PART_LENGTH:
    case WDRP_IN_PART_LENGTH:
    case WDRP_IN_PART_CONTENT:
        // The parts before the current one must be fully stored. The index is in range, as
        // part_current was checked against parts_count above.
        return p->parts_count == 0 || p->parts[p->part_current] <= p->valdata.size;
    default: return true;
    }
}

// A count or a length ends with its carriage return, which is dropped with
// the byte after it, unexamined.  True with the number read; otherwise more
// input is needed or the state is now an error.  An overflowing length
// gives the same code as an overflowing count.
bool read_number(wd_redis_req_parser *p, const char *data, size_t size, size_t *used,
                 int64_t *value) {
    switch (wd_redis_req_parser_parse_length(&p->length_acc, &p->text_escape, data, size, used)) {
    case WDRRPL_NOT_ENOUGH: return false;
    case WDRRPL_WRONG_CHAR: p->state = WDRP_ERR_WRONG_CHAR; return false;
    case WDRRPL_OVERFLOW: p->state = WDRP_ERR_TOO_MANY_PARTS; return false;
    case WDRRPL_DONE: break;
    }
    *value = p->length_acc;
    // Zero also tells the number parser that no digits were read yet, so the next number needs a
    // clean accumulator.
    p->length_acc = 0;
    // The carriage return is still unread here, so both bytes of the line end are left to skip,
    // even when they arrive in a later chunk.
    p->skip_bytes = 2;
    return true;
}

// A zero or negative count, as in "*0" or "*-1", finishes the request with no parts.
size_t in_parts_count(wd_redis_req_parser *p, const char *data, size_t size) {
    size_t used = 0;
    int64_t v = 0;
    if (!read_number(p, data, size, &used, &v))
        return used;
    // The count is bounded before the offset table grows for it.
    if (v <= 0)
        p->state = WDRP_FINISHED;
    else if (v > wd_redis_req_parser_max_parts(0))
        p->state = WDRP_ERR_TOO_MANY_PARTS;
    else if (!wd_redis_req_parser_ensure_capacity(p, static_cast<uint32_t>(v)))
        p->state = WDRP_ERR_NO_MEMORY;
    else {
        p->parts_count = static_cast<uint32_t>(v);
        p->state = WDRP_WAIT_PART_LENGTH;
    }
    return used;
}

size_t in_part_length(wd_redis_req_parser *p, const char *data, size_t size) {
    size_t used = 0;
    int64_t v = 0;
    if (!read_number(p, data, size, &used, &v))
        return used;
    // The limit covers the whole request: with a limit of 32 and 10 bytes stored, a part of 22
    // passes and one of 23 fails. It also keeps the offsets within 32 bits. A negative length ends
    // in the same error.
    if (v < 0 || p->valdata.size + static_cast<uint64_t>(v) > wd_redis_req_parser_max_length(0)) {
        p->state = WDRP_ERR_TOO_LARGE;
        return used;
    }
    // Nothing is reserved for the announced length: the buffer grows only as
    // body bytes arrive, so a client that claims a large part and sends
    // nothing holds no memory for it.
    p->parts[p->part_current + 1] = p->parts[p->part_current] + static_cast<uint32_t>(v);
    p->state = WDRP_IN_PART_CONTENT;
    return used;
}

size_t in_part_content(wd_redis_req_parser *p, const char *data, size_t size) {
    size_t missing = p->parts[p->part_current + 1] - p->valdata.size;
    size_t take = missing < size ? missing : size;
    if (take > 0 && !wd_buffer_append(&p->valdata, wd_memref{data, take})) {
        p->state = WDRP_ERR_NO_MEMORY;
        return 0;
    }
    if (take == missing) {
        p->skip_bytes = 2;
        p->part_current++;
        // The request is finished with its last body byte, even if the line end after it has not
        // arrived.
        p->state = p->part_current == p->parts_count ? WDRP_FINISHED : WDRP_WAIT_PART_LENGTH;
    }
    return take;
}

size_t wait_parts_count(wd_redis_req_parser *p, const char *data, size_t size) {
    size_t i = 0;
    while (i < size && (data[i] == '\r' || data[i] == '\n'))
        i++;
    if (i == size)
        return i;
    if (data[i] == '*') {
        p->state = WDRP_IN_PARTS_COUNT;
        return i + 1;
    }
    p->state = WDRP_IN_TEXT_MODE;
    return i;
}

size_t skip(wd_redis_req_parser *p, size_t remaining) {
    size_t n = p->skip_bytes < remaining ? p->skip_bytes : remaining;
    p->skip_bytes = static_cast<uint8_t>(p->skip_bytes - n);
    return n;
}

}  // namespace

uint32_t wd_redis_req_parser_max_parts(uint32_t n) {
    return clamp_limit(max_parts_limit, n, 10, 65536);
}

uint32_t wd_redis_req_parser_max_length(uint32_t n) {
    return clamp_limit(max_length_limit, n, 32, 268435456);
}

void wd_redis_req_parser_init(wd_redis_req_parser *p) {
    memset(static_cast<void *>(p), 0, sizeof(*p));
    // Eight offsets serve seven parts. They must start zeroed, because the first part begins at
    // parts[0] and the multibulk steps never set that entry.
    p->parts = static_cast<uint32_t *>(wd_calloc(8 * sizeof(uint32_t)));
    if (p->parts == NULL || !wd_buffer_init(&p->valdata, 128)) {
        p->state = WDRP_ERR_NO_MEMORY;
        return;
    }
    p->parts_capacity = 7;
}

void wd_redis_req_parser_reset(wd_redis_req_parser *p) {
    // Comes before parts_count is zeroed, since that count tells how many offsets to clear.
    if (p->parts != NULL)
        memset(p->parts, 0, (p->parts_count + 1) * sizeof(uint32_t));
    p->state = WDRP_WAIT_PARTS_COUNT;
    p->part_current = p->parts_count = 0;
    p->length_acc = 0;
    p->text_escape = 0;
    // skip_bytes is kept: the line end after the last part may not have
    // arrived yet, and it belongs to the request just finished, not to the
    // next one (else the split of the input into chunks would change what
    // the next request is).
    p->valdata.size = 0;
}

void wd_redis_req_parser_trim(wd_redis_req_parser *p) {
    wd_assert(p->valdata.size == 0 && p->parts_count == 0);
    if (p->valdata.capacity > WD_REDIS_REQ_PARSER_KEPT_BYTES) {
        wd_buffer smaller;
        // The old buffer is released only once a smaller one exists, so a failed allocation leaves
        // the parser usable. Nothing is copied, which is why the parser must be reset first.
        if (wd_buffer_init(&smaller, 128)) {
            wd_buffer_deinit(&p->valdata);
            p->valdata = smaller;
        }
    }
    if (p->parts_capacity > WD_REDIS_REQ_PARSER_KEPT_PARTS) {
        if (uint32_t *fewer = static_cast<uint32_t *>(wd_calloc(8 * sizeof(uint32_t)))) {
            wd_free(p->parts);
            p->parts = fewer;
            p->parts_capacity = 7;
        }
    }
}

void wd_redis_req_parser_deinit(wd_redis_req_parser *p) {
    wd_free(p->parts);
    wd_buffer_deinit(&p->valdata);
    memset(static_cast<void *>(p), 0, sizeof(*p));
}

bool wd_redis_req_parser_ensure_capacity(wd_redis_req_parser *p, uint32_t n) {
    if (p->parts_capacity >= n)
        return true;
    size_t entries = 4;
    // One entry more than n is needed for the last end offset: 7 parts fit in 8 entries, while 8
    // parts need 9 and get 16, a capacity of 15.
    while (entries < static_cast<size_t>(n) + 1)
        entries *= 2;
    uint32_t *grown = static_cast<uint32_t *>(wd_calloc(entries * sizeof(uint32_t)));
    if (grown == NULL)
        return false;
    if (p->parts != NULL)
        memcpy(grown, p->parts, (p->parts_count + 1) * sizeof(uint32_t));
    wd_free(p->parts);
    p->parts = grown;
    p->parts_capacity = static_cast<uint32_t>(entries - 1);
    return true;
}

// Works across chunks: length_acc holds the digits so far, and text_escape holds '-' after a minus
// sign or '\r' after a leading zero. The carriage return is never counted as consumed: "-12\r"
// gives -12 with 3 bytes consumed.
wd_redis_req_parser_length_result wd_redis_req_parser_parse_length(int64_t *length_acc,
                                                                   char *text_escape,
                                                                   const char *data, size_t size,
                                                                   size_t *consumed) {
    size_t i = 0;
    if (*length_acc == 0) {
        // Loops only over a minus sign; every other branch leaves it.
        while (true) {
            if (i == size) {
                *consumed = i;
                return WDRRPL_NOT_ENOUGH;
            }
            char c = data[i];
            if (*text_escape == '\r') {
                *text_escape = 0;
                *consumed = i;
                return c == '\r' ? WDRRPL_DONE : WDRRPL_WRONG_CHAR;
            }
            if (c == '-') {
                if (*text_escape == '-') {
                    *consumed = i;
                    return WDRRPL_WRONG_CHAR;
                }
                *text_escape = '-';
                i++;
                continue;
            }
            if (!is_digit(c)) {
                *consumed = i;
                return WDRRPL_WRONG_CHAR;
            }
            if (c == '0') {
                // A leading zero must be the whole number, so "01" is wrong
                // and "-0" is 0.
                *text_escape = '\r';
                *consumed = i + 1;
                return WDRRPL_NOT_ENOUGH;
            }
            break;
        }
    }
    // Digits past the limit are read but no longer added, so the accumulator cannot overflow 64
    // bits: it stops at the first value above number_max, at most 42949672949.
    while (i < size && is_digit(data[i])) {
        if (*length_acc <= number_max)
            *length_acc = *length_acc * 10 + (data[i] - '0');
        i++;
    }
    *consumed = i;
    if (i == size)
        return WDRRPL_NOT_ENOUGH;
    if (data[i] != '\r')
        return WDRRPL_WRONG_CHAR;
    // The sign is applied only at the end, so a number split between chunks keeps growing as a
    // positive one.
    if (*text_escape == '-') {
        *length_acc = -*length_acc;
        *text_escape = 0;
    }
    int64_t magnitude = *length_acc < 0 ? -*length_acc : *length_acc;
    return magnitude > number_max ? WDRRPL_OVERFLOW : WDRRPL_DONE;
}

size_t wd_redis_req_parser_parse(wd_redis_req_parser *p, const char *data, size_t size) {
    // The rest of a line end may still be due from the last chunk, or from the request before a
    // reset.
    size_t pos = skip(p, size);
    while (pos < size) {
        // Finished and failed states both stop here, returning the offset of the first unused
        // byte. For "*1\r\n$3\r\nfoo\r\nX" that is 13, which leaves X for the next request.
        if (p->state > WDRP_IN_TEXT_MODE)
            return pos;
        if (!consistent(p)) {
            p->state = WDRP_ERR_CORRUPTED;
            return pos;
        }
        const char *at = data + pos;
        size_t left = size - pos;
        switch (p->state) {
        case WDRP_WAIT_PARTS_COUNT: pos += wait_parts_count(p, at, left); break;
        case WDRP_IN_PARTS_COUNT: pos += in_parts_count(p, at, left); break;
        case WDRP_WAIT_PART_LENGTH:
            if (*at == '$') {
                p->state = WDRP_IN_PART_LENGTH;
                pos++;
            } else {
                p->state = WDRP_ERR_WRONG_CHAR;
            }
            break;
        case WDRP_IN_PART_LENGTH: pos += in_part_length(p, at, left); break;
        case WDRP_IN_PART_CONTENT: pos += in_part_content(p, at, left); break;
        case WDRP_IN_TEXT_MODE: pos += wd_redis_req_parser_split_text(p, at, left); break;
        }
        pos += skip(p, size - pos);
    }
    // Using up the input says nothing about the outcome: the caller must check the state, which
    // may be waiting, finished or failed.
    return size;
}

// Only completed parts may be read. The result points into valdata without a copy, so use it
// before the parser is fed again, reset or freed. With offsets 0, 3, 5, part 1 is the 2 bytes from
// offset 3.
wd_redis_req_part wd_redis_req_parser_part_n(const wd_redis_req_parser *p, uint32_t n) {
    wd_assert(!wd_redis_req_parser_failed(p) && n < p->part_current);
    return wd_redis_req_part{p->valdata.ptr + p->parts[n], p->parts[n + 1] - p->parts[n]};
}

const char *wd_redis_req_parser_state_name(uint32_t code) {
    static const char *const states[] = {
        "Redis Request Parser waits for request parts count",
        "Redis Request Parser reads request parts count",
        "Redis Request Parser waits for part length",
        "Redis Request Parser reads part length",
        "Redis Request Parser reads part content",
        "Redis Request Parser aggregates one-line format",
        "Redis Request Parser finished parsing request",
    };
    static const char *const errors[] = {
        "Unknown Redis Request Parser error",
        "Redis Request Parser can't allocate storage for request parts",
        "Redis Request Parser found wrong character",
        "Redis Request Parser found inbalanced quotes",
        "Too many parts in Redis request",
        "Redis Request part is too long",
        "Total Redis request length is too large",
        "Redis Request Parser state is corrupted",
    };
    // States count from zero and errors from WDRP_ERR_UNKNOWN, so each table must keep the order
    // of its codes; a number in neither range gets the last text.
    if (code <= WDRP_FINISHED)
        return states[code];
    if (code >= WDRP_ERR_UNKNOWN && code <= WDRP_ERR_CORRUPTED)
        return errors[code - WDRP_ERR_UNKNOWN];
    return "Unknown Redis Request Parser state";
}
