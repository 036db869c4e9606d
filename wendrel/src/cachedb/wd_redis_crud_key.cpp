// The parts of a CRUD key: the table path (three SQL identifiers) and the
// canonical form of the JSON object that names a row.
#include <string.h>

#include "cachedb/wd_redis_crud.hpp"
#include "cachedb/wd_redis_table_sql.hpp"

namespace {

// ---- identifiers ----

bool internal__ident_start(unsigned char c) {
    // Bytes of 128 and above count as letters, so a name in UTF-8 passes without being decoded: é
    // is 0xc3 0xa9, and both bytes are accepted here.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 128;
}

bool internal__ident_rest(unsigned char c) {
    return internal__ident_start(c) || (c >= '0' && c <= '9') || c == '$';
}

// Needs n <= view.size: the size is unsigned, so a larger n would wrap it to a huge length.
wd_memref internal__advance(wd_memref view, size_t n) {
    return wd_memref{static_cast<const char *>(view.ptr) + n, view.size - n};
}

// Consumes the byte `c` from the view; false when it is not next.
bool internal__expect(wd_memref *view, char c) {
    if (view->size == 0 || static_cast<const char *>(view->ptr)[0] != c)
        return false;
    *view = internal__advance(*view, 1);
    return true;
}

// ---- JSON ----

struct json_scan {
    // Both point into the caller's text and nothing is copied, so that text must outlive the scan
    // and each json_value taken from it.
    const char *p;
    const char *end;
};

// Numbers share `literal` with true and false; `nested` is an object or an array.
enum class json_kind { string, literal, null, nested };

struct json_value {
    json_kind kind;
    // For a string this includes both quotes and the escapes as written, so its content has to be
    // read again with internal__string.
    const char *begin;  // the value's own text
    const char *end;
};

void internal__blanks(json_scan *s) {
    while (s->p < s->end && (*s->p == ' ' || *s->p == '\t' || *s->p == '\n' || *s->p == '\r'))
        ++s->p;
}

// Leaves the position to the caller, which must step over the four digits itself; *out is set only
// on success.
bool internal__hex4(const char *p, const char *end, uint32_t *out) {
    if (end - p < 4)
        return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        int d = wd_redis_hex_value(p[i]);
        if (d < 0)
            return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

// Expects a code point of at most 0x10ffff that is no surrogate, which internal__string ensures
// before calling. Example: 0xe9 is below 0x800, so it becomes 0xc0 | 3 = 0xc3 and 0x80 | 0x29 =
// 0xa9.
bool internal__put_utf8(wd_buffer *out, uint32_t code) {
    char bytes[4];
    size_t n;
    if (code < 0x80) {
        bytes[0] = static_cast<char>(code);
        n = 1;
    } else if (code < 0x800) {
        bytes[0] = static_cast<char>(0xc0 | code >> 6);
        bytes[1] = static_cast<char>(0x80 | (code & 0x3f));
        n = 2;
    } else if (code < 0x10000) {
        bytes[0] = static_cast<char>(0xe0 | code >> 12);
        bytes[1] = static_cast<char>(0x80 | (code >> 6 & 0x3f));
        bytes[2] = static_cast<char>(0x80 | (code & 0x3f));
        n = 3;
    } else {
        bytes[0] = static_cast<char>(0xf0 | code >> 18);
        bytes[1] = static_cast<char>(0x80 | (code >> 12 & 0x3f));
        bytes[2] = static_cast<char>(0x80 | (code >> 6 & 0x3f));
        bytes[3] = static_cast<char>(0x80 | (code & 0x3f));
        n = 4;
    }
    return wd_buffer_append(out, wd_memref{bytes, n});
}

// A string at s->p (its opening quote); its content, unescaped, goes to
// `decoded` when given.  0 done, 1 malformed, 2 out of memory.
int internal__string(json_scan *s, wd_buffer *decoded) {
    // The quote is skipped unchecked: callers look at the byte first.
    ++s->p;
    while (s->p < s->end) {
        // Plain bytes are appended as one run, which ends at a quote, a backslash, a control byte
        // or the end of the text.
        const char *run = s->p;
        while (s->p < s->end && *s->p != '"' && *s->p != '\\' &&
               static_cast<unsigned char>(*s->p) >= 0x20)
            ++s->p;
        if (decoded && s->p > run && !wd_buffer_append(decoded, wd_memref{run, size_t(s->p - run)}))
            return 2;
        // JSON allows no raw control byte inside a string, and a string that reaches the end of
        // the text was never closed.
        if (s->p == s->end || static_cast<unsigned char>(*s->p) < 0x20)
            return 1;
        if (*s->p == '"') {
            ++s->p;
            return 0;
        }
        if (++s->p == s->end)  // after the backslash
            return 1;
        char c = *s->p++;
        static const char escapes[] = "\"\\/bfnrt";
        static const char plain[] = "\"\\/\b\f\n\r\t";
        // strchr also finds the terminating zero, so without the test a backslash before a zero
        // byte would pass as an escape.
        const char *simple = c != '\0' ? strchr(escapes, c) : nullptr;
        if (simple) {
            // The two tables run in parallel and must keep the same order: 'n' is at index 5 of
            // escapes, and index 5 of plain is the newline.
            if (decoded && !wd_buffer_append(decoded, wd_memref{&plain[simple - escapes], 1}))
                return 2;
            continue;
        }
        uint32_t code;
        if (c != 'u' || !internal__hex4(s->p, s->end, &code))
            return 1;
        s->p += 4;
        if (code >= 0xdc00 && code <= 0xdfff)
            return 1;  // a low surrogate alone
        if (code >= 0xd800 && code <= 0xdbff) {
            uint32_t low;
            // The length test comes first because the bytes after it are read directly; a high
            // surrogate must be followed at once by an escaped low one.
            if (s->end - s->p < 6 || s->p[0] != '\\' || s->p[1] != 'u' ||
                !internal__hex4(s->p + 2, s->end, &low) || low < 0xdc00 || low > 0xdfff)
                return 1;
            s->p += 6;
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        }
        if (decoded && !internal__put_utf8(decoded, code))
            return 2;
    }
    return 1;
}

bool internal__digits(json_scan *s) {
    const char *start = s->p;
    while (s->p < s->end && *s->p >= '0' && *s->p <= '9')
        ++s->p;
    return s->p > start;
}

bool internal__number(json_scan *s) {
    if (s->p < s->end && *s->p == '-')
        ++s->p;
    // After a leading zero no more integer digits are taken: "012" stops behind the 0, and the
    // caller then fails on the 1, where it expects a comma or a closing brace.
    if (s->p < s->end && *s->p == '0')
        ++s->p;
    else if (!internal__digits(s))
        return false;
    if (s->p < s->end && *s->p == '.') {
        ++s->p;
        if (!internal__digits(s))
            return false;
    }
    if (s->p < s->end && (*s->p == 'e' || *s->p == 'E')) {
        ++s->p;
        if (s->p < s->end && (*s->p == '+' || *s->p == '-'))
            ++s->p;
        if (!internal__digits(s))
            return false;
    }
    return true;
}

// What follows the word is not looked at: "nullx" leaves the x to the caller, which refuses it.
bool internal__word(json_scan *s, const char *word) {
    size_t n = strlen(word);
    if (static_cast<size_t>(s->end - s->p) < n || memcmp(s->p, word, n) != 0)
        return false;
    s->p += n;
    return true;
}

// An object or array, passed over by counting brackets (no recursion: the
// depth is the client's choice); the server checks its inside.
bool internal__nested(json_scan *s) {
    // The first byte must be an opening bracket, as internal__value ensures; otherwise a closing
    // one would wrap the unsigned depth below zero. For {"a":[1]} the depth goes 1, 2, 1, 0 and
    // the scan stops there.
    size_t depth = 0;
    while (s->p < s->end) {
        char c = *s->p;
        if (c == '"') {
            // Strings are passed over whole, so that a bracket inside one, as in ["]"], is not
            // counted.
            if (internal__string(s, nullptr) != 0)
                return false;
            continue;
        }
        ++s->p;
        if (c == '{' || c == '[')
            ++depth;
        else if ((c == '}' || c == ']') && --depth == 0)
            return true;
    }
    return false;
}

// One value at s->p (blanks before it already passed).
bool internal__value(json_scan *s, json_value *v) {
    v->begin = s->p;
    bool ok = false;
    if (s->p == s->end)
        return false;
    switch (*s->p) {
    case '"':
        v->kind = json_kind::string;
        ok = internal__string(s, nullptr) == 0;
        break;
    case '{':
    case '[':
        v->kind = json_kind::nested;
        ok = internal__nested(s);
        break;
    case 'n':
        v->kind = json_kind::null;
        ok = internal__word(s, "null");
        break;
    case 't':
        v->kind = json_kind::literal;
        ok = internal__word(s, "true");
        break;
    case 'f':
        v->kind = json_kind::literal;
        ok = internal__word(s, "false");
        break;
    // Any other first byte has to begin a number, so a stray character fails in internal__number.
    default: v->kind = json_kind::literal; ok = internal__number(s);
    }
    v->end = s->p;
    return ok;
}

// Writes text as a JSON string, escaping only what must be.
bool internal__put_string(wd_buffer *out, const char *text, size_t length) {
    if (!wd_buffer_append(out, wd_memref{"\"", 1}))
        return false;
    size_t start = 0;
    // Runs one step past the text so that the last pass writes the tail after the last escape. For
    // a"b, step 1 writes a and \", and step 3 writes b and leaves the loop.
    for (size_t i = 0; i <= length; ++i) {
        unsigned char c = i < length ? static_cast<unsigned char>(text[i]) : 0;
        if (i < length && c >= 0x20 && c != '"' && c != '\\')
            continue;
        if (!wd_buffer_append(out, wd_memref{text + start, i - start}))
            return false;
        start = i + 1;
        if (i == length)
            break;
        char escaped[8];
        const char *short_form = c == '"'    ? "\\\""
                                 : c == '\\' ? "\\\\"
                                 : c == '\b' ? "\\b"
                                 : c == '\f' ? "\\f"
                                 : c == '\n' ? "\\n"
                                 : c == '\r' ? "\\r"
                                 : c == '\t' ? "\\t"
                                             : nullptr;
        if (!short_form) {
            static const char hex[] = "0123456789abcdef";
            memcpy(escaped, "\\u00", 4);
            escaped[4] = hex[c >> 4];
            escaped[5] = hex[c & 15];
            escaped[6] = '\0';
            short_form = escaped;
        }
        if (!wd_buffer_append(out, wd_memref{short_form, strlen(short_form)}))
            return false;
    }
    return wd_buffer_append(out, wd_memref{"\"", 1});
}

constexpr uint32_t k_most_key_columns = 32;  // the server's limit for an index

// Wider than internal__blanks by the vertical tab and the form feed: this one trims the inside of
// a string value, not JSON between tokens.
bool internal__space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// An integer as one text: a JSON number without fraction or exponent, or a
// string the server reads as such (blanks around, a sign, leading zeros);
// written as a JSON number without them.  Other forms the server accepts
// (underscores, 0x...) are refused.  0 done, 1 refused, 2 out of memory.
int internal__put_integer(wd_buffer *out, const json_value &v, wd_buffer *scratch) {
    const char *p = v.begin, *end = v.end;
    if (v.kind == json_kind::string) {
        scratch->size = 0;
        json_scan again{v.begin, v.end};
        int rc = internal__string(&again, scratch);
        if (rc != 0)
            return rc;
        p = scratch->ptr;
        end = p + scratch->size;
        while (p < end && internal__space(*p))
            ++p;
        while (end > p && internal__space(end[-1]))
            --end;
    } else if (v.kind != json_kind::literal) {
        return 1;
    }
    bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || (*p == '+' && v.kind == json_kind::string)))
        ++p;
    if (p == end)
        return 1;
    // Also turns away true, false, 1.0 and 1e3, which are literals too.
    for (const char *d = p; d < end; ++d)
        if (*d < '0' || *d > '9')
            return 1;
    // The last digit stays, so "000" becomes 0 and not an empty text.
    while (end - p > 1 && *p == '0')
        ++p;
    // Minus zero loses its sign, to share one key with 0; "-007" becomes -7.
    negative = negative && !(end - p == 1 && *p == '0');
    bool ok = (!negative || wd_buffer_append(out, wd_memref{"-", 1})) &&
              wd_buffer_append(out, wd_memref{p, size_t(end - p)});
    return ok ? 0 : 2;
}

}  // namespace

