// The pooler's read side of the epoch of role and database defaults.
#include "pool/wd_defaults_epoch.hpp"

#include <string.h>

#include "hash/wd_murmur.hpp"

namespace {

const wd_defaults_epochs *g_counters = nullptr;

uint64_t internal__read(const uint64_t *counter) {
    return __atomic_load_n(counter, __ATOMIC_ACQUIRE);
}

}  // namespace

size_t wd_defaults_epoch_slot(const char *name) {
    return wd_murmur1(name, strlen(name)) % WD_DEFAULTS_EPOCH_SLOTS;
}

void wd_defaults_epoch_set_source(const wd_defaults_epochs *counters) { g_counters = counters; }

uint64_t wd_defaults_epoch_now(const char *user, const char *database) {
    if (!g_counters)
        return 0;
    // Each counter only grows, so a change of any of them changes the sum.
    return internal__read(&g_counters->all) +
           internal__read(&g_counters->roles[wd_defaults_epoch_slot(user)]) +
           internal__read(&g_counters->databases[wd_defaults_epoch_slot(database)]);
}

uint64_t wd_limits_epoch_now(const char *user, const char *database) {
    if (!g_counters)
        return 0;
    return internal__read(&g_counters->limit_roles[wd_defaults_epoch_slot(user)]) +
           internal__read(&g_counters->limit_databases[wd_defaults_epoch_slot(database)]);
}
