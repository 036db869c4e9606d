// What a connection to a replication group is made of: the libpq options of
// the server and the user mapping, the check that a non-superuser proved its
// identity to the remote server, and the session settings that travel with
// it (the cluster-settings sync).
#include "quillet.hpp"
#include "pgfdw/conn_cache.hpp"
#include "host/quillet_host.hpp"
#include "pgfdw/pgfdw_settings.hpp"

CRV_PG_BEGIN
#include "commands/defrem.h"
#include "lib/stringinfo.h"
#include "libpq/libpq-be.h"
#include "libpq/libpq-be-fe-helpers.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/guc_tables.h"
CRV_PG_END

#include <cstring>
#include <initializer_list>

namespace quillet {

namespace {

// Options the layer sets itself: the remote session's name tells the other
// side it is not a coordinator, and the encoding is the database's.
bool is_reserved_option(const char *keyword) {
    for (const char *name :
         {"application_name", "fallback_application_name", "client_encoding", "replication"})
        if (strcmp(keyword, name) == 0)
            return true;
    return false;
}

bool is_libpq_option(const char *keyword) {
    static PQconninfoOption *defaults = nullptr;
    if (defaults == nullptr) {
        defaults = PQconndefaults();
        if (defaults == nullptr)
            ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
    }
    for (PQconninfoOption *opt = defaults; opt->keyword != nullptr; opt++) {
        // Debug options ("D") are not for connections of the server.
        if (strcmp(opt->keyword, keyword) == 0 && strchr(opt->dispchar, 'D') == nullptr)
            return true;
    }
    return false;
}

}  // namespace

int ExtractConnectionOptions(List *defelems, const char **keywords, const char **values) {
    int n = 0;
    ListCell *cell;
    foreach (cell, defelems) {
        DefElem *def = static_cast<DefElem *>(lfirst(cell));
        if (is_libpq_option(def->defname) && !is_reserved_option(def->defname)) {
            keywords[n] = def->defname;
            values[n] = defGetString(def);
            n++;
        }
    }
    return n;
}

void connection_security_check(PGconn *conn, const char *password) {
    if (superuser())
        return;
#ifdef ENABLE_GSS
    if (PQconnectionUsedGSSAPI(conn) && MyProcPort != nullptr &&
        be_gssapi_get_delegation(MyProcPort))
        return;
#endif
    if (PQconnectionUsedPassword(conn) && password != nullptr && password[0] != '\0')
        return;
    ereport(ERROR,
            (errcode(ERRCODE_S_R_E_PROHIBITED_SQL_STATEMENT_ATTEMPTED),
             errmsg("password or GSSAPI delegated credentials required"),
             errdetail("Non-superuser cannot connect if the server does not request a password "
                       "or use GSSAPI with delegated credentials."),
             errhint("Target server's authentication method must be changed or "
                     "password_required=false set in the user mapping attributes.")));
}

void CheckConnectionOrClose(PGconn *conn, const char *password) {
    PG_TRY();
    {
        connection_security_check(conn, password);
    }
    PG_CATCH();
    {
        libpqsrv_disconnect(conn);
        PG_RE_THROW();
    }
    PG_END_TRY();
}

namespace pgfdw {

namespace {

// Never sent, whatever the lists say: the layer sets them itself, or they
// would change who the remote session is or how its transaction runs.
bool never_synced(const char *name) {
    for (const char *fixed :
         {"application_name", "client_encoding", "role", "session_authorization",
          "transaction_isolation", "transaction_read_only", "transaction_deferrable",
          "quillet.remote_part_proof"})
        if (pg_strcasecmp(name, fixed) == 0)
            return true;
    return false;
}

bool in_list(HTAB *list, void *variable) {
    if (list == nullptr || variable == nullptr)
        return false;
    bool found;
    (void)hash_search(list, &variable, HASH_FIND, &found);
    return found;
}

}  // namespace

char *SyncedSettings() {
    StringInfoData buf;
    initStringInfo(&buf);
    if (!crv::host::sync_cluster_settings)
        return buf.data;
    int count;
    struct config_generic **settings = get_guc_variables(&count);
    for (int i = 0; i < count; i++) {
        struct config_generic *conf = settings[i];
        // Only what any remote role may set; placeholders may be refused by
        // a library on the other side that owns their prefix.
        if (conf->context != PGC_USERSET || (conf->flags & GUC_CUSTOM_PLACEHOLDER) ||
            never_synced(conf->name))
            continue;
        void *variable = SettingVariableAddress(conf);
        bool forced = in_list(crv::host::sync_cluster_settings_forcelist_hash, variable);
        bool set_here = conf->source == PGC_S_CLIENT || conf->source == PGC_S_SESSION;
        if (!forced &&
            (!set_here || in_list(crv::host::sync_cluster_settings_blacklist_hash, variable)))
            continue;
        char *value = ShowGUCOption(conf, true);
        appendStringInfo(&buf, "%s\t%s\n", conf->name, value != nullptr ? value : "");
    }
    return buf.data;
}

namespace {

// Looks a setting up in "name\tvalue\n" lines; the value, or nullptr.
const char *find_line(const char *lines, const char *name, size_t *len) {
    size_t name_len = strlen(name);
    for (const char *p = lines; p != nullptr && *p != '\0';) {
        const char *tab = strchr(p, '\t');
        const char *end = strchr(p, '\n');
        if (tab == nullptr || end == nullptr)
            break;
        if (static_cast<size_t>(tab - p) == name_len && strncmp(p, name, name_len) == 0) {
            *len = static_cast<size_t>(end - tab - 1);
            return tab + 1;
        }
        p = end + 1;
    }
    return nullptr;
}

// Calls fn(name, value) for every line.
template <typename Fn>
void for_each_line(const char *lines, Fn fn) {
    char *copy = pstrdup(lines);
    for (char *line = copy; *line != '\0';) {
        char *end = strchr(line, '\n');
        char *tab = strchr(line, '\t');
        if (end == nullptr || tab == nullptr || tab > end)
            break;
        *tab = '\0';
        *end = '\0';
        fn(line, tab + 1);
        line = end + 1;
    }
    pfree(copy);
}

}  // namespace

char *SettingsCommand(const char *sent, const char *wanted) {
    StringInfoData cmd;
    initStringInfo(&cmd);
    // A fresh session, or one whose state is unknown, starts from the
    // values results are read back with: plain texts of dates, intervals
    // and floats, and no schema but pg_catalog.
    if (sent == nullptr)
        appendStringInfoString(&cmd,
                               "RESET ALL;SET search_path = pg_catalog;SET datestyle = ISO;"
                               "SET intervalstyle = postgres;SET extra_float_digits = 3;");
    else
        for_each_line(sent, [&](const char *name, const char *) {
            size_t len;
            if (find_line(wanted, name, &len) == nullptr)
                appendStringInfo(&cmd, "RESET %s;", quote_identifier(name));
        });
    for_each_line(wanted, [&](const char *name, const char *value) {
        size_t len;
        const char *old = sent != nullptr ? find_line(sent, name, &len) : nullptr;
        if (old != nullptr && len == strlen(value) && strncmp(old, value, len) == 0)
            return;
        appendStringInfo(&cmd, "SET %s = %s;", quote_identifier(name), quote_literal_cstr(value));
    });
    return cmd.data;
}

}  // namespace pgfdw

}  // namespace quillet
