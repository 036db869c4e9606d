// The inline text form of a request: one line of blank-separated words with
// single and double quotes, as typed by hand into a terminal.  The line is
// gathered in the part buffer and split there in place.
#include <string.h>

#include "cachedb/wd_redis_req_parser.hpp"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Reads a single-quoted piece starting after its opening quote; only a
// backslash before a single quote is special.  Returns false when the line
// ends first.
bool copy_single_quoted(const char *line, size_t *r, size_t *w, char *out) {
    while (line[*r] != '\0') {
        char c = line[*r];
        if (c == '\'') {
            ++*r;
            return true;
        }
        if (c == '\\' && line[*r + 1] == '\'') {
            out[(*w)++] = '\'';
            *r += 2;
            continue;
        }
        out[(*w)++] = c;
        ++*r;
    }
    return false;
}

// Reads a double-quoted piece starting after its opening quote, decoding
// escapes.  Returns false when the line ends first.
bool copy_double_quoted(const char *line, size_t *r, size_t *w, char *out) {
    while (line[*r] != '\0') {
        char c = line[*r];
        if (c == '"') {
            ++*r;
            return true;
        }
        if (c != '\\') {
            out[(*w)++] = c;
            ++*r;
            continue;
        }
        char e = line[*r + 1];
        if (e == '\0')
            return false;
        *r += 2;
        switch (e) {
        case 'n': out[(*w)++] = '\n'; break;
        case 'r': out[(*w)++] = '\r'; break;
        case 't': out[(*w)++] = '\t'; break;
        case 'b': out[(*w)++] = '\b'; break;
        case 'a': out[(*w)++] = '\a'; break;
        case 'x': {
            int hi = wd_redis_hex_value(line[*r]);
            int lo = hi < 0 ? -1 : wd_redis_hex_value(line[*r + 1]);
            if (lo < 0) {
                out[(*w)++] = 'x';
            } else {
                out[(*w)++] = static_cast<char>(hi * 16 + lo);
                *r += 2;
            }
            break;
        }
        default: out[(*w)++] = e; break;
        }
    }
    return false;
}

// Splits the NUL-terminated line at the start of valdata into words, written
// back over the line from its start; the write position never passes the
// read position, so no second buffer is needed.
void split_line(wd_redis_req_parser *p) {
    char *buf = p->valdata.ptr;
    size_t r = 0, w = 0;
    while (true) {
        while (is_blank(buf[r]))
            r++;
        if (buf[r] == '\0')
            break;
        if (p->parts_count + 1 > wd_redis_req_parser_max_parts(0)) {
            p->state = WDRP_ERR_TOO_MANY_PARTS;
            return;
        }
        if (!wd_redis_req_parser_ensure_capacity(p, p->parts_count + 1)) {
            p->state = WDRP_ERR_NO_MEMORY;
            return;
        }
        p->parts[p->parts_count++] = static_cast<uint32_t>(w);
        while (buf[r] != '\0' && !is_blank(buf[r]) && buf[r] != '\'' && buf[r] != '"')
            buf[w++] = buf[r++];
        if (buf[r] == '\'' || buf[r] == '"') {
            bool single = buf[r] == '\'';
            r++;
            bool closed = single ? copy_single_quoted(buf, &r, &w, buf)
                                 : copy_double_quoted(buf, &r, &w, buf);
            if (!closed || (buf[r] != '\0' && !is_blank(buf[r]))) {
                p->state = WDRP_ERR_QUOTES;
                return;
            }
        }
        p->parts[p->parts_count] = static_cast<uint32_t>(w);
        p->part_current = p->parts_count;
    }
    p->valdata.size = w;
    p->state = WDRP_FINISHED;
}

}  // namespace

int wd_redis_hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

size_t wd_redis_req_parser_split_text(wd_redis_req_parser *p, const char *data, size_t size) {
    size_t end = 0;
    while (end < size && data[end] != '\n' && data[end] != '\0')
        end++;
    if (p->valdata.size + end > wd_redis_req_parser_max_length(0)) {
        p->state = WDRP_ERR_TOO_LARGE;
        return 0;
    }
    if (end == size) {
        if (!wd_buffer_append(&p->valdata, wd_memref{data, size}))
            p->state = WDRP_ERR_NO_MEMORY;
        return p->state == WDRP_ERR_NO_MEMORY ? 0 : size;
    }
    if (!wd_buffer_reserve(&p->valdata, p->valdata.size + end + 1)) {
        p->state = WDRP_ERR_NO_MEMORY;
        return 0;
    }
    wd_buffer_append(&p->valdata, wd_memref{data, end});
    p->valdata.ptr[p->valdata.size] = '\0';
    p->skip_bytes = 1;
    split_line(p);
    return end;
}
