// The pooler's picture of the cluster: its nodes, where each node's pooler
// accepts node-to-node connections, which node is read-write, which are
// read-only and which entry is this node.  A cluster manager builds one,
// validates it and stamps it with an epoch; from then on it is never changed.
// A record owns its arrays and the netids of its nodes.
#pragma once

#include <stdint.h>

struct wd_netid;

constexpr uint32_t WD_INVALID_NODE_ID = UINT32_MAX;

enum wd_node_role : uint32_t {
    WD_NODE_ROLE_NONE = 0,  // a keel state that maps to no role
    WD_NODE_ROLE_RO = 1,
    WD_NODE_ROLE_RW = 2,
    WD_NODE_ROLE_UNKNOWN = 3,  // dropped by the managers before building
    WD_NODE_ROLE_REFEREE = 4,  // votes in elections, serves no clients
};

struct wd_node_config {
    uint32_t id;
    wd_netid *netid;  // owned
    uint16_t port;    // that node's interconnect port
    uint32_t role;
    bool is_me;
};

struct wd_cluster_config {
    uint64_t epoch;  // 0: the standalone configuration
    uint32_t nodes_count;
    wd_node_config *nodes;  // owned, nodes_count entries
    // Derived pointers into nodes, filled by wd_cluster_config_fill_derived.
    wd_node_config *rw_node;
    wd_node_config *my_node;
    wd_node_config **ro_nodes;  // owned, capacity nodes_count
    uint64_t ro_nodes_count;
};

bool wd_cluster_config_init(wd_cluster_config *config, uint32_t nodes_count);
wd_cluster_config *wd_cluster_config_create(uint32_t nodes_count);
void wd_cluster_config_deinit(wd_cluster_config *config);
void wd_cluster_config_destroy(wd_cluster_config *config);
// A deep copy with the same epoch whose derived pointers point into the
// copy's own nodes; NULL when out of memory.
wd_cluster_config *wd_cluster_config_copy(const wd_cluster_config *config);

bool wd_node_config_copy(wd_node_config *destination, const wd_node_config *source);
void wd_node_config_deinit(wd_node_config *node);

// One pass over the nodes in order: the last own entry becomes my_node, the
// last RW entry rw_node, every RO entry is appended to ro_nodes.
void wd_cluster_config_fill_derived(wd_cluster_config *config);

// Takes the next value of the process-wide epoch counter and stamps it.
void wd_cluster_config_stamp_epoch(wd_cluster_config *config);
uint64_t wd_cluster_config_current_epoch();

// Same port and the same host (wd_netid_compare); id, role and is_me are
// not compared.
bool wd_node_config_equals(const wd_node_config *a, const wd_node_config *b);
// Same node count and, for every node of a, the first node of b with its id
// is equal to it.  Epochs and roles are not compared: a leader change that
// keeps every address compares equal.
bool wd_cluster_config_equals(const wd_cluster_config *a, const wd_cluster_config *b);
// Checks the invariants every handed-out configuration keeps; the first
// failure is logged and ends the check.
bool wd_cluster_config_validate(const wd_cluster_config *config, bool require_rw);

void wd_cluster_config_print(const wd_cluster_config *config, int level);
void wd_node_config_print(const wd_node_config *node, int level);

uint32_t wd_cluster_config_get_nodes_count(const wd_cluster_config *config);
bool wd_cluster_config_rw_exists(const wd_cluster_config *config);
wd_node_config *wd_cluster_config_find_rw_node(const wd_cluster_config *config);
bool wd_cluster_config_find_rw_node_id(const wd_cluster_config *config, uint32_t *id);
// A configuration without its own node breaks an invariant: wd_panic.
wd_node_config *wd_cluster_config_get_my_node(const wd_cluster_config *config);
uint32_t wd_cluster_config_get_my_node_id(const wd_cluster_config *config);
// index < nodes_count is the caller's obligation.
wd_node_config *wd_cluster_config_get_node_at(const wd_cluster_config *config, uint64_t index);
wd_node_config *wd_cluster_config_find_node_by_id(const wd_cluster_config *config, int32_t id);
