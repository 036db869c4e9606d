// Server calls behind the runtime's host sink.  Only the worker's first
// thread (before the log queue opens) and the system thread reach these.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "libpq/hba.h"
#include "port.h"
#include "utils/guc.h"
CRV_PG_END

#include "server_glue/wd_host_glue.hpp"
#include "utils/wd_host_sink.hpp"

static void internal__server_log_line(const char *line) {
    ereport(LOG, errmsg_internal("%s", line));
}

static bool internal__server_strong_random(void *buffer, size_t length) {
    static bool initialised = false;
    // The first use happens on the worker's first thread, before other threads.
    if (!initialised) {
        pg_strong_random_init();
        initialised = true;
    }
    return pg_strong_random(buffer, length);
}

void wd_host_glue_install() {
    wd_host_sink_set(wd_host_sink{internal__server_log_line, internal__server_strong_random});
}

void wd_host_config_reload() {
    ProcessConfigFile(PGC_SIGHUP);
    load_hba();
}
