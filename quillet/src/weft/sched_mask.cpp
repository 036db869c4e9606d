// The CPU mask of a pinned transport process (see sched.hpp).
#include "sched.hpp"

namespace quillet {

bool weft_affinity_mask(const cpu_set_t &old_mask, bool router, cpu_set_t *new_mask, int *first) {
    *first = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &old_mask)) {
            *first = cpu;
            break;
        }
    }
    if (*first < 0)
        return false;
    if (router) {
        CPU_ZERO(new_mask);
        CPU_SET(*first, new_mask);
        return true;
    }
    *new_mask = old_mask;
    CPU_CLR(*first, new_mask);
    return CPU_COUNT(new_mask) > 0;
}

}  // namespace quillet
