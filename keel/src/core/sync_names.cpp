// Parsing helpers for the synchronous standby list keel manages.
#include "core/sync_names.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace keel {

// Plain character scans split the text at its first "(" and read numbers from the prefix, changing
// nothing; results come back as lengths and offsets into the caller's string.
size_t kc_sync_prefix_len(const char *list) {
    const char *paren = strchr(list, '(');
    return paren ? static_cast<size_t>(paren - list) : strlen(list);
}

int kc_sync_count_standbys(const char *list) {
    const char *paren = strchr(list, '(');
    if (list[0] == '\0' || paren == nullptr)
        return 0;
    // "ANY 1 (a,b,c)" has two commas after the parenthesis, so 3; "()" still counts as 1.
    int count = 1;
    for (const char *p = paren; *p; p++)
        count += *p == ',';
    return count;
}

bool kc_sync_min(const char *prefix, int *min, size_t *cut) {
    if (strstr(prefix, "MIN") == nullptr && strstr(prefix, "min") == nullptr)
        return false;
    const char *last_n = nullptr;
    const char *last_m = nullptr;
    // The last match wins, which passes over the N of "ANY": "ANY 2 MIN 1 " gives min 1 and cut 6,
    // leaving "ANY 2 ".
    for (const char *p = prefix; *p; p++) {
        if (*p == 'N' || *p == 'n')
            last_n = p;
        if (*p == 'M' || *p == 'm')
            last_m = p;
    }
    *min = last_n ? atoi(last_n + 1) : 0;
    *cut = last_m ? static_cast<size_t>(last_m - prefix) : strlen(prefix);
    return true;
}

KcSyncCountResult kc_sync_count(const char *prefix, int *count, size_t *cut, size_t *pos) {
    if (strncmp(prefix, "ANY", 3) != 0 && strncmp(prefix, "any", 3) != 0)
        return KcSyncCountResult::kNoAny;
    const char *digit = prefix;
    while (*digit && !isdigit(static_cast<unsigned char>(*digit)))
        digit++;
    // The outputs stay unwritten on both failure results.
    if (*digit == '\0')
        return KcSyncCountResult::kNoDigit;
    // For "ANY 12 " count is 12, cut 4 and pos 6.
    const char *end = digit;
    int value = 0;
    while (isdigit(static_cast<unsigned char>(*end)))
        value = value * 10 + (*end++ - '0');
    *count = value;
    *cut = static_cast<size_t>(digit - prefix);
    *pos = static_cast<size_t>(end - prefix);
    return KcSyncCountResult::kOk;
}

}  // namespace keel
