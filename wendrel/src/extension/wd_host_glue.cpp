// Server calls behind the runtime's host sink, the HBA rules and the
// configuration reload.  Only the host thread (wd_host_call.hpp) reaches the
// server; a line logged on any other thread while the log queue is closed
// goes to standard error, which the server's log collects as well.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "libpq/hba.h"
#include "miscadmin.h"
#include "port.h"
#include "utils/guc.h"
#include "utils/memutils.h"
CRV_PG_END

#include <stdio.h>

#include "extension/wd_host_call.hpp"
#include "extension/wd_host_glue.hpp"
#include "utils/wd_host_sink.hpp"

namespace {

// The pooler's own parsed HBA rules.  The server's load_hba cannot serve a
// background worker: its previous rules were freed with the postmaster's
// context when the worker started, and load_hba deletes them again.
MemoryContext g_hba_context = NULL;
List *g_hba_lines = NIL;

void internal__ereport_line(void *line) {
    ereport(LOG, errmsg_internal("%s", static_cast<const char *>(line)));
}

void internal__server_log_line(const char *line) {
    if (!wd_host_thread_is_current() ||
        !wd_host_call(internal__ereport_line, const_cast<char *>(line)))
        fprintf(stderr, "%s\n", line);
}

bool internal__server_strong_random(void *buffer, size_t length) {
    static bool initialised = false;
    // The first use happens on the worker's first thread, before other threads.
    if (!initialised) {
        pg_strong_random_init();
        initialised = true;
    }
    return pg_strong_random(buffer, length);
}

void internal__reload(void *loaded) {
    ProcessConfigFile(PGC_SIGHUP);
    *static_cast<bool *>(loaded) = wd_hba_load();
}

}  // namespace

void wd_host_glue_install() {
    wd_host_sink_set(wd_host_sink{internal__server_log_line, internal__server_strong_random});
}

bool wd_hba_load() {
    FILE *file = open_auth_file(HbaFileName, LOG, 0, NULL);
    if (!file)
        return false;
    List *tokenized = NIL;
    tokenize_auth_file(HbaFileName, file, &tokenized, LOG, 0);
    MemoryContext context =
        AllocSetContextCreate(PostmasterContext, "Wendrel hba", ALLOCSET_SMALL_SIZES);
    MemoryContext old = MemoryContextSwitchTo(context);
    List *parsed = NIL;
    bool ok = true;
    ListCell *cell;
    foreach (cell, tokenized) {
        TokenizedAuthLine *line = static_cast<TokenizedAuthLine *>(lfirst(cell));
        HbaLine *rule = line->err_msg ? NULL : parse_hba_line(line, LOG);
        if (rule)
            parsed = lappend(parsed, rule);
        else
            ok = false;  // reported by the parser; the old rules stay
    }
    free_auth_file(file, 0);
    MemoryContextSwitchTo(old);
    if (!ok || parsed == NIL) {
        if (parsed == NIL && ok)
            ereport(LOG, errmsg("configuration file \"%s\" contains no entries", HbaFileName));
        MemoryContextDelete(context);
        return false;
    }
    if (g_hba_context)
        MemoryContextDelete(g_hba_context);
    g_hba_context = context;
    g_hba_lines = parsed;
    return true;
}

List *wd_hba_rules() { return g_hba_lines; }

bool wd_host_config_reload() {
    bool loaded = false;
    return wd_host_call(internal__reload, &loaded) && loaded;
}
