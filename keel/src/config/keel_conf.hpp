// The cluster configuration: keel.conf, the worker's node list and the
// configuration area of the shared state that the replication hooks read.
//
// This folder holds keel's two files in pg_keel: keel.conf (this header and
// keel_conf.cpp, with the synchronous-standby operations in sync_ops.cpp) and
// keel.state (keel_state), both written whole in place by state_blocks.  The
// keel worker loads them at start and the node controller changes them; any
// process reads the configuration area.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/pg_list.h"
CRV_PG_END

#include "basics/shmem.hpp"

namespace keel {

inline constexpr const char *kKeelConfPath = "./pg_keel/keel.conf";

enum KcNodeMode { kModeRegular = 0, kModeReferee = 1, kModeRefereeWithWal = 2 };

struct KcNode {
    int32 id;
    char *host;
    int32 keel_port;
    int32 pg_port;
    int32 mode;
};

// The settings a node record carries into its node-view entry.
struct KcNodeSettings {
    int32 nquorum, minnodes, hb_send_period, hb_max_lost, no_wal_on_follower;
    int32 sync_standbys_min, wendrel_status, sync_standbys_count, node_priority;
    bool can_be_leader, can_vote;
};

const char *kc_mode_name(int32 mode);

void kc_reset_shared();
// Loads keel.conf into the worker and the configuration area; the managed
// texts reach the server only through kc_publish_managed_settings, once the
// worker has decided whether the loaded conninfo may stand.
void keel_config_load();
void kc_publish_managed_settings();
void keel_config_save();

void kc_add_node(int32 id, const char *host, int32 keel_port, int32 pg_port, int32 mode);
void kc_remove_node(int32 id);
void kc_nodes_update(int32 id, int32 term, int32 mode, const KcNodeSettings &settings);
void kc_free_nodes(List *nodes);
// Nodes of `nodes` not configured (in their order) and ids of configured
// nodes absent from `nodes` (in configuration order).
void kc_diff_nodes(const List *nodes, List **added, List **removed_ids);

// Iteration over the configuration (worker only).
int kc_node_count();
void kc_first();
void kc_seek(int index);
bool kc_next();
int32 kc_node_id();
const char *kc_node_host();
int32 kc_node_keel_port();
int32 kc_node_pg_port();
int32 kc_node_mode();

void kc_set_primary_conninfo(const char *text);
void kc_set_sync_standby_names(const char *text);
void kc_set_sync_rep_config(const void *config);

// Hook bodies: any process.
const char *kc_get_primary_conninfo();
const char *kc_get_primary_slot_name();
const char *kc_get_sync_standby_names();
const void *kc_get_sync_rep_config();

// Reader side of the node view of the configuration area (any process).
int kc_nodes_read(KcNodeViewEntry *out, int capacity);
// The configured nodes' addresses, in configuration order (any process).
int kc_addresses_read(KcNodeAddress *out, int capacity);

}  // namespace keel

namespace keel {

// Synchronous-standby operations on the managed list (worker).
bool kc_is_sync_mode_on();
char *kc_get_sync_prefix();
int kc_count_sync_standbys();
char *keel_get_sync_standbys_min(int *min);
char *keel_get_sync_standbys_count(int *count, size_t *position);

}  // namespace keel
