// The pooler's read side of the epoch of role and database defaults.
#include "pool/wd_defaults_epoch.hpp"

namespace {

const uint64_t *g_counter = nullptr;

}  // namespace

void wd_defaults_epoch_set_source(const uint64_t *counter) { g_counter = counter; }

uint64_t wd_defaults_epoch_now() {
    return g_counter ? __atomic_load_n(g_counter, __ATOMIC_ACQUIRE) : 0;
}
