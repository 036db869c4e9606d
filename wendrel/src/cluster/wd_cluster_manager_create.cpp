// The factory that picks the cluster manager class from wendrel.cluster_mode.
#include "cluster/wd_i_cluster_manager.hpp"

#include <string.h>

#include "cluster/wd_guc_cluster_manager.hpp"
#include "cluster/wd_keel_cluster_manager.hpp"
#include "cluster/wd_standalone_cluster_manager.hpp"
#include "guc/wd_guc.hpp"
#include "logger/wd_log.hpp"

namespace {

// Turns the cluster mode setting into a new manager object, in two steps: the text is first mapped
// to an enum value, then a switch calls the matching constructor function. Matching is exact and
// case-sensitive, so "Keel" counts as unknown. An unset or unknown mode is logged while reading
// and yields a null manager, which the caller must handle.
enum class internal__mode { standalone, guc, keel, unknown };

internal__mode internal__read_mode() {
    wd_guc *mode = wd_gucs.cluster_mode;
    // The lock is held until the last use of value, which includes the error message below, so
    // every branch must reach the unlock.
    wd_guc_get_s_lock(mode);
    const char *value = wd_guc_get_s(mode);
    internal__mode result = internal__mode::unknown;
    if (value && strcmp(value, "standalone") == 0) {
        wd_log_info("[cluster] mode: standalone");
        result = internal__mode::standalone;
    } else if (value && strcmp(value, "guc") == 0) {
        wd_log_info("[cluster] mode: guc");
        result = internal__mode::guc;
    } else if (value && strcmp(value, "keel") == 0) {
        wd_log_info("[cluster] mode: keel");
        result = internal__mode::keel;
    } else {
        wd_log_error("failed to create cluster manager, unknown type '%s'", value ? value : "");
    }
    wd_guc_get_s_unlock(mode);
    return result;
}

}  // namespace

wd_i_cluster_manager *wd_cluster_manager_create() {
    switch (internal__read_mode()) {
    case internal__mode::standalone: return wd_standalone_cluster_manager_new();
    case internal__mode::guc: return wd_guc_cluster_manager_new();
    case internal__mode::keel: return wd_keel_cluster_manager_new();
    case internal__mode::unknown: break;
    }
    return nullptr;
}
