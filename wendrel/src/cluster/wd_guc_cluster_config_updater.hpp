// In guc mode, the coroutine "cluster-config-guc-updater" on the system
// thread follows changes of wendrel.cluster_config made at a configuration
// reload: it rebuilds the cluster configuration, then reloads the
// interconnect and the load balancer, in that order.
#pragma once

class wd_i_cluster_manager;
struct wd_load_balancer;

// True (and nothing done) outside guc mode.
bool wd_guc_cluster_config_updater_start(wd_i_cluster_manager *manager, wd_load_balancer *balancer);
void wd_guc_cluster_config_updater_stop();
