/*
 * Finds and removes whole items of a comma-separated list by scanning the caller's strings in
 * place, without allocation or shared state.
 */
#include "core/preload_list.hpp"

#include <cstring>

namespace keel {

bool keel_list_has_item(const char *list, const char *item) {
    size_t n = strlen(item);
    if (n == 0)
        return false;
    // A hit inside a longer word does not end the search: in "xkeel,keel" the hit at 1 fails the
    // start test, the one at 6 matches.
    for (const char *p = strstr(list, item); p != nullptr; p = strstr(p + 1, item)) {
        bool starts = p == list || p[-1] == ' ' || p[-1] == ',';
        bool ends = p[n] == '\0' || p[n] == ',';
        if (starts && ends)
            return true;
    }
    return false;
}

bool keel_list_without_item(const char *list, const char *item, char *out, size_t size) {
    if (size == 0)
        return false;
    size_t used = 0;
    out[0] = '\0';
    const char *p = list;
    while (true) {
        const char *end = strchr(p, ',');
        const char *stop = end ? end : p + strlen(p);
        const char *b = p;
        while (b < stop && *b == ' ')
            b++;
        const char *e = stop;
        while (e > b && e[-1] == ' ')
            e--;
        size_t len = static_cast<size_t>(e - b);
        // Empty items go too: "a,,b" becomes "a, b".
        bool drop = len == 0 || (len == strlen(item) && strncmp(b, item, len) == 0);
        if (!drop) {
            size_t need = len + (used > 0 ? 2 : 0);
            // The terminator is counted: items of 3 and 4 bytes need 3 + 2 + 4 + 1 = 10.
            if (used + need + 1 > size)
                return false;
            if (used > 0) {
                out[used++] = ',';
                out[used++] = ' ';
            }
            memcpy(out + used, b, len);
            used += len;
            out[used] = '\0';
        }
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return true;
}

}  // namespace keel
