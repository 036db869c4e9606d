// Option values of the backup commands (see option_values.hpp).
#include "option_values.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Names and numbers are parallel arrays of n entries, matched by exact, case-sensitive comparison.
int index_of(const char *name, const char *const *names, const int *numbers, int n) {
    for (int i = 0; i < n; i++)
        if (strcmp(name, names[i]) == 0)
            return numbers[i];
    return -1;
}

// Works on the half-open range [begin, end), so the part before a colon is read without copying
// it. A sign is not a digit, so results are never negative.
bool parse_int(const char *begin, const char *end, int *out) {
    if (begin == end)
        return false;
    long v = 0;
    for (const char *p = begin; p < end; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
        // Tested after each digit, so v is at most INT_MAX before the next multiplication.
        if (v > INT_MAX)
            return false;
    }
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int crvbk_compression_number(const char *name) {
    static const char *const names[] = {"none", "zlib", "lz4", "zstd", "pglz"};
    static const int numbers[] = {0, 1, 2, 3, 4};
    return index_of(name, names, numbers, 5);
}

int crvbk_incr_mode_number(const char *name) {
    // The numbers do not follow the order of the names: "full" is 6. Keep both arrays and the
    // count in step when adding a mode.
    static const char *const names[] = {"full", "delta", "summary", "dirtmap", "combo", "auto"};
    static const int numbers[] = {6, 1, 2, 3, 4, 5};
    return index_of(name, names, numbers, 6);
}

bool crvbk_parse_uint32(const char *text, uint32_t *out) {
    // Refuses null and empty text; the loop below would accept the latter as 0.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    uint64_t v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > UINT32_MAX)
            return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

WorkerInfoResult crvbk_parse_worker_info(const char *text, int *total, int *number) {
    const char *colon = strchr(text, ':');
    if (colon == nullptr)
        return WorkerInfoResult::NoColon;
    int t = 0, n = 0;
    if (!parse_int(text, colon, &t) || t < 1)
        return WorkerInfoResult::BadTotal;
    // Numbers count from 0, so "3:2" names the last of three workers and "3:3" fails. A second
    // colon fails here as a non-digit. The outputs are written only on success.
    if (!parse_int(colon + 1, colon + strlen(colon), &n) || n >= t)
        return WorkerInfoResult::BadNumber;
    *total = t;
    *number = n;
    return WorkerInfoResult::Ok;
}
