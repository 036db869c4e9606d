// The cluster manager: owner of the current cluster configuration, which it
// hands out to any thread.  One exists per pooler process, made by
// wd_cluster_manager_create from wendrel.cluster_mode.
//
// This folder is the pooler's view of the cluster: the configuration record
// (wd_cluster_config: nodes, roles, this node, an epoch), its validation, and
// the managers that build and publish it (standalone, guc, keel).  The start-up
// steps create the manager; the router asks it for the configuration of
// every request.
#pragma once

#include "object/wd_i_object.hpp"
#include "cluster/wd_cluster_config.hpp"

class wd_i_cluster_manager : public wd_i_object {
public:
    // The configuration for the calling thread.  It stays owned by the
    // manager and valid until the next call on the same thread.
    virtual int get_cluster_config(wd_cluster_config **config) = 0;
    // Rebuilds the configuration from its source and publishes it when it
    // is newer than the installed one.
    virtual int reload_cluster_config() = 0;
};

// By the value of wendrel.cluster_mode; NULL (logged) for an unknown mode
// or a manager that cannot be made.
wd_i_cluster_manager *wd_cluster_manager_create();

// Allocates a manager of class T and runs its ctor(); NULL (nothing left
// behind) when either fails.
template <class T>
T *wd_cluster_manager_new_of() {
    T *manager = wd_object_new<T>();
    if (!manager)
        return nullptr;
    if (manager->ctor() != WD_OBJECT_OK) {
        wd_delete(manager);
        return nullptr;
    }
    return manager;
}
