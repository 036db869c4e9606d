/*
 * Publishes the token functions and the system scheduler through two process-wide atomics, which
 * readers load without a lock.
 */
#include "backend/wd_wendrel_token.hpp"

#include <atomic>

namespace {
std::atomic<const wd_wendrel_token_host *> g_host{nullptr};
std::atomic<wd_scheduler *> g_system{nullptr};
}  // namespace

void wd_wendrel_token_host_install(const wd_wendrel_token_host *host, wd_scheduler *system) {
    // Stored before the host, so a reader that sees the host then finds its scheduler.
    g_system.store(system);
    g_host.store(host);
}

const wd_wendrel_token_host *wd_wendrel_token_host_get() { return g_host.load(); }

wd_scheduler *wd_wendrel_token_system_scheduler() { return g_system.load(); }
