// The parser of the StartupMessage "options" parameter: options separated by
// white space, each "-c" or "--", then (after optional white space)
// name=value.  A backslash takes the next character literally; only white
// space or a backslash may follow it.
#include <string.h>

#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "varcache/wd_varcache.hpp"
#include "utils/wd_string.hpp"

namespace {

// Parses the options text with a small state machine driven by wd_varcache_process_options. An
// option passes through FLAG, OPTION, VALUE and UPDATE, and the handler of each state returns the
// next one, until the text ends in DONE or a handler reports FAILED. The handlers share one
// internal__parser, which holds the read position and two work buffers reused from option to
// option. Updates reach the cache as soon as an option is complete, so those made before a later
// failure stay.
enum internal__state { FLAG, OPTION, VALUE, UPDATE, DONE, FAILED };

struct internal__parser {
    wd_varcache *cache;
    const char *p;
    wd_buffer name;
    wd_buffer value;
};

bool internal__is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void internal__skip_space(internal__parser *ps) {
    while (internal__is_space(*ps->p))
        ++ps->p;
}

internal__state internal__fail(const char *state, const char *what) {
    wd_log_error("%s: %s", state, what);
    return FAILED;
}

internal__state internal__get_flag(internal__parser *ps) {
    static const char *const self = "internal__get_flag";
    internal__skip_space(ps);
    // DONE comes from here alone: the text may end between options, and an empty or blank string
    // succeeds with nothing changed.
    if (*ps->p == '\0')
        return DONE;
    if (*ps->p != '-')
        return internal__fail(self, "bad options format");
    ++ps->p;
    if (*ps->p == '\0')
        return internal__fail(self, "unexpected EOF in startup options");
    // Both forms lead to the same state: "-c a=b", "-ca=b" and "--a=b" give the same name and
    // value.
    if (*ps->p != 'c' && *ps->p != '-')
        return internal__fail(self, "bad options format");
    ++ps->p;
    return OPTION;
}

// Appends one character to a work buffer, NUL-terminated outside its size.
bool internal__put_char(wd_buffer *b, char c, const char *state) {
    char two[2] = {c, '\0'};
    if (!wd_buffer_append(b, wd_memref_make(two, 2))) {
        wd_log_error("%s: failed to append char", state);
        return false;
    }
    // Takes the NUL out of the size but leaves it in memory: the next append overwrites it, and
    // ptr reads as a C string in between. After "ab" the size is 2 and the third byte is the NUL.
    --b->size;
    return true;
}

// Takes the character after a backslash; FAILED (logged) when it may not
// follow one.
internal__state internal__escaped(internal__parser *ps, wd_buffer *into, const char *state,
                                  internal__state next) {
    // p stands on the backslash, so p[1] is at worst the closing NUL.
    char c = ps->p[1];
    if (c == '\0')
        return internal__fail(state, "unexpected EOF in startup options");
    if (!internal__is_space(c) && c != '\\')
        return internal__fail(state, "invalid slash usage");
    ps->p += 2;
    return internal__put_char(into, c, state) ? next : FAILED;
}

internal__state internal__get_opt(internal__parser *ps) {
    static const char *const self = "internal__get_opt";
    internal__skip_space(ps);
    if (*ps->p == '\0')
        return internal__fail(self, "unexpected EOF in startup options");
    ps->name.size = 0;
    for (;;) {
        char c = *ps->p;
        if (c == '\0')
            return internal__fail(self, "unexpected EOF in startup options");
        // The first bare '=' ends the name; later ones belong to the value, so "a=b=c" gives a and
        // b=c.
        if (c == '=')
            break;
        if (internal__is_space(c))
            return internal__fail(self, "invalid format in option name");
        if (c == '\\') {
            if (internal__escaped(ps, &ps->name, self, OPTION) == FAILED)
                return FAILED;
            continue;
        }
        if (!internal__put_char(&ps->name, c, self))
            return FAILED;
        ++ps->p;
    }
    if (ps->name.size == 0)
        return internal__fail(self, "option name is missed");
    ++ps->p;  // the '='
    return VALUE;
}

internal__state internal__get_val(internal__parser *ps) {
    static const char *const self = "internal__get_val";
    ps->value.size = 0;
    for (;;) {
        char c = *ps->p;
        if (c == '\0')
            break;
        if (internal__is_space(c)) {
            ++ps->p;
            break;
        }
        if (c == '\\') {
            if (internal__escaped(ps, &ps->value, self, VALUE) == FAILED)
                return FAILED;
            continue;
        }
        if (!internal__put_char(&ps->value, c, self))
            return FAILED;
        ++ps->p;
    }
    // Past this check at least one character was appended, so value.ptr is a terminated text when
    // internal__upd_varcache reads it.
    if (ps->value.size == 0)
        return internal__fail(self, "empty option value");
    return UPDATE;
}

internal__state internal__upd_varcache(internal__parser *ps) {
    static const char *const self = "internal__upd_varcache";
    // The name is matched (and kept, for a pass-through variable) in the
    // cache's escaped form.
    char *name = wd_varcache_strdup_escaped(ps->name.ptr);
    if (!name)
        return internal__fail(self, "failed to update varcache");
    // The value goes in unescaped, since storing it in a slot doubles its quotes.
    bool ok = wd_varcache_update_from_startup(ps->cache, name, ps->value.ptr);
    wd_free(name);
    return ok ? FLAG : internal__fail(self, "failed to update varcache");
}

}  // namespace

bool wd_varcache_process_options(wd_varcache *cache, const char *options) {
    wd_assert(cache != NULL && options != NULL);
    internal__parser ps = {cache, options, {}, {}};
    internal__state state = FLAG;
    while (state != DONE && state != FAILED) {
        switch (state) {
        case FLAG: state = internal__get_flag(&ps); break;
        case OPTION: state = internal__get_opt(&ps); break;
        case VALUE: state = internal__get_val(&ps); break;
        case UPDATE: state = internal__upd_varcache(&ps); break;
        default: wd_panic("Invalid state in options parser state machine");
        }
    }
    // Reached after DONE and FAILED alike, so the work buffers are released on both paths.
    wd_buffer_deinit(&ps.name);
    wd_buffer_deinit(&ps.value);
    return state == DONE;
}
