// The keel cluster manager.
#include "cluster/wd_keel_cluster_manager.hpp"

#include <string.h>

#include "guc/wd_guc.hpp"
#include "interconnect/wd_address_resolver.hpp"
#include "logger/wd_log.hpp"
#include "memory/wd_allocator.hpp"

static const wd_typeid k_parents[] = {&wd_i_cluster_manager__vtable, &wd_i_object__vtable, nullptr};
const wd_class_record wd_keel_cluster_manager__vtable = {k_parents, "wd_keel_cluster_manager_t",
                                                         "keel cluster manager"};

namespace {

// Null until a source is installed, and build_config fails until then. Only the pointer is kept,
// so the source must outlive its use by the manager.
const wd_keel_source *g_source = nullptr;

constexpr const char *k_tag = "[cluster manager][keel]";

struct internal__state_role {
    const char *state;
    uint32_t role;
};

// Only LEADER_RW gives a read-write node; a leader in LEADER_RO counts as read-only, like a
// follower.
constexpr internal__state_role k_roles[] = {
    {"LEADER_RW", WD_NODE_ROLE_RW},    {"FOLLOWER", WD_NODE_ROLE_RO},
    {"LEADER_RO", WD_NODE_ROLE_RO},    {"FOLLOWER_OFFERED", WD_NODE_ROLE_RO},
    {"CANDIDATE", WD_NODE_ROLE_RO},    {"UNKNOWN", WD_NODE_ROLE_UNKNOWN},
    {"REFEREE", WD_NODE_ROLE_REFEREE},
};

// Every node's interconnect port: all poolers of a keel cluster share
// wendrel.port.
uint16_t internal__node_port(int pooler_port) { return static_cast<uint16_t>(pooler_port + 1); }

}  // namespace

void wd_keel_cluster_manager_set_source(const wd_keel_source *source) { g_source = source; }

// Compares the whole text, with case. A state outside the table gives WD_NODE_ROLE_NONE rather
// than WD_NODE_ROLE_UNKNOWN, and wd_keel_config_build leaves out only rows with the latter.
uint32_t wd_keel_state_role(const char *state) {
    for (const internal__state_role &entry : k_roles)
        if (strcmp(state, entry.state) == 0)
            return entry.role;
    return WD_NODE_ROLE_NONE;
}

bool wd_keel_node_to_node_config(const wd_keel_node *row, int32_t my_id, uint16_t port,
                                 wd_node_config *out) {
    static const char *const where = "wd_keel_node_to_node_config";
    // An id of -1 is let through, while 0 and the other negative ids are refused. Stored unsigned
    // below, -1 becomes 4294967295.
    if (row->id != -1 && row->id <= 0) {
        wd_log_error("%s: invalid keel id: %d", where, row->id);
        return false;
    }
    out->netid = wd_address_resolver_lookup(row->host);
    if (!out->netid) {
        wd_log_error("%s: failed to resolve keel host name '%s'", where, row->host);
        return false;
    }
    out->id = static_cast<uint32_t>(row->id);
    out->port = port;
    out->role = wd_keel_state_role(row->state);
    // Compares the signed ids as keel gave them, not the unsigned copy in out.
    out->is_me = row->id == my_id;
    return true;
}

