// Publishing and per-thread copies of a changing cluster configuration.
#include "cluster/wd_epoch_cluster_manager.hpp"

#include "logger/wd_log.hpp"

namespace {

// One copy per thread, shared by whichever manager the process has (there is
// only one).  It is replaced only by get_cluster_config and freed when its
// thread ends.
struct internal__thread_copy {
    wd_cluster_config *config = nullptr;
    ~internal__thread_copy() { wd_cluster_config_destroy(config); }
};

thread_local internal__thread_copy t_copy;

// Not inlined: a coroutine that moved to another thread since its last call
// must not reuse the previous thread's slot address.
__attribute__((noinline)) internal__thread_copy *internal__my_copy() { return &t_copy; }

}  // namespace

wd_cluster_config *wd_cluster_config_thread_copy() { return internal__my_copy()->config; }

wd_epoch_cluster_manager::~wd_epoch_cluster_manager() { wd_cluster_config_destroy(config_); }

void wd_epoch_cluster_manager::install(wd_cluster_config *config) {
    wd_mutex_lock_ex(&lock_);
    // Two rebuilds may finish out of order: the older result is dropped.
    if (!config_ || config_->epoch < config->epoch) {
        wd_cluster_config_destroy(config_);
        config_ = config;
    } else {
        wd_cluster_config_destroy(config);
    }
    wd_mutex_unlock_ex(&lock_);
}

int wd_epoch_cluster_manager::reload_cluster_config() {
    wd_cluster_config *config = build_config();
    if (!config)
        return WD_OBJECT_FAILED;
    install(config);
    return WD_OBJECT_OK;
}

int wd_epoch_cluster_manager::get_cluster_config(wd_cluster_config **out) {
    internal__thread_copy *mine = internal__my_copy();
    wd_cluster_config *copy = nullptr;
    wd_mutex_lock_sh(&lock_);
    if (mine->config && config_ && mine->config->epoch == config_->epoch) {
        wd_mutex_unlock_sh(&lock_);
        *out = mine->config;
        return WD_OBJECT_OK;
    }
    if (config_)
        copy = wd_cluster_config_copy(config_);
    wd_mutex_unlock_sh(&lock_);
    if (copy) {
        wd_cluster_config_destroy(mine->config);
        mine->config = copy;
        *out = copy;
        return WD_OBJECT_OK;
    }
    wd_log_warning("%s failed to update cluster configuration, out of memory", tag_);
    if (!mine->config)
        return WD_OBJECT_NESTED_CALL_FAILED;
    *out = mine->config;
    return WD_OBJECT_OK;
}
