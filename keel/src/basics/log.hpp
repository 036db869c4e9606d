// Keel's messages: the ten message categories with their level settings, and
// the macros every keel message goes through (statement and context hidden).
#pragma once

#include "host/pg.hpp"

namespace keel {

enum KeelLogCategory {
    KeelLog,
    KcpTransportLog,
    KcpTransportWarn,
    KcpTransportDetails,
    KcpTransportDebug,
    NodeControllerLog,
    NodeControllerWarn,
    NodeControllerDetails,
    NodeControllerDebug,
    KcpTransportSSLDebug,
    kKeelLogCategoryCount
};

struct KeelLogCategoryEntry {
    const char *name;
    int default_level;
    int current_level;  // bound to "keel.<name>_log_level"
};

extern KeelLogCategoryEntry keel_log_categories[kKeelLogCategoryCount];

inline int keel_log_level(KeelLogCategory category) {
    return keel_log_categories[category].current_level;
}

void keel_define_log_settings();

}  // namespace keel

// A message at a fixed level, prefixed "[Keel] ".
#define KEEL_MSG(level, fmt, ...)                                                \
    ereport((level), (errmsg_internal("[Keel] " fmt __VA_OPT__(, ) __VA_ARGS__), \
                      errhidestmt(true), errhidecontext(true)))

// A message at its category's current level, prefixed "[Keel] ".
#define KEEL_CAT(category, fmt, ...) \
    KEEL_MSG(::keel::keel_log_level(::keel::category), fmt __VA_OPT__(, ) __VA_ARGS__)

// The two halves of an LSN for "%X/%X" (the server's own macro is C only).
#define KEEL_LSN(lsn) static_cast<uint32>((lsn) >> 32), static_cast<uint32>(lsn)