// The view moves only on success, but out may already hold part of a name after a failure. Names
// come out at full length; cutting them is the caller's work.
int wd_redis_parse_ident(wd_memref *view, wd_buffer *out) {
    if (view->size == 0)
        return WD_OBJECT_INCORRECT_DATA;
    const char *p = static_cast<const char *>(view->ptr);
    if (p[0] != '"') {
        if (!internal__ident_start(static_cast<unsigned char>(p[0])))
            return WD_OBJECT_INCORRECT_DATA;
        size_t n = 1;
        while (n < view->size && internal__ident_rest(static_cast<unsigned char>(p[n])))
            ++n;
        for (size_t i = 0; i < n; ++i) {
            // Only ASCII capitals are folded; bytes of 128 and above stay as sent.
            char c = p[i] >= 'A' && p[i] <= 'Z' ? static_cast<char>(p[i] - 'A' + 'a') : p[i];
            if (!wd_buffer_append(out, wd_memref{&c, 1}))
                return WD_OBJECT_NO_MEMORY;
        }
        *view = internal__advance(*view, n);
        return WD_OBJECT_OK;
    }
    if (view->size == 1)
        return WD_OBJECT_EOF;
    size_t i = 1;
    for (;;) {
        const char *quote = static_cast<const char *>(memchr(p + i, '"', view->size - i));
        if (!quote)
            return WD_OBJECT_INCORRECT_DATA;
        size_t at = static_cast<size_t>(quote - p);
        if (!wd_buffer_append(out, wd_memref{p + i, at - i}))
            return WD_OBJECT_NO_MEMORY;
        // For "a""b" the quote at index 2 is followed by another, so a and one quote are appended
        // and the search resumes at 4; the quote at 5 then closes the name a"b.
        if (at + 1 < view->size && p[at + 1] == '"') {  // a doubled quote stands for one
            if (!wd_buffer_append(out, wd_memref{"\"", 1}))
                return WD_OBJECT_NO_MEMORY;
            i = at + 2;
            continue;
        }
        *view = internal__advance(*view, at + 1);
        return WD_OBJECT_OK;
    }
}