wd_cluster_config *wd_keel_config_build(const wd_keel_answer *answer, const char *conf_text,
                                        int pooler_port) {
    // Without its own id the builder could not tell which row is this node, so no partial
    // configuration is made.
    if (!answer->my_id_ok) {
        wd_log_error("%s: couldn't parse keel.id. Strange.", "wd_keel_node_to_node_config");
        wd_log_error("%s failed to parse cluster configuration", k_tag);
        return nullptr;
    }
    // This pass sizes the node array and the loop below fills it, so both must skip rows by the
    // same test; otherwise the array would be overrun or left with unfilled entries. For the
    // states LEADER_RW, UNKNOWN, FOLLOWER, kept is 2, and rows 0 and 2 go to nodes[0] and
    // nodes[1].
    uint32_t kept = 0;
    for (uint32_t i = 0; i < answer->count; ++i)
        kept += wd_keel_state_role(answer->rows[i].state) != WD_NODE_ROLE_UNKNOWN;
    if (kept == 0) {
        // Nothing to route to: the configuration in force stays.
        wd_log_error("%s keel reports no node in a known state (%u rows)", k_tag, answer->count);
        return nullptr;
    }
    wd_cluster_config *config = wd_cluster_config_create(kept);
    if (!config) {
        wd_log_error("%s failed to allocate memory for cluster configuration", k_tag);
        return nullptr;
    }
    // With wendrel.port at 6432, each node gets interconnect port 6433. The port in keel's rows
    // plays no part.
    uint16_t port = internal__node_port(pooler_port);
    uint32_t filled = 0;
    for (uint32_t i = 0; i < answer->count; ++i) {
        const wd_keel_node *row = &answer->rows[i];
        if (wd_keel_state_role(row->state) == WD_NODE_ROLE_UNKNOWN)
            continue;
        if (!wd_keel_node_to_node_config(row, answer->my_id, port, &config->nodes[filled])) {
            wd_log_error("%s: failed to convert keel_node", "internal__fill_config");
            wd_log_error("%s failed to parse cluster configuration", k_tag);
            wd_cluster_config_destroy(config);
            return nullptr;
        }
        ++filled;
    }
    wd_cluster_config_fill_derived(config);
    if (conf_text && !wd_keel_conf_mark_referees(config, conf_text)) {
        wd_log_error("Referee check failed. Corrupted keel.conf file?");
        wd_log_error("%s failed to parse cluster configuration", k_tag);
        wd_cluster_config_destroy(config);
        return nullptr;
    }
    // Runs after the referees are marked, so that the check sees the final roles. A rejected
    // configuration is destroyed without a stamp.
    if (!wd_cluster_config_validate(config, false)) {
        wd_log_error("%s incorrect cluster configuration", k_tag);
        wd_cluster_config_destroy(config);
        return nullptr;
    }
    wd_cluster_config_stamp_epoch(config);
    wd_log_debug("%s cluster config has been updated", k_tag);
    wd_cluster_config_print(config, WD_LOG_DEBUG);
    return config;
}

// Asks keel for the rows first, then reads the node file, and joins the two in
// wd_keel_config_build. The rows and the text belong to this method, which frees them on each path
// where they were obtained; the built configuration goes to the caller.
wd_cluster_config *wd_keel_cluster_manager::build_config() {
    if (!g_source) {
        wd_log_error("%s failed to ask keel", k_tag);
        return nullptr;
    }
    wd_keel_answer answer;
    // Zeroed so that ok is false and rows is null unless ask sets them; the failure path below
    // frees rows in either case.
    memset(&answer, 0, sizeof answer);
    g_source->ask(&answer);
    if (!answer.ok) {
        wd_free(answer.rows);
        wd_log_error("%s failed to ask keel", k_tag);
        return nullptr;
    }
    // One byte more than read_conf may fill: a file that takes all 4096 bytes still ends in a zero
    // byte, which the string functions in wd_keel_conf_mark_referees need.
    char *text = static_cast<char *>(wd_calloc(WD_KEEL_CONF_SIZE + 1));
    if (!text) {
        wd_free(answer.rows);
        wd_log_error("%s failed to allocate memory for cluster configuration", k_tag);
        return nullptr;
    }
    wd_keel_conf_read read = g_source->read_conf(text);
    wd_cluster_config *config = nullptr;
    // A failed read gives up the whole build, so a referee is not mistaken for an ordinary node. A
    // missing file is no error: null is passed on, and the roles come from the states alone.
    if (read == WD_KEEL_CONF_FAILED) {
        wd_log_error("Referee check failed. Corrupted keel.conf file?");
        wd_log_error("%s failed to parse cluster configuration", k_tag);
    } else {
        config = wd_keel_config_build(&answer, read == WD_KEEL_CONF_READ ? text : nullptr,
                                      wd_guc_get_i(wd_gucs.port));
    }
    wd_free(text);
    wd_free(answer.rows);
    return config;
}

// Builds the first configuration at once, so a failure reported there means that no manager is
// created.
int wd_keel_cluster_manager::ctor() {
    if (!wd_guc_s_equals(wd_gucs.cluster_mode, "keel"))
        return WD_OBJECT_FAILED;
    return reload_cluster_config();
}

wd_keel_cluster_manager *wd_keel_cluster_manager_new() {
    return wd_cluster_manager_new_of<wd_keel_cluster_manager>();
}
