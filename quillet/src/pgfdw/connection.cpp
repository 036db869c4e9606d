// The table of connections to replication groups, one per user mapping, and
// how a caller gets one: connect when needed (reconnect when the server or
// mapping changed and no remote transaction is open), bring the remote
// session's settings up to date, and open the remote transaction and its
// savepoints for a transactional use.
#include "quillet.hpp"
#include "pgfdw/conn_cache.hpp"
#include "sql_runner/sql.hpp"
#include "catalog/meta.hpp"
#include "pgfdw/pgfdw_settings.hpp"
#include "xact/transaction_servers.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "commands/defrem.h"
#include "libpq/libpq-be-fe-helpers.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "storage/proc.h"
#include "utils/inval.h"
#include "utils/memutils.h"
#include "utils/syscache.h"
CRV_PG_END

#include <cstring>

namespace quillet {

namespace pgfdw {

namespace {

HTAB *connections = nullptr;

void inval_callback(Datum, int cacheid, uint32 hashvalue) {
    if (connections == nullptr)
        return;
    HASH_SEQ_STATUS scan;
    hash_seq_init(&scan, connections);
    while (auto *entry = static_cast<ConnEntry *>(hash_seq_search(&scan))) {
        uint32 own = cacheid == FOREIGNSERVEROID ? entry->server_hash : entry->mapping_hash;
        if (hashvalue == 0 || own == hashvalue)
            entry->invalidated = true;
    }
}

HTAB *table() {
    if (connections == nullptr) {
        HASHCTL ctl;
        memset(&ctl, 0, sizeof(ctl));
        ctl.keysize = sizeof(Oid);
        ctl.entrysize = sizeof(ConnEntry);
        connections = hash_create("quillet connections", 8, &ctl, HASH_ELEM | HASH_BLOBS);
        RegisterRemoteXactCallbacks();
        CacheRegisterSyscacheCallback(FOREIGNSERVEROID, inval_callback, 0);
        CacheRegisterSyscacheCallback(USERMAPPINGOID, inval_callback, 0);
    }
    return connections;
}

const char *option_value(List *options, const char *name) {
    const char *value = nullptr;
    ListCell *cell;
    foreach (cell, options) {
        DefElem *def = static_cast<DefElem *>(lfirst(cell));
        if (strcmp(def->defname, name) == 0)
            value = defGetString(def);
    }
    return value;
}

bool is_superuser_mapping(UserMapping *user) {
    return superuser_arg(OidIsValid(user->userid) ? user->userid : GetUserId());
}

PGconn *connect_server(ForeignServer *server, UserMapping *user) {
    const char *password = option_value(user->options, "password");
    const char *required = option_value(user->options, "password_required");
    bool password_required = required == nullptr || pg_strcasecmp(required, "false") != 0;
    // A non-superuser must not reach the remote server with the server's own
    // identity (trust, peer, a password file of the server's account).
    if (!is_superuser_mapping(user) && password_required &&
        (password == nullptr || password[0] == '\0'))
        ereport(ERROR, (errcode(ERRCODE_S_R_E_PROHIBITED_SQL_STATEMENT_ATTEMPTED),
                        errmsg("password or GSSAPI delegated credentials required"),
                        errdetail("Non-superuser must provide a password in the user mapping."),
                        errhint("Target server's authentication method must be changed or "
                                "password_required=false set in the user mapping attributes.")));

    PGconn *conn = OpenConnection(server->options, user->options, psprintf("pgfdw:%d", MyRgid),
                                  server->servername);
    if (!is_superuser_mapping(user) && password_required)
        CheckConnectionOrClose(conn, password);
    // The remote session runs this group's statements as its part only once
    // it has seen the proof.
    if (MyRgid > 0) {
        PG_TRY();
        {
            ProveRemotePart(conn, nullptr);
        }
        PG_CATCH();
        {
            libpqsrv_disconnect(conn);
            PG_RE_THROW();
        }
        PG_END_TRY();
    }
    return conn;
}

// Brings the remote session's settings to the session's own.  Settings sent
// inside a remote transaction are lost if it rolls back: the abort marks
// them unknown, and the next use sends everything again.
void sync_settings(ConnEntry *entry, PGconn *conn) {
    char *wanted = SyncedSettings();
    const char *sent = entry->settings_known ? entry->settings : nullptr;
    char *command = SettingsCommand(sent, wanted);
    if (command[0] == '\0')
        return;
    entry->settings_known = false;
    do_sql_command(conn, command);
    if (entry->settings != nullptr)
        pfree(entry->settings);
    entry->settings = MemoryContextStrdup(TopMemoryContext, wanted);
    entry->settings_known = true;
}

}  // namespace

// The remote transaction takes a shared advisory lock that names this
// transaction (group, process number, local id): the lock_graph view of
// the remote server reads it from pg_locks to join the remote session to
// its coordinator in the wait-for graph of the deadlock detector.  Keys:
// 0x80000000 | rgid << 18 | process number, and the local id; objsubid 2.
char *coordinator_mark() {
    if (MyRgid < 0 || MyProc == nullptr)
        return pstrdup("");
    uint32 key1 = 0x80000000u | (static_cast<uint32>(MyRgid) << 18) |
                  (static_cast<uint32>(MyProcNumber) & 0x3FFFFu);
    uint32 key2 = static_cast<uint32>(MyProc->vxid.lxid);
    return psprintf("; SELECT pg_catalog.pg_advisory_xact_lock_shared(%d, %d)",
                    static_cast<int32>(key1), static_cast<int32>(key2));
}

namespace {

void begin_remote_xact(ConnEntry *entry) {
    if (entry->xact_depth <= 0) {
        const char *start = IsolationIsSerializable()
                                ? "START TRANSACTION ISOLATION LEVEL SERIALIZABLE"
                                : "START TRANSACTION ISOLATION LEVEL REPEATABLE READ";
        char *sql = psprintf("%s%s", start, coordinator_mark());
        entry->changing_state = true;
        // Behind a pooler in transaction mode the session proven at connect
        // need not be the one serving this transaction: the challenge rides
        // with the start (empty on a proven session, which costs nothing).
        if (MyRgid > 0 && entry->rgid > 0)
            ProveRemotePart(entry->conn, sql);
        else
            do_sql_command(entry->conn, sql);
        entry->xact_depth = 1;
        entry->changing_state = false;
    }
    int level = GetCurrentTransactionNestLevel();
    while (entry->xact_depth < level) {
        char sql[64];
        snprintf(sql, sizeof(sql), "SAVEPOINT s%d", entry->xact_depth + 1);
        entry->changing_state = true;
        do_sql_command(entry->conn, sql);
        entry->xact_depth++;
        entry->changing_state = false;
    }
}

ConnEntry *find_entry(Oid umid) {
    if (connections == nullptr)
        return nullptr;
    return static_cast<ConnEntry *>(hash_search(connections, &umid, HASH_FIND, nullptr));
}

}  // namespace

HTAB *ConnectionTable() { return connections; }

void EnsureConnectionTable() { (void)table(); }

void CloseConnection(ConnEntry *entry) {
    if (entry->conn != nullptr) {
        libpqsrv_disconnect(entry->conn);
        entry->conn = nullptr;
    }
    if (entry->settings != nullptr) {
        pfree(entry->settings);
        entry->settings = nullptr;
    }
    entry->settings_known = false;
    entry->xact_depth = 0;
    entry->modified = false;
    entry->prepared = false;
    entry->changing_state = false;
}

}  // namespace pgfdw

PGconn *OpenConnection(List *server_options, List *user_options, const char *application_name,
                       const char *servername) {
    int size = list_length(server_options) + list_length(user_options) + 3;
    auto **keywords = static_cast<const char **>(palloc(size * sizeof(char *)));
    auto **values = static_cast<const char **>(palloc(size * sizeof(char *)));
    int n = ExtractConnectionOptions(server_options, keywords, values);
    n += ExtractConnectionOptions(user_options, keywords + n, values + n);
    if (application_name != nullptr) {
        keywords[n] = "application_name";
        values[n++] = application_name;
    }
    keywords[n] = "client_encoding";
    values[n++] = GetDatabaseEncodingName();
    keywords[n] = nullptr;
    values[n] = nullptr;

    PGconn *conn = libpqsrv_connect_params(keywords, values, false, ServerConnectWaitEvent());
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        char *message = pchomp(conn != nullptr ? PQerrorMessage(conn) : "out of memory");
        libpqsrv_disconnect(conn);
        ereport(ERROR,
                (errcode(ERRCODE_SQLCLIENT_UNABLE_TO_ESTABLISH_SQLCONNECTION),
                 servername != nullptr ? errmsg("could not connect to server \"%s\"", servername)
                                       : errmsg("could not connect to server"),
                 errdetail_internal("%s", message)));
    }
    return conn;
}

