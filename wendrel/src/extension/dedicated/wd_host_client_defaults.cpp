// A pooler session's defaults taken from the client it is handed to.  A
// login's startup packet sets its settings with the client's source, which
// also makes them the values RESET and DISCARD ALL bring back; the pooler's
// server sessions start with its own packet, so at each hand-over it names
// the client's start-up values (SET wendrel.client_default = 'name=value')
// and the previous client's give way ('name' alone: the session's own
// default comes back).  The statement is taken here, in pooler sessions
// only; the server knows no such setting anywhere else.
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

// The session's own default of a slot while a client's replaces it.
struct own_default {
    char *value = nullptr;  // in TopMemoryContext; NULL: not replaced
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
    if (value == nullptr && own->value == nullptr)
        return;  // the session's own already
    if (own->value == nullptr) {
        const char *reset = GetConfigOptionResetString(record->name);
        own->value = MemoryContextStrdup(TopMemoryContext, reset ? reset : "");
        own->source = record->reset_source;
        own->context = record->reset_scontext;
        own->role = record->reset_srole;
    }
    internal__keep_current(record);
    (void)set_config_option_ext(record->name, value ? value : own->value, PGC_USERSET,
                                PGC_S_CLIENT, GetSessionUserId(), GUC_ACTION_SET, true, ERROR,
                                false);
    if (value != nullptr)
        return;
    // As it was at the session's start: a reload of the configuration file
    // reaches a default that came from it.
    record->reset_source = own->source;
    record->reset_scontext = own->context;
    record->reset_srole = own->role;
    pfree(own->value);
    own->value = nullptr;
}

void internal__apply(const char *text) {
    char *name = pstrdup(text);
    char *equals = strchr(name, '=');
    if (equals)
        *equals = '\0';
    int slot = internal__slot(name);
    if (slot < 0)
        ereport(ERROR, errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                errmsg("invalid value for parameter \"%s\": \"%s\"", WD_VARCACHE_CLIENT_DEFAULT,
                       text));
    // A setting this server does not have (an extension's) has no default.
    config_generic *record = find_option(name, false, true, DEBUG1);
    if (record != nullptr)
        internal__take(record, &g_own[slot], equals ? equals + 1 : nullptr);
    pfree(name);
}

}  // namespace

bool take_client_default(const Node *stmt) {
    if (!isWendrel() || !IsA(stmt, VariableSetStmt))
        return false;
    const auto *set = castNode(VariableSetStmt, stmt);
    if (set->kind != VAR_SET_VALUE || set->is_local ||
        strcmp(set->name, WD_VARCACHE_CLIENT_DEFAULT) != 0 || list_length(set->args) != 1)
        return false;
    const auto *value = static_cast<const A_Const *>(linitial(set->args));
    if (!IsA(value, A_Const) || value->isnull || !IsA(&value->val, String))
        return false;
    internal__apply(strVal(&value->val));
    return true;
}

}  // namespace wd_host
