// The server's side of a pooled login's start, run on the system thread in
// a transaction of its own: the client's start-up settings go through the
// server's own check of a setting given at login (the same context, source
// and role, the value not kept), the database's flag of login event
// triggers is read, and application_name is looked up in the rows of
// pg_db_role_setting a login applies, in the login's own order.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/table.h"
#include "access/xact.h"
#include "catalog/pg_database.h"
#include "catalog/pg_db_role_setting.h"
#include "catalog/pg_type_d.h"
#include "commands/dbcommands.h"
#include "common/string.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/guc_tables.h"
#include "utils/memutils.h"
#include "utils/syscache.h"
CRV_PG_END

#include <string.h>
#include <strings.h>

#include "extension/wd_db_role_setting.hpp"
#include "extension/wd_host_call.hpp"
#include "extension/wd_login_start_steps.hpp"
#include "frontend/wd_login_start.hpp"
#include "memory/wd_allocator.hpp"
#include "protocol/wd_variables.hpp"
#include "utils/wd_string.hpp"

namespace {

constexpr const char *k_application_name = "application_name";

char *internal__copy(const char *text) { return text ? wd_strdup(text) : nullptr; }

void internal__check_setting(const wd_variable *setting, GucContext context, Oid role) {
    // A name the server does not know, with a dot, is a placeholder at a
    // direct login; checked here it would stay in this process for good.
    if (GetConfigOption(setting->key, true, false) == nullptr && strchr(setting->key, '.'))
        return;
    (void)set_config_option_ext(setting->key, setting->value, context, PGC_S_CLIENT, role,
                                GUC_ACTION_SET, false, ERROR, false);
}

// A reported setting as the server shows it after its check rewrote the
// value ('utc' is UTC, 'iso' is "ISO, MDY", 'unicode' is UTF8): what a direct
// login reports, and drivers compare.  Set for a moment in this process and
// undone; session_authorization would change this process's own role.
void internal__take_shown_value(wd_variable *setting, GucContext context, Oid role) {
    config_generic *record = find_option(setting->key, false, true, DEBUG1);
    if (record == nullptr || !(record->flags & GUC_REPORT) ||
        strcmp(record->name, "session_authorization") == 0)
        return;
    int nest = NewGUCNestLevel();
    // A session's source, not the client's: that one would also move the
    // reset value, which no nest level undoes.
    (void)set_config_option_ext(setting->key, setting->value, context, PGC_S_SESSION, role,
                                GUC_ACTION_SAVE, true, ERROR, false);
    char *shown = internal__copy(GetConfigOptionByName(setting->key, nullptr, false));
    AtEOXact_GUC(false, nest);
    if (shown == nullptr)
        return;
    wd_free(setting->value);
    setting->value = shown;
}

// application_name of one pg_db_role_setting row (argument: where it goes;
// left as it is when the row sets none).
void internal__row_application_name(varlena *config, void *argument) {
    Datum *items = nullptr;
    bool *nulls = nullptr;
    int count = 0;
    // A packed (short-header) array is no ArrayType: made whole first.
    deconstruct_array_builtin(DatumGetArrayTypeP(PointerGetDatum(config)), TEXTOID, &items, &nulls,
                              &count);
    // A later entry of the same name is the one in force.
    size_t length = strlen(k_application_name);
    for (int i = 0; i < count; ++i) {
        if (nulls[i])
            continue;
        char *entry = TextDatumGetCString(items[i]);
        char *equals = strchr(entry, '=');
        if (equals && static_cast<size_t>(equals - entry) == length &&
            strncasecmp(entry, k_application_name, length) == 0)
            *static_cast<char **>(argument) = equals + 1;
    }
}

// What application_name a login of role to database shows without one of
// its own: the first of the login's rows that sets it, else the value from
// the server's configuration.
char *internal__default_application_name(Oid role, Oid database) {
    Relation rel = table_open(DbRoleSettingRelationId, AccessShareLock);
    const Oid rows[][2] = {
        {database, role}, {InvalidOid, role}, {database, InvalidOid}, {InvalidOid, InvalidOid}};
    char *found = nullptr;
    for (const auto &row : rows) {
        wd_db_role_setting_read(rel, row[0], row[1], internal__row_application_name, &found);
        if (found != nullptr)
            break;
    }
    table_close(rel, AccessShareLock);
    if (found != nullptr)
        return pg_clean_ascii(found, 0);  // as the server's check of the setting does
    // This process's own login may have set it from its role's rows: only a
    // value that comes from the configuration is every login's.
    int count = 0;
    config_generic **variables = get_guc_variables(&count);
    for (int i = 0; i < count; ++i) {
        config_generic *variable = variables[i];
        if (strcmp(variable->name, k_application_name) != 0)
            continue;
        const char *reset = reinterpret_cast<config_string *>(variable)->reset_val;
        if (variable->reset_source <= PGC_S_ARGV && reset != nullptr)
            return pstrdup(reset);
    }
    return nullptr;
}

bool internal__login_triggers(Oid database) {
    const char *enabled = GetConfigOption("event_triggers", true, false);
    if (enabled != nullptr && strcmp(enabled, "off") == 0)
        return false;
    HeapTuple tuple = SearchSysCache1(DATABASEOID, ObjectIdGetDatum(database));
    if (!HeapTupleIsValid(tuple))
        return false;
    bool has = ((Form_pg_database)GETSTRUCT(tuple))->dathasloginevt;
    ReleaseSysCache(tuple);
    return has;
}

void internal__body(wd_login_start *start) {
    Oid role = get_role_oid(start->user, true);
    Oid database = get_database_oid(start->database, true);
    // The server's context for a client's settings at login.
    GucContext context = OidIsValid(role) && superuser_arg(role) ? PGC_SU_BACKEND : PGC_BACKEND;
    for (size_t i = 0; start->settings && i < wd_variables_count(start->settings); ++i) {
        internal__check_setting(wd_variables_at(start->settings, i), context, role);
        internal__take_shown_value(wd_variables_at(start->settings, i), context, role);
    }
    if (OidIsValid(database))
        start->login_triggers = internal__login_triggers(database);
    if (OidIsValid(role) && OidIsValid(database)) {
        char *name = internal__default_application_name(role, database);
        start->default_application_name = internal__copy(name);
    }
}

// On the thread's own stack (wd_host_call); nothing here has a destructor.
void internal__run(void *argument) {
    auto *start = static_cast<wd_login_start *>(argument);
    MemoryContext caller = CurrentMemoryContext;
    PG_TRY();
    {
        StartTransactionCommand();
        internal__body(start);
        CommitTransactionCommand();
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(caller);
        ErrorData *error = CopyErrorData();
        FlushErrorState();
        AbortCurrentTransaction();
        start->refused = true;
        memcpy(start->sqlstate, unpack_sql_state(error->sqlerrcode), sizeof start->sqlstate);
        start->message = internal__copy(error->message);
        start->detail = internal__copy(error->detail);
        start->hint = internal__copy(error->hint);
        FreeErrorData(error);
    }
    PG_END_TRY();
    MemoryContextSwitchTo(caller);
    start->read = true;
}

void internal__step(wd_login_start *start) {
    if (!wd_host_call(internal__run, start))
        start->read = false;
}

}  // namespace

void wd_login_start_steps_install(wd_scheduler *system) {
    wd_login_start_install(internal__step, system);
}

void wd_login_start_steps_uninstall() { wd_login_start_install(nullptr, nullptr); }
