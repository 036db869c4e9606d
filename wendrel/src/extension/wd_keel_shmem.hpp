// The keel event memory "wd_keel_shmem": one record per server, shared by
// the pooler and keel's callback executors under one lock.
#pragma once

#include <stdint.h>

#include "cluster/wd_keel_events.hpp"

// Its part of the library's shared-memory request and start-up hooks.
void wd_keel_shmem_request();
void wd_keel_shmem_startup();

// The segment of this process (the postmaster's, inherited), or NULL.
wd_keel_events *wd_keel_shmem_get();

// Each takes the record's lock (shared for the readers).
int32_t wd_keel_shmem_get_wendrel_pid(wd_keel_events *events);
bool wd_keel_shmem_has_events(wd_keel_events *events);
void wd_keel_shmem_set_wendrel_pid(wd_keel_events *events, int32_t pid);
void wd_keel_shmem_untrigger_events(wd_keel_events *events);
void wd_keel_shmem_reset(wd_keel_events *events);
void wd_keel_shmem_add_event(wd_keel_events *events, const wd_keel_event *event);
void wd_keel_shmem_pop_event(wd_keel_events *events, wd_keel_event *out);

// The start-up step of the pooler (keel mode): reset the record, publish the
// pooler's pid, set global->keel_shmem; and its undo.  On the system thread.
bool wd_keel_init_shmem();
void wd_keel_deinit_shmem();
