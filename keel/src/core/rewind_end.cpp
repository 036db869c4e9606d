// The rewind helper's verdict (core/rewind_end.hpp).
#include "core/rewind_end.hpp"

#include <cstring>

namespace keel {

namespace {

// Whether the line at `at` (up to a newline or the end) is `word`.
bool line_is(const char *at, const char *word) {
    size_t n = strlen(word);
    return strncmp(at, word, n) == 0 && (at[n] == '\n' || at[n] == '\0');
}

}  // namespace

NcRewindEnd nc_rewind_end(const char *verdict) {
    if (line_is(verdict, "ok"))
        return NcRewindEnd::kRewound;
    const char *second = strchr(verdict, '\n');
    if (second != nullptr && line_is(second + 1, kNcRewindUnchanged))
        return NcRewindEnd::kFailedUnchanged;
    return NcRewindEnd::kFailedMayHaveWritten;
}

}  // namespace keel
