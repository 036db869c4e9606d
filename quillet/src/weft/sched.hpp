// Real-time scheduling and CPU pinning of the transport's processes.
#pragma once

#include <sched.h>

namespace quillet {

// The router takes the first allowed CPU alone; workers take the others.
// Returns false when there is nothing to pin to (no CPU, or a worker with
// only one); *first is -1 when the old mask is empty.
bool weft_affinity_mask(const cpu_set_t &old_mask, bool router, cpu_set_t *new_mask, int *first);

void weft_setscheduler_fifo(int priority, const char *name);
void weft_setprocaffinity(bool router, const char *name);

}  // namespace quillet
