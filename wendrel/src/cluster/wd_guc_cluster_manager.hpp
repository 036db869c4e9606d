// The guc manager: the nodes written in wendrel.cluster_config, rebuilt
// whenever that setting changes.
#pragma once

#include "cluster/wd_epoch_cluster_manager.hpp"

extern const wd_class_record wd_guc_cluster_manager__vtable;

class wd_guc_cluster_manager : public wd_epoch_cluster_manager {
public:
    wd_guc_cluster_manager() : wd_epoch_cluster_manager("[cluster manager][guc]") {}
    const wd_class_record *wd_class() const override { return &wd_guc_cluster_manager__vtable; }

    int ctor();

protected:
    wd_cluster_config *build_config() override;
};

wd_guc_cluster_manager *wd_guc_cluster_manager_new();

// Parses a value of wendrel.cluster_config: groups "id,host,port,role;"
// with nothing between or after them.  An empty or absent value is this node
// alone, read-write, on wendrel.address.  The result has its derived
// pointers but is neither validated nor stamped; NULL (logged) on failure.
wd_cluster_config *wd_guc_cluster_config_parse(const char *value);
