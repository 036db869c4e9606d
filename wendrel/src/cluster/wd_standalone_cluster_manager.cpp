// The standalone cluster manager.
#include "cluster/wd_standalone_cluster_manager.hpp"

#include "guc/wd_guc.hpp"
#include "memory/wd_allocator.hpp"
#include "netid/wd_netid.hpp"

static const wd_typeid k_parents[] = {&wd_i_cluster_manager__vtable, &wd_i_object__vtable, nullptr};
const wd_class_record wd_standalone_cluster_manager__vtable = {
    k_parents, "wd_standalone_cluster_managet_t", "standalone cluster manager"};

uint16_t wd_standalone_node_port(int pooler_port) {
    // 6432 gives 6433 and 65533 gives 65534, but 65534 gives 65533 and 65535 gives 65534. Stepping
    // down at the top keeps the result from wrapping to 0 in the cast.
    return static_cast<uint16_t>(pooler_port <= 65533 ? pooler_port + 1 : pooler_port - 1);
}

int wd_standalone_cluster_manager::ctor() {
    // A numeric literal: no name look-up is needed.
    node_.netid = wd_netid_getaddr("127.0.0.1");
    if (!node_.netid)
        return WD_OBJECT_NO_MEMORY;
    node_.id = 0;
    node_.port = wd_standalone_node_port(wd_guc_get_i(wd_gucs.port));
    node_.role = WD_NODE_ROLE_RW;
    node_.is_me = true;
    config_.epoch = 0;
    config_.nodes_count = 1;
    // These pointers lead into this same object, so a copied or moved manager would still refer to
    // the old one.
    config_.nodes = &node_;
    config_.rw_node = &node_;
    config_.my_node = &node_;
    config_.ro_nodes = nullptr;
    config_.ro_nodes_count = 0;
    return WD_OBJECT_OK;
}

// The node is a member and only its contents are released. The configuration must never go to
// wd_cluster_config_destroy, as it owns no heap memory.
wd_standalone_cluster_manager::~wd_standalone_cluster_manager() { wd_node_config_deinit(&node_); }

// Every caller gets the same pointer. No lock is needed, because the class does not write the
// configuration after ctor.
int wd_standalone_cluster_manager::get_cluster_config(wd_cluster_config **config) {
    *config = &config_;
    return WD_OBJECT_OK;
}

int wd_standalone_cluster_manager::reload_cluster_config() { return WD_OBJECT_OK; }

wd_standalone_cluster_manager *wd_standalone_cluster_manager_new() {
    return wd_cluster_manager_new_of<wd_standalone_cluster_manager>();
}
