// The keel manager: the nodes and states that the high-availability
// extension keel shows in its views, with referees marked from keel's node
// file; rebuilt on keel's events.  The server side (the SQL and the file)
// is a source that the pooler's library installs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cluster/wd_epoch_cluster_manager.hpp"

constexpr int WD_KEEL_NODE_HOST_SIZE = 255;
constexpr int WD_KEEL_NODE_STATE_SIZE = 64;
constexpr size_t WD_KEEL_CONF_SIZE = 4096;

// One row of keel's node views.
struct wd_keel_node {
    int32_t id;
    char host[WD_KEEL_NODE_HOST_SIZE];
    char state[WD_KEEL_NODE_STATE_SIZE];
    int32_t port;  // keel's control port; not used for the configuration
};

struct wd_keel_answer {
    bool ok;
    uint32_t count;
    wd_keel_node *rows;  // wd_calloc'd, count entries
    int32_t my_id;       // keel.id of this node
    bool my_id_ok;       // keel.id could be read and parsed
};

enum wd_keel_conf_read : int {
    WD_KEEL_CONF_READ = 0,
    WD_KEEL_CONF_MISSING = 1,
    WD_KEEL_CONF_FAILED = -1
};

// The server's side, called from the building coroutine.
struct wd_keel_source {
    // keel's nodes joined with their states, ordered by id (logged on failure).
    void (*ask)(wd_keel_answer *answer);
    // keel's node file into a zeroed buffer of WD_KEEL_CONF_SIZE bytes.
    wd_keel_conf_read (*read_conf)(char *buffer);
};

void wd_keel_cluster_manager_set_source(const wd_keel_source *source);

extern const wd_class_record wd_keel_cluster_manager__vtable;

class wd_keel_cluster_manager : public wd_epoch_cluster_manager {
public:
    wd_keel_cluster_manager() : wd_epoch_cluster_manager("[cluster manager][keel]") {}
    const wd_class_record *wd_class() const override { return &wd_keel_cluster_manager__vtable; }

    int ctor();

protected:
    wd_cluster_config *build_config() override;
};

wd_keel_cluster_manager *wd_keel_cluster_manager_new();

// The role of a keel state text.
uint32_t wd_keel_state_role(const char *state);
// One row as a node entry: resolved host, interconnect port, role, and is_me
// when the row is this node (my_id).  False (logged) on a bad id or host.
bool wd_keel_node_to_node_config(const wd_keel_node *row, int32_t my_id, uint16_t port,
                                 wd_node_config *out);
// Marks the referees that keel's node file lists.  False (logged) on a
// file that is not keel's or names a referee the configuration lacks.
bool wd_keel_conf_mark_referees(wd_cluster_config *config, const char *text);
// Builds, checks and stamps a configuration from an answer and the node
// file's text (NULL: no file); NULL (logged) on failure.
wd_cluster_config *wd_keel_config_build(const wd_keel_answer *answer, const char *conf_text,
                                        int pooler_port);
