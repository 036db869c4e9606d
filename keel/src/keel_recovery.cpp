// standby.signal, written at every start of a configured node so that the
// server always starts in recovery; leadership is keel's decision.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "storage/fd.h"
CRV_PG_END

#include "keel_log.hpp"
#include "keel_recovery.hpp"

namespace keel {

void pg_create_signal_file() {
    constexpr const char *kSignal = "standby.signal";
    elog(DEBUG1, "[Keel] %s: creating \"%s\"", "pg_create_signal_file", kSignal);
    FILE *f = AllocateFile(kSignal, "w");
    if (f == nullptr)
        ereport(ERROR, (errcode_for_file_access(), errmsg("could not create file \"%s\": %m", kSignal)));
    if (FreeFile(f) != 0)
        ereport(ERROR, (errcode_for_file_access(), errmsg("could not write file \"%s\": %m", kSignal)));
}

void pg_start_pg_as_replica() {
    KEEL_MSG(LOG, "pg_start_pg_as_replica() called");
    pg_create_signal_file();
}

}  // namespace keel
