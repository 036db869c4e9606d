// The text form of wendrel.cluster_config: groups of four comma-separated
// fields (id, host, port, role), each closed by a semicolon, for example
// "1,10.0.0.1,4546,P;2,10.0.0.2,4546,S;".  Fields are taken as written:
// spaces belong to them.
#include "cluster/wd_guc_cluster_manager.hpp"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "guc/wd_guc.hpp"
#include "interconnect/wd_address_resolver.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "netid/wd_netid.hpp"
#include "utils/wd_string.hpp"

namespace {

// A decimal number made of digits only, at most `max`.  strtoul alone would
// also take leading spaces and a minus sign, which wraps a negative number
// around to a small positive one.
bool internal__parse_number(const char *text, unsigned long max, unsigned long *out) {
    if (text[0] < '0' || text[0] > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || value > max)
        return false;
    *out = value;
    return true;
}

bool internal__handle_token(wd_node_config *node, int index, const char *text) {
    unsigned long number = 0;
    switch (index) {
    case 0:
        if (!internal__parse_number(text, 2147483647UL, &number))
            return false;
        node->id = static_cast<uint32_t>(number);
        node->is_me = node->id == static_cast<uint32_t>(wd_guc_get_i(wd_gucs.cluster_node_id));
        return true;
    case 1:
        wd_node_config_deinit(node);
        node->netid = wd_address_resolver_lookup(text);
        return node->netid != nullptr;
    case 2:
        if (!internal__parse_number(text, 65535UL, &number))
            return false;
        node->port = static_cast<uint16_t>(number);
        return true;
    case 3:
        if (strcmp(text, "P") == 0 || strcmp(text, "L") == 0)
            node->role = WD_NODE_ROLE_RW;
        else if (strcmp(text, "S") == 0 || strcmp(text, "F") == 0)
            node->role = WD_NODE_ROLE_RO;
        else
            return false;
        return true;
    default: return false;
    }
}

// This node alone, read-write, on wendrel.address.
wd_cluster_config *internal__single_node() {
    wd_cluster_config *config = wd_cluster_config_create(1);
    if (!config) {
        wd_log_error("[cluster manager][guc] failed to allocate memory for cluster configuration");
        return nullptr;
    }
    wd_node_config *node = &config->nodes[0];
    char *address = wd_guc_dup_s(wd_gucs.address);
    node->netid = address ? wd_address_resolver_lookup(address) : nullptr;
    wd_free(address);
    if (!node->netid) {
        wd_log_error("[cluster manager][guc] failed to parse cluster configuration");
        wd_cluster_config_destroy(config);
        return nullptr;
    }
    node->id = 0;
    node->port = static_cast<uint16_t>(wd_guc_get_i(wd_gucs.port) + 1);
    node->role = WD_NODE_ROLE_RW;
    node->is_me = true;
    wd_cluster_config_fill_derived(config);
    return config;
}

// Walks the groups, cutting each field out of `text` (a copy the caller
// owns) in place.
bool internal__walk(wd_cluster_config *config, char *text) {
    uint32_t k = 0;
    int j = 0;
    char *field = text;
    for (char *p = text; *p; ++p) {
        if (k == config->nodes_count)
            return false;
        if (*p == ',') {
            *p = '\0';
            if (!internal__handle_token(&config->nodes[k], j, field))
                return false;
            ++j;
            field = p + 1;
        } else if (*p == ';') {
            *p = '\0';
            if (j != 3 || !internal__handle_token(&config->nodes[k], j, field))
                return false;
            ++k;
            j = 0;
            field = p + 1;
        }
    }
    return true;
}

}  // namespace

wd_cluster_config *wd_guc_cluster_config_parse(const char *value) {
    if (!value || !*value)
        return internal__single_node();
    uint64_t count = 0;
    for (const char *p = value; *p; ++p)
        if (*p == ';' && ++count > 2147483647ULL)
            break;
    if (count == 0 || count > 2147483647ULL) {
        wd_log_error("[cluster manager][guc] failed to count nodes");
        return nullptr;
    }
    wd_cluster_config *config = wd_cluster_config_create(static_cast<uint32_t>(count));
    char *text = config ? wd_strdup(value) : nullptr;
    if (!text) {
        wd_log_error("[cluster manager][guc] failed to allocate memory for cluster configuration");
        wd_cluster_config_destroy(config);
        return nullptr;
    }
    bool ok = internal__walk(config, text);
    wd_free(text);
    if (!ok) {
        wd_log_error("[cluster manager][guc] failed to parse cluster configuration");
        wd_cluster_config_destroy(config);
        return nullptr;
    }
    wd_cluster_config_fill_derived(config);
    return config;
}
