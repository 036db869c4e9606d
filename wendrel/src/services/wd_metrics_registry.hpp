// The pooler's own metrics: created and registered by the metrics start-up
// step, updated by the client sessions.
#pragma once

#include <atomic>

class wd_period_metric;

// "clients.dedicated_duration": seconds a client session held its server
// session, added each time it gives the session back to the pool.  NULL
// outside the metrics step.
extern std::atomic<wd_period_metric *> wd_dedicated_duration_metric;

// Creates the clients metric and "clients.dedicated_duration" and registers
// them after the allocator's memory metric; false (logged "failed to
// initialize metrics") when any of it fails.
bool wd_metrics_init();
void wd_metrics_deinit();

// The memory metric in the metrics service the services link gives; false
// (a warning when there is no such service) when it cannot be added.
bool wd_memory_metric_register();
void wd_memory_metric_unregister();
