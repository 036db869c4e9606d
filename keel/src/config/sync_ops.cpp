// The synchronous-standby operations of the configuration: what the managed
// synchronous_standby_names says about quorum, count and relaxed minimum.
#include "host/pg.hpp"

#include <cstring>

#include "config/keel_conf.hpp"
#include "core/sync_names.hpp"
#include "basics/settings.hpp"
#include "basics/log.hpp"

namespace keel {

// Each operation here starts from the managed list text, where an empty text means synchronous
// mode is off. The two keel_get_ functions copy the part before the standby names, let the core
// parsers find a number in it, and return the copy cut where the parser says, or nullptr after a
// WARNING.
bool kc_is_sync_mode_on() {
    bool on = kc_get_sync_standby_names()[0] != '\0';
    elog(DEBUG1, "[Keel] %s is %s", "kc_is_sync_mode_on", on ? "on" : "off");
    return on;
}

// Returns a palloc'd copy that the caller frees. A prefix without "ANY" only warns and is still
// returned, so callers must check the form themselves.
char *kc_get_sync_prefix() {
    const char *list = kc_get_sync_standby_names();
    char *prefix = pnstrdup(list, kc_sync_prefix_len(list));
    if (strstr(prefix, "ANY") == nullptr)
        KEEL_MSG(WARNING,
                 "No quorum-based sync keyword found. This probably means that priority-based "
                 "sync is on. Check SSN list value: '%s'",
                 list);
    else
        elog(DEBUG1, "[Keel] %s() called. \"%s\"", "kc_get_sync_prefix", prefix);
    return prefix;
}

int kc_count_sync_standbys() {
    // An empty list counts as 0 without reaching the parser.
    if (!kc_is_sync_mode_on())
        return 0;
    return kc_sync_count_standbys(kc_get_sync_standby_names());
}

// On success the caller owns the returned prefix and *min holds the number found in the list, not
// the setting.
char *keel_get_sync_standbys_min(int *min) {
    if (keel_sync_standbys_min == -1 || !kc_is_sync_mode_on()) {
        KEEL_MSG(WARNING,
                 "Something is wrong with relaxed sync mode. Check correspondent GUCs: '%d', '%s'",
                 keel_sync_standbys_min, kc_get_sync_standby_names());
        return nullptr;
    }
    char *prefix = kc_get_sync_prefix();
    size_t cut = 0;
    if (!kc_sync_min(prefix, min, &cut)) {
        KEEL_MSG(WARNING,
                 "No relaxed sync keyword found. This probably means that strict sync mode is on. "
                 "Check SSN list value: '%s'",
                 kc_get_sync_standby_names());
        pfree(prefix);
        return nullptr;
    }
    // A difference between list and setting is only logged; the list's value stands.
    if (*min != keel_sync_standbys_min)
        elog(DEBUG1,
             "[Keel] minimal number of synchronous standbys variables are not equal. Check their "
             "values: '%d', '%d'",
             *min, keel_sync_standbys_min);
    prefix[cut] = '\0';
    elog(DEBUG1, "[Keel] %s: '%s', '%d', '%d', '%d'", "keel_get_sync_standbys_min", prefix,
         static_cast<int>(cut), *min, keel_sync_standbys_min);
    return prefix;
}

// The caller owns the returned text. *position is written on success only and may be left out by
// passing nullptr.
char *keel_get_sync_standbys_count(int *count, size_t *position) {
    const char *list = kc_get_sync_standby_names();
    if (list[0] == '\0') {
        KEEL_MSG(WARNING, "Something is wrong with sync mode. Check correspondent GUC: '%s'", list);
        return nullptr;
    }
    char *prefix = kc_get_sync_prefix();
    size_t cut = 0, pos = 0;
    // Both failures free the prefix here, since the caller receives nothing to free.
    switch (kc_sync_count(prefix, count, &cut, &pos)) {
    case KcSyncCountResult::kNoAny:
        KEEL_MSG(WARNING,
                 "Invalid sync keyword. 'ANY' keyword was expected. Check SSN list value: '%s'",
                 list);
        pfree(prefix);
        return nullptr;
    case KcSyncCountResult::kNoDigit:
        KEEL_MSG(WARNING, "Invalid sync keyword. Check SSN list value: '%s'", list);
        pfree(prefix);
        return nullptr;
    case KcSyncCountResult::kOk: break;
    }
    prefix[cut] = '\0';
    if (position != nullptr)
        *position = pos;
    return prefix;
}

}  // namespace keel
