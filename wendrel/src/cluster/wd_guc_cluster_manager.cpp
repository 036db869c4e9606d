// The guc cluster manager.
#include "cluster/wd_guc_cluster_manager.hpp"

#include "guc/wd_guc.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_string.hpp"

// The list ends in nullptr and names the two interfaces only, not the epoch base class that lies
// between them and this class.
static const wd_typeid k_parents[] = {&wd_i_cluster_manager__vtable, &wd_i_object__vtable, nullptr};
const wd_class_record wd_guc_cluster_manager__vtable = {k_parents, "wd_guc_cluster_manager_t",
                                                        "guc cluster manager"};

wd_cluster_config *wd_guc_cluster_manager::build_config() {
    // One copy of the value, so that a change meanwhile cannot tear it.
    wd_guc_get_s_lock(wd_gucs.cluster_config);
    const char *value = wd_guc_get_s(wd_gucs.cluster_config);
    bool empty = !value || !*value;
    char *copy = empty ? nullptr : wd_strdup(value);
    wd_guc_get_s_unlock(wd_gucs.cluster_config);
    // A null copy alone is ambiguous: it stands for an empty setting, which the parser accepts, or
    // for a failed wd_strdup, which is an error. The empty flag tells them apart.
    if (!empty && !copy) {
        wd_log_error("[cluster manager][guc] failed to allocate memory for cluster configuration");
        return nullptr;
    }
    wd_cluster_config *config = wd_guc_cluster_config_parse(copy);
    wd_free(copy);
    if (!config)
        return nullptr;
    // Checked before the stamp, so a rejected configuration is destroyed without having been given
    // an epoch.
    if (!wd_cluster_config_validate(config, true)) {
        wd_log_error("[cluster manager][guc] incorrect cluster configuration");
        wd_cluster_config_destroy(config);
        return nullptr;
    }
    wd_cluster_config_stamp_epoch(config);
    wd_log_debug("[cluster manager][guc] cluster config has been updated");
    wd_cluster_config_print(config, WD_LOG_DEBUG);
    return config;
}

// The first build happens here. If it reports a failure, wd_guc_cluster_manager_new deletes the
// object and returns null.
int wd_guc_cluster_manager::ctor() {
    if (!wd_guc_s_equals(wd_gucs.cluster_mode, "guc"))
        return WD_OBJECT_FAILED;
    return reload_cluster_config();
}

wd_guc_cluster_manager *wd_guc_cluster_manager_new() {
    return wd_cluster_manager_new_of<wd_guc_cluster_manager>();
}