size_t wd_redis_clip_identifier(const char *name, size_t length) {
    if (length <= WD_REDIS_IDENTIFIER_MAX)
        return length;
    // Never half a character: UTF-8 continuation bytes are 10xxxxxx.
    size_t n = WD_REDIS_IDENTIFIER_MAX;
    // name[n] is the first byte dropped, and it exists because length is above 63. If bytes 62 and
    // 63 form one character, byte 63 is a continuation, n falls to 62 and the whole character
    // goes.
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xc0) == 0x80)
        --n;
    return n;
}

bool wd_redis_parse_crud_key(const char *key, size_t length, wd_redis_crud_req *request) {
    if (length < 5 || memcmp(key, "CRUD:", 5) != 0)
        return false;
    wd_memref view{key + 5, length - 5};
    wd_buffer names;
    wd_buffer_cache_take(&names);
    names.size = 0;
    // The three names lie in one buffer without separators, and these are their ends: postgres,
    // public and users give 8, 14 and 19.
    size_t ends[3];
    bool ok = true;
    for (int i = 0; ok && i < 3; ++i) {
        size_t start = names.size;
        ok = wd_redis_parse_ident(&view, &names) == WD_OBJECT_OK;
        if (ok) {
            // Cut after quotes and case are resolved, because the bound applies to the name itself
            // and not to its spelling in the key.
            size_t kept = wd_redis_clip_identifier(names.ptr + start, names.size - start);
            // Stays set once any of the three names was cut; internal__crud then refuses the table
            // unless its database is UTF8.
            request->cr_name_cut = request->cr_name_cut || kept < names.size - start;
            names.size = start + kept;
        }
        ends[i] = names.size;
        ok = ok && internal__expect(&view, i < 2 ? '.' : ':');
    }
    wd_buffer *path = &request->cr_path_key_buffer;
    if (ok) {
        // The buffer belongs to the request, whose owner frees it, also when parsing fails here.
        ok = wd_buffer_init(path, 128) && wd_redis_quote_ident(path, names.ptr, ends[0]) == 0;
        size_t database = path->size;
        ok = ok && wd_redis_quote_qualified(path, names.ptr + ends[0], ends[1] - ends[0],
                                            names.ptr + ends[1], ends[2] - ends[1]) == 0;
        size_t relation = path->size - database;
        ok = ok && wd_buffer_append(path, view);
        if (ok) {
            // Pointers are taken only after the last append, since a growing buffer may move its
            // bytes.
            const char *base = path->ptr;
            request->cr_table_key = cr_table_key{0, base, database, base + database, relation};
            wd_rt_path_hash(&request->cr_table_key);
            // The JSON text is still as the client sent it; internal__crud replaces it with the
            // canonical key before any lookup of the row.
            request->cr_key.key = base + database + relation;
            request->cr_key.key_length = view.size;
        }
    }
    wd_buffer_cache_put(&names);
    return ok;
}

