// Reading the managed synchronous_standby_names text: its keyword prefix
// ("ANY n [MIN m] "), the standby count and the relaxed minimum.
#pragma once

#include <cstddef>

namespace keel {

// Length of the part before the first "(" (the whole text without one).
size_t kc_sync_prefix_len(const char *list);

// 0 for an empty list or one without "("; else 1 plus the commas after "(".
int kc_sync_count_standbys(const char *list);

// "MIN"/"min" in the prefix: the number after the last "N"/"n" is the
// minimum and the prefix is cut before the last "M"/"m".  false without MIN.
bool kc_sync_min(const char *prefix, int *min, size_t *cut);

enum class KcSyncCountResult { kOk, kNoAny, kNoDigit };

// The prefix must start with "ANY"/"any"; the first digit starts the count.
// cut: where the prefix is cut (the first digit); pos: just past the digits.
KcSyncCountResult kc_sync_count(const char *prefix, int *count, size_t *cut, size_t *pos);

}  // namespace keel