using pgfdw::ConnEntry;

PGconn *GetConnection(UserMapping *user, bool, PgFdwConnState **state, bool transactional) {
    if (state != nullptr)
        *state = nullptr;
    bool found;
    auto *entry =
        static_cast<ConnEntry *>(hash_search(pgfdw::table(), &user->umid, HASH_ENTER, &found));
    if (!found) {
        memset(reinterpret_cast<char *>(entry) + sizeof(Oid), 0, sizeof(ConnEntry) - sizeof(Oid));
        entry->rgid = -1;
    }
    if (entry->changing_state)
        ereport(ERROR, (errcode(ERRCODE_CONNECTION_EXCEPTION),
                        errmsg("connection to server \"%s\" was lost",
                               GetForeignServer(user->serverid)->servername)));

    ForeignServer *server = GetForeignServer(user->serverid);
    if (transactional)
        ValidateForeignServer(user->serverid);

    bool idle = entry->xact_depth == 0;
    if (entry->conn != nullptr && idle &&
        (entry->invalidated || PQstatus(entry->conn) != CONNECTION_OK))
        pgfdw::CloseConnection(entry);
    if (entry->conn == nullptr) {
        if (!idle)
            ereport(ERROR, (errcode(ERRCODE_CONNECTION_EXCEPTION),
                            errmsg("connection to server \"%s\" was lost", server->servername)));
        entry->serverid = server->serverid;
        entry->server_hash =
            GetSysCacheHashValue1(FOREIGNSERVEROID, ObjectIdGetDatum(server->serverid));
        entry->mapping_hash = GetSysCacheHashValue1(USERMAPPINGOID, ObjectIdGetDatum(user->umid));
        entry->rgid = IsExtensionInstalled() ? RgidByServerId(server->serverid) : -1;
        entry->invalidated = false;
        entry->conn = pgfdw::connect_server(server, user);
    }

    if (transactional) {
        pgfdw::sync_settings(entry, entry->conn);
        pgfdw::begin_remote_xact(entry);
        return entry->conn;
    }
    if (idle) {
        pgfdw::sync_settings(entry, entry->conn);
        return entry->conn;
    }
    // The pooled connection is inside the distributed transaction: a
    // command meant to run outside it gets a connection of its own.
    if (entry->side_conn == nullptr)
        entry->side_conn = pgfdw::connect_server(server, user);
    if (PQtransactionStatus(entry->side_conn) == PQTRANS_IDLE) {
        char *command = pgfdw::SettingsCommand(nullptr, pgfdw::SyncedSettings());
        pgfdw::do_sql_command(entry->side_conn, command);
    }
    return entry->side_conn;
}

void FreeConnection(UserMapping *user) {
    ConnEntry *entry = pgfdw::find_entry(user->umid);
    if (entry == nullptr)
        return;
    if (entry->side_conn != nullptr) {
        libpqsrv_disconnect(entry->side_conn);
        entry->side_conn = nullptr;
        return;
    }
    if (entry->conn != nullptr && entry->xact_depth == 0 && PQstatus(entry->conn) != CONNECTION_OK)
        pgfdw::CloseConnection(entry);
}

void set_transaction_modify(UserMapping *user) {
    ConnEntry *entry = pgfdw::find_entry(user->umid);
    if (entry != nullptr && entry->xact_depth > 0)
        entry->modified = true;
}

}  // namespace quillet
