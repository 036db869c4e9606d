// A pooler session's defaults taken from the client it is handed to.  A
// login's startup packet sets its settings with the client's source, which
// also makes them the values RESET and DISCARD ALL bring back; the pooler's
// server sessions start with its own packet, so at each hand-over it names
// the client's start-up values, all of them in one statement
// (SET wendrel.client_default = 'name=value', ...; TO DEFAULT: none), and a
// slot it does not name gets the session's own default back.  Named whole
// each time, the defaults never stay those of an earlier client, whatever
// that client ran.  The statement is taken here, in pooler sessions only;
// the server knows no such setting anywhere else.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "utils/guc.h"
#include "utils/guc_tables.h"
#include "utils/memutils.h"
CRV_PG_END

#include <string.h>
#include <strings.h>

#include "extension/dedicated/wd_host_session.hpp"
#include "extension/dedicated/wd_host_session_internal.hpp"
#include "varcache/wd_varcache.hpp"

namespace wd_host {

namespace {

// The session's own default of a slot while a client's replaces it, and
// the client's value in force (both in TopMemoryContext).
struct own_default {
    char *value = nullptr;  // NULL: not replaced
    char *client = nullptr;
    GucSource source = PGC_S_DEFAULT;
    GucContext context = PGC_INTERNAL;
    Oid role = InvalidOid;
};

own_default g_own[WD_VARCACHE_SYNC_SIZE];

// The synchronised slot of a name, session_authorization aside (the server
// keeps the login role whatever a client gave); -1 for any other name.
int internal__slot(const char *name) {
    for (size_t i = 0; i < WD_VARCACHE_SYNC_SIZE; ++i)
        if (strcmp(wd_varcache_name(i), "session_authorization") != 0 &&
            strcasecmp(name, wd_varcache_name(i)) == 0)
            return static_cast<int>(i);
    return -1;
}

// A value that comes from the defaults would move with them: it becomes the
// session's own, so the hand-over changes only what RESET brings back (the
// pooler brings the value itself in step by SET).
void internal__keep_current(const config_generic *record) {
    if (record->source > PGC_S_CLIENT)
        return;
    char *current = pstrdup(GetConfigOption(record->name, false, false));
    (void)set_config_option_ext(record->name, current, PGC_USERSET, PGC_S_SESSION, GetUserId(),
                                GUC_ACTION_SET, true, ERROR, false);
    pfree(current);
}

void internal__take(config_generic *record, own_default *own, const char *value) {
    if (value == nullptr ? own->value == nullptr
                         : own->client != nullptr && strcmp(own->client, value) == 0)
        return;  // in force already
    if (own->value == nullptr) {
        const char *reset = GetConfigOptionResetString(record->name);
        own->value = MemoryContextStrdup(TopMemoryContext, reset ? reset : "");
        own->source = record->reset_source;
        own->context = record->reset_scontext;
        own->role = record->reset_srole;
    }
    if (own->client != nullptr) {
        pfree(own->client);
        own->client = nullptr;
    }
    internal__keep_current(record);
    (void)set_config_option_ext(record->name, value ? value : own->value, PGC_USERSET, PGC_S_CLIENT,
                                GetSessionUserId(), GUC_ACTION_SET, true, ERROR, false);
    if (value != nullptr) {
        own->client = MemoryContextStrdup(TopMemoryContext, value);
        return;
    }
    // As it was at the session's start: a reload of the configuration file
    // reaches a default that came from it.
    record->reset_source = own->source;
    record->reset_scontext = own->context;
    record->reset_srole = own->role;
    pfree(own->value);
    own->value = nullptr;
}

// The value named for a slot in the statement's list, or NULL.
const char *internal__named(List *entries, size_t slot) {
    const char *name = wd_varcache_name(slot);
    size_t length = strlen(name);
    ListCell *cell;
    foreach (cell, entries) {
        const char *entry = static_cast<const char *>(lfirst(cell));
        if (strncasecmp(entry, name, length) == 0 && entry[length] == '=')
            return entry + length + 1;
    }
    return nullptr;
}

// Every entry names a slot the pooler replays, once.
void internal__check_entries(List *entries) {
    ListCell *cell;
    foreach (cell, entries) {
        const char *entry = static_cast<const char *>(lfirst(cell));
        const char *equals = strchr(entry, '=');
        char *name = pnstrdup(entry, equals ? equals - entry : strlen(entry));
        int slot = equals ? internal__slot(name) : -1;
        if (slot < 0 || internal__named(entries, slot) != equals + 1)
            ereport(ERROR, errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                    errmsg("invalid value for parameter \"%s\": \"%s\"", WD_VARCACHE_CLIENT_DEFAULT,
                           entry));
        pfree(name);
    }
}

void internal__apply(List *entries) {
    internal__check_entries(entries);
    for (size_t slot = 0; slot < WD_VARCACHE_SYNC_SIZE; ++slot) {
        if (internal__slot(wd_varcache_name(slot)) < 0)
            continue;
        // A setting this server does not have (an extension's) has no default.
        config_generic *record = find_option(wd_varcache_name(slot), false, true, DEBUG1);
        if (record != nullptr)
            internal__take(record, &g_own[slot], internal__named(entries, slot));
    }
}

// The statement's values as texts; false when one is not a string.
bool internal__entries(const VariableSetStmt *set, List **entries) {
    ListCell *cell;
    foreach (cell, set->args) {
        const auto *value = static_cast<const A_Const *>(lfirst(cell));
        if (!IsA(value, A_Const) || value->isnull || !IsA(&value->val, String))
            return false;
        *entries = lappend(*entries, strVal(&value->val));
    }
    return true;
}

}  // namespace

bool take_client_default(const Node *stmt) {
    if (!isWendrel() || !IsA(stmt, VariableSetStmt))
        return false;
    const auto *set = castNode(VariableSetStmt, stmt);
    // RESET ALL has no name.
    if ((set->kind != VAR_SET_VALUE && set->kind != VAR_SET_DEFAULT) || set->is_local ||
        strcmp(set->name, WD_VARCACHE_CLIENT_DEFAULT) != 0)
        return false;
    List *entries = NIL;
    if (!internal__entries(set, &entries))
        return false;
    internal__apply(entries);
    list_free(entries);
    return true;
}

}  // namespace wd_host
