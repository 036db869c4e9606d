// Referees from keel's node file: a block of "name=value" lines, the
// replication settings first, then "node_count=N" and N lines
// "id:host:keel port:postgres port:mode".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cluster/wd_keel_cluster_manager.hpp"
#include "logger/wd_log.hpp"

namespace {

constexpr size_t k_max_setting_value = 1024;

// Skips a first line "name=value\n" whose value is shorter than the limit.
const char *internal__skip_setting(const char *text, const char *name) {
    size_t length = strlen(name);
    if (strncmp(text, name, length) != 0)
        return text;
    const char *end = strchr(text + length, '\n');
    if (!end || static_cast<size_t>(end - (text + length)) >= k_max_setting_value)
        return text;
    return end + 1;
}

bool internal__is_referee(const char *mode) {
    return strcmp(mode, "referee") == 0 || strcmp(mode, "referee_with_wal") == 0;
}

// One node line (without its newline); false when it has fewer than four
// fields or names a referee the configuration does not hold.
bool internal__node_line(wd_cluster_config *config, char *line) {
    int fields = 1;
    for (const char *p = line; *p; ++p)
        fields += *p == ':';
    if (fields < 4) {
        wd_log_error("keel.conf: node line '%s' has %d fields", line, fields);
        return false;
    }
    if (fields < 5)
        return true;
    // The mode is the last field, so a host that has colons stays apart.
    const char *mode = strrchr(line, ':') + 1;
    if (!internal__is_referee(mode))
        return true;
    char *end = nullptr;
    long id = strtol(line, &end, 10);
    wd_node_config *node = end != line && *end == ':'
                               ? wd_cluster_config_find_node_by_id(config, (int32_t)id)
                               : nullptr;
    if (!node) {
        wd_log_error("keel.conf: referee node %ld is not in the cluster configuration", id);
        return false;
    }
    node->role = WD_NODE_ROLE_REFEREE;
    return true;
}

}  // namespace

bool wd_keel_conf_mark_referees(wd_cluster_config *config, const char *text) {
    const char *rest = internal__skip_setting(text, "primary_conninfo=");
    rest = internal__skip_setting(rest, "synchronous_standby_names=");
    int count = 0;
    if (sscanf(rest, "node_count=%d\n", &count) != 1 || strncmp(rest, "node_count=", 11) != 0)
        return false;
    if (count < 1)
        return true;
    rest = strchr(rest, '\n');
    if (!rest)
        return false;
    ++rest;
    char line[WD_KEEL_CONF_SIZE];
    for (int i = 0; i < count; ++i) {
        const char *end = strchr(rest, '\n');
        if (!end || static_cast<size_t>(end - rest) >= sizeof line) {
            wd_log_error("keel.conf: %d node lines of %d", i, count);
            return false;
        }
        memcpy(line, rest, static_cast<size_t>(end - rest));
        line[end - rest] = '\0';
        if (!internal__node_line(config, line))
            return false;
        rest = end + 1;
    }
    return true;
}
