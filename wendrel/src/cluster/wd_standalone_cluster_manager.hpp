// The standalone manager: the local node alone, read-write, fixed for the
// life of the process.  Its configuration is embedded and handed out as is.
#pragma once

#include "cluster/wd_i_cluster_manager.hpp"

extern const wd_class_record wd_standalone_cluster_manager__vtable;

class wd_standalone_cluster_manager : public wd_i_cluster_manager {
public:
    wd_standalone_cluster_manager() = default;
    ~wd_standalone_cluster_manager() override;
    const wd_class_record *wd_class() const override {
        return &wd_standalone_cluster_manager__vtable;
    }
    int get_cluster_config(wd_cluster_config **config) override;
    int reload_cluster_config() override;

    int ctor();

private:
    wd_cluster_config config_{};
    wd_node_config node_{};
};

wd_standalone_cluster_manager *wd_standalone_cluster_manager_new();
// The interconnect port of a standalone node: the next port above
// wendrel.port, or the one below it at the top of the range.
uint16_t wd_standalone_node_port(int pooler_port);
