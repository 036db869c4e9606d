// What the managers with a changing source share: the installed
// configuration under a coroutine read-write lock, replaced only by one with
// a larger epoch, and handed out as a deep copy per thread, refreshed when
// the installed epoch moves on.
#pragma once

#include "cluster/wd_i_cluster_manager.hpp"
#include "coroutines/wd_mutex.hpp"

class wd_epoch_cluster_manager : public wd_i_cluster_manager {
public:
    ~wd_epoch_cluster_manager() override;
    int get_cluster_config(wd_cluster_config **config) override;
    int reload_cluster_config() override;

protected:
    // tag: "[cluster manager][guc]" and the like, for the log lines.
    explicit wd_epoch_cluster_manager(const char *tag) : tag_(tag) {}
    // A new validated configuration with its epoch, or NULL (logged).
    virtual wd_cluster_config *build_config() = 0;
    // Installs the configuration when it is newer than the installed one,
    // else destroys it.
    void install(wd_cluster_config *config);

private:
    const char *tag_;
    wd_mutex lock_{};
    wd_cluster_config *config_ = nullptr;
};

// The calling thread's copy, NULL before its first get (tests).
wd_cluster_config *wd_cluster_config_thread_copy();
