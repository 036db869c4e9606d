// The pooler-wide "clients" metric: counters every worker thread changes
// with atomic adds only.  The metrics start-up creates the one instance;
// until then the pointer is NULL and nothing is counted.
#pragma once

#include <atomic>
#include <stdint.h>

struct wd_clients_metric {
    std::atomic<uint64_t> connected{0};
    std::atomic<uint64_t> dedicated{0};
    std::atomic<uint64_t> transitions_to_dedicated{0};
    std::atomic<uint64_t> transitions_from_dedicated{0};
};

extern std::atomic<wd_clients_metric *> wd_clients_metric_instance;
