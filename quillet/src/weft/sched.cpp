// Scheduling policy and CPU affinity of the calling process (see sched.hpp).
#include "host/pg.hpp"

// Sets real-time priority and CPU pinning for the calling process through the Linux scheduler
// calls. A refusal for lack of privilege is only a warning and the process goes on unchanged,
// while other failures of these calls raise an error.
CRV_PG_BEGIN
#include "lib/stringinfo.h"
#include "miscadmin.h"
CRV_PG_END

#include <cerrno>

#include "sched.hpp"

namespace quillet {

void weft_setscheduler_fifo(int priority, const char *name) {
    sched_param param{};
    param.sched_priority = priority;
    if (sched_setscheduler(MyProcPid, SCHED_FIFO, &param) == 0)
        return;
    // Without the capability the process keeps running as before: the
    // machine refused, and the log says so.
    if (errno == EPERM) {
        ereport(WARNING,
                (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                 errmsg("insufficient privileges for setting scheduling policy for %s", name),
                 errhint("Make sure that you binary has SYS_CAP_NICE capability.")));
        return;
    }
    ereport(ERROR, (errmsg("could not set scheduling policy for %s: %m", name)));
}

// Splits the CPUs the process may already use. With 2, 3 and 5 allowed, the router is pinned to 2
// and a worker to 3 and 5.
void weft_setprocaffinity(bool router, const char *name) {
    cpu_set_t old_mask, new_mask;
    if (sched_getaffinity(MyProcPid, sizeof(old_mask), &old_mask) != 0)
        ereport(ERROR, (errmsg("could not get CPU affinity mask for %s: %m", name)));
    int first;
    // A false result leaves the affinity as it was. The value of first tells the cases apart: -1
    // for an empty mask, or the single allowed CPU, which a worker leaves to the router.
    if (!weft_affinity_mask(old_mask, router, &new_mask, &first)) {
        if (first < 0)
            ereport(WARNING,
                    (errmsg("sched_getaffinity reports that there is not available CPUs for %s",
                            name)));
        else
            ereport(WARNING, (errmsg("\"sched_getaffinity\" reports that there is only one "
                                     "available CPUs for %s: skip pinning",
                                     name)));
        return;
    }
    StringInfoData line;
    initStringInfo(&line);
    appendStringInfo(&line, "pin %s to cores: ", name);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &new_mask))
            appendStringInfo(&line, "%d ", cpu);
    // Sent before the call that pins, so it shows the intended mask even when the kernel then
    // refuses it.
    ereport(INFO, (errmsg_internal("%s", line.data)));
    pfree(line.data);
    if (sched_setaffinity(MyProcPid, sizeof(new_mask), &new_mask) == 0)
        return;
    if (errno == EPERM) {
        ereport(WARNING,
                (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                 errmsg("insufficient privileges for setting CPU affinity mask for %s", name),
                 errhint("Make sure that you binary has SYS_CAP_NICE capability.")));
        return;
    }
    ereport(ERROR, (errmsg("could not set CPU affinity mask for %s: %m", name)));
}

}  // namespace quillet