wd_redis_key_result wd_redis_canonical_key(const wd_rt_names *key_columns, const char *json,
                                           size_t length, wd_buffer *out, const char *spelling) {
    // The arrays below have a fixed size, so this test must stay ahead of their use.
    if (key_columns->count > k_most_key_columns)
        return WD_REDIS_KEY_NO_MEMORY;
    // Not initialised: found[i] may be read only where have[i] is true.
    json_value found[k_most_key_columns];
    bool have[k_most_key_columns] = {};
    json_scan s{json, json + length};
    wd_buffer name;
    if (!wd_buffer_init(&name, 64))
        return WD_REDIS_KEY_NO_MEMORY;
    // Stands for every syntax error below, so a failed step only has to clear ok.
    wd_redis_key_result result = WD_REDIS_KEY_NOT_JSON_OBJECT;
    internal__blanks(&s);
    bool ok = s.p < s.end && *s.p++ == '{';
    internal__blanks(&s);
    // An empty object needs its own path because the loop insists on a member. It is well formed,
    // and then fails for its missing columns.
    bool empty = ok && s.p < s.end && *s.p == '}';
    if (empty)
        ++s.p;
    while (ok && !empty) {
        name.size = 0;
        int rc = s.p < s.end && *s.p == '"' ? internal__string(&s, &name) : 1;
        if (rc == 2)
            result = WD_REDIS_KEY_NO_MEMORY;
        internal__blanks(&s);
        json_value v;
        ok = rc == 0 && s.p < s.end && *s.p++ == ':';
        if (ok)
            internal__blanks(&s);
        // Members that are no key columns are scanned too: a syntax error in one of them fails the
        // whole key.
        ok = ok && internal__value(&s, &v);
        for (uint32_t i = 0; ok && i < key_columns->count; ++i) {
            const char *column = key_columns->items[i];
            if (strlen(column) == name.size && memcmp(column, name.ptr, name.size) == 0) {
                found[i] = v;  // a repeated member: the last one counts
                have[i] = true;
            }
        }
        internal__blanks(&s);
        if (ok && s.p < s.end && *s.p == ',') {
            ++s.p;
            internal__blanks(&s);
            continue;
        }
        ok = ok && s.p < s.end && *s.p++ == '}';
        break;
    }
    internal__blanks(&s);
    ok = ok && s.p == s.end;
    if (ok) {
        result = WD_REDIS_KEY_OK;
        // Checked before anything is written, so a missing column leaves out untouched; a wrong
        // kind found later may leave part of a key there. With repeated members,
        // {"id":1,"id":null} counts as missing.
        for (uint32_t i = 0; i < key_columns->count; ++i)
            if (!have[i] || found[i].kind == json_kind::null)
                result = WD_REDIS_KEY_MISSING_COLUMN;
    }
    // With key columns id ('i') and code ('s'), the input {"code":7, "x":0, "id":"+007"} becomes
    // {"id":7,"code":"7"}.
    bool written = result == WD_REDIS_KEY_OK && wd_buffer_append(out, wd_memref{"{", 1});
    for (uint32_t i = 0; written && i < key_columns->count; ++i) {
        const char *column = key_columns->items[i];
        const json_value &v = found[i];
        char kind = spelling ? spelling[i] : 'o';
        written = (i == 0 || wd_buffer_append(out, wd_memref{",", 1})) &&
                  internal__put_string(out, column, strlen(column)) &&
                  wd_buffer_append(out, wd_memref{":", 1});
        if (written && kind == 'i') {
            // The name buffer serves as scratch from here on, as the member names are no longer
            // needed.
            int rc = internal__put_integer(out, v, &name);
            if (rc == 1)
                result = WD_REDIS_KEY_SPELLING;
            written = rc == 0;
        } else if (written && kind == 's' && v.kind == json_kind::literal) {
            // The literal's text is taken as written, so 1 and 1.0 give the different keys "1" and
            // "1.0".
            written = internal__put_string(out, v.begin, size_t(v.end - v.begin));
        } else if (written && kind == 's' && v.kind == json_kind::nested) {
            result = WD_REDIS_KEY_SPELLING;
            written = false;
        } else if (written && v.kind == json_kind::string) {
            name.size = 0;
            json_scan again{v.begin, v.end};
            // This string has passed the same scan before, so a failure here means memory ran out.
            written = internal__string(&again, &name) == 0 &&
                      internal__put_string(out, name.ptr, name.size);
        } else if (written) {
            // Copied byte for byte, blanks inside an object or array included, so one value may
            // have several spellings; internal__one_spelling makes such tables go uncached.
            written = wd_buffer_append(out, wd_memref{v.begin, size_t(v.end - v.begin)});
        }
    }
    written = written && wd_buffer_append(out, wd_memref{"}", 1});
    // A refused kind has set its own result already; what is left is a failed append.
    if (result == WD_REDIS_KEY_OK && !written)
        result = WD_REDIS_KEY_NO_MEMORY;
    wd_buffer_deinit(&name);
    return result;
}
