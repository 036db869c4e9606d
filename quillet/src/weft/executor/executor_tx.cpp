// The transaction and the identity of one executor-worker job.  A job runs
// read-only in a transaction block of its own, at the requester's isolation
// level, as the role the requester's user mapping names: never with the
// worker's own superuser rights.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/genam.h"
#include "access/stratnum.h"
#include "access/table.h"
#include "access/xact.h"
#include "catalog/pg_authid.h"
#include "catalog/pg_db_role_setting.h"
#include "catalog/pg_type.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/rel.h"
#include "utils/guc.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"
#include "access/htup_details.h"
#include "varatt.h"
CRV_PG_END

#include "quillet.hpp"
#include "weft/tracelog.hpp"
#include "weft/executor/executor.hpp"
#include "weft/message/xact_state.hpp"

namespace quillet {

namespace {

// "%08X-%08X-%d" of a virtual transaction id and a counter, with room.
const size_t MaxSnapshotIdLength = 64;

// The settings stored for one (database, role) pair, each one on its own: a
// value no longer valid is a warning, as at a login, not a failed job.
void apply_stored_settings(Relation settings, Snapshot snapshot, Oid database, Oid role) {
    ScanKeyData keys[2];
    ScanKeyInit(&keys[0], Anum_pg_db_role_setting_setdatabase, BTEqualStrategyNumber, F_OIDEQ,
                ObjectIdGetDatum(database));
    ScanKeyInit(&keys[1], Anum_pg_db_role_setting_setrole, BTEqualStrategyNumber, F_OIDEQ,
                ObjectIdGetDatum(role));
    SysScanDesc scan =
        systable_beginscan(settings, DbRoleSettingDatidRolidIndexId, true, snapshot, 2, keys);
    HeapTuple tuple;
    while (HeapTupleIsValid(tuple = systable_getnext(scan))) {
        bool isnull;
        Datum config = heap_getattr(tuple, Anum_pg_db_role_setting_setconfig,
                                    RelationGetDescr(settings), &isnull);
        if (isnull)
            continue;
        Datum *items;
        bool *nulls;
        int count;
        deconstruct_array_builtin(DatumGetArrayTypeP(config), TEXTOID, &items, &nulls, &count);
        for (int i = 0; i < count; i++) {
            if (nulls[i])
                continue;
            char *name;
            char *value;
            ParseLongOption(TextDatumGetCString(items[i]), &name, &value);
            if (value != nullptr)
                (void)set_config_option(name, value, PGC_SUSET, PGC_S_SESSION, GUC_ACTION_SET, true,
                                        WARNING, false);
        }
    }
    systable_endscan(scan);
}

// What ALTER ROLE/DATABASE ... SET gave the role, as a login applies them.
// As session values, not as a login's defaults: the reset before the next
// job takes them away again.  The most specific comes last and wins.
void apply_role_settings(Oid role) {
    Relation settings = table_open(DbRoleSettingRelationId, AccessShareLock);
    Snapshot snapshot = RegisterSnapshot(GetCatalogSnapshot(DbRoleSettingRelationId));
    apply_stored_settings(settings, snapshot, InvalidOid, InvalidOid);
    apply_stored_settings(settings, snapshot, MyDatabaseId, InvalidOid);
    apply_stored_settings(settings, snapshot, InvalidOid, role);
    apply_stored_settings(settings, snapshot, MyDatabaseId, role);
    UnregisterSnapshot(snapshot);
    table_close(settings, AccessShareLock);
}

// The requester's SQL is written for a session set as a foreign-data
// connection sets its own: names qualified by schema (nothing a user left in
// public may capture a built-in call), values in portable text forms.
void apply_remote_session_settings() {
    static const char *const settings[][2] = {
        {"search_path", "pg_catalog"}, {"timezone", "UTC"},         {"datestyle", "ISO"},
        {"intervalstyle", "postgres"}, {"extra_float_digits", "3"},
    };
    for (const auto &setting : settings)
        (void)set_config_option(setting[0], setting[1], PGC_USERSET, PGC_S_SESSION, GUC_ACTION_SET,
                                true, 0, false);
}

// The identifier of a snapshot exported on this node, as the requester
// carries it in the exported state of its transaction state; null when none.
const char *exported_snapshot_id(const void *exported) {
    if (exported == nullptr)
        return nullptr;
    const auto *value = static_cast<const struct varlena *>(exported);
    size_t length = VARSIZE_ANY_EXHDR(value);
    const char *bytes = VARDATA_ANY(value);
    // From the network: it names a file, so only the form the server makes.
    bool well_formed = length > 0 && length <= MaxSnapshotIdLength;
    for (size_t i = 0; well_formed && i < length; i++)
        well_formed = (bytes[i] >= '0' && bytes[i] <= '9') ||
                      (bytes[i] >= 'A' && bytes[i] <= 'F') || bytes[i] == '-';
    if (!well_formed)
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION),
                        errmsg("malformed transaction state in a request"),
                        errdetail("The exported snapshot is not a snapshot identifier.")));
    return pnstrdup(bytes, length);
}

}  // namespace

void weftworm_start_tx(const RemoteXactState *state) {
    // From the network: only a level this server knows.
    if (state != nullptr && (state->xact_iso_level < XACT_READ_UNCOMMITTED ||
                             state->xact_iso_level > XACT_SERIALIZABLE))
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION),
                        errmsg("malformed transaction state in a request"),
                        errdetail("Isolation level %d is unknown.", state->xact_iso_level)));
    // Rows travel as the serving database stores them and the query as the
    // requesting one wrote it: both ends must use the same encoding.
    if (state != nullptr && state->encoding_plus_one != 0 &&
        state->encoding_plus_one - 1 != GetDatabaseEncoding()) {
        int theirs = state->encoding_plus_one - 1;
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("database encodings differ: the requesting database uses %s, \"%s\" on "
                        "this node uses %s",
                        PG_VALID_ENCODING(theirs) ? pg_encoding_to_char(theirs) : "an unknown one",
                        quillet_dbname, GetDatabaseEncodingName()),
                 errhint("Read this node over libpq, which converts: set "
                         "quillet.query_engine_mode to none.")));
    }
    const char *snapshot = state != nullptr ? exported_snapshot_id(state->xact_state) : nullptr;
    StartTransactionCommand();
    BeginTransactionBlock();
    ExecutorRememberIsolation(XactIsoLevel);
    if (state != nullptr)
        XactIsoLevel = state->xact_iso_level;
    // An imported snapshot is kept for the whole job only at repeatable read.
    if (snapshot != nullptr)
        XactIsoLevel = XACT_REPEATABLE_READ;
    CommitTransactionCommand();
    StartTransactionCommand();
    XactReadOnly = true;
    // The requester's other reads of this node in its transaction see this
    // snapshot, exported by the transaction that holds it.
    if (snapshot != nullptr)
        ImportSnapshot(snapshot);
    GetTransactionSnapshot();
}

void weftworm_end_tx() {
    CommitTransactionCommand();
    WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] exec TX done");
    StartTransactionCommand();
    EndTransactionBlock(false);
    CommitTransactionCommand();
    pgstat_report_stat(false);
}

void ExecutorBecomeRole(const char *rolename, bool own_connection) {
    Oid role = get_role_oid(rolename, true);
    if (!OidIsValid(role))
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                        errmsg("role \"%s\" does not exist on this node", rolename),
                        errhint("The user mapping of the requesting node names this role.")));
    // As a login over libpq would be checked here.
    HeapTuple tuple = SearchSysCache1(AUTHOID, ObjectIdGetDatum(role));
    if (!HeapTupleIsValid(tuple))
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                        errmsg("role \"%s\" does not exist on this node", rolename)));
    ExecutorCheckLogin(tuple, rolename, own_connection);
    ReleaseSysCache(tuple);
    bool super = superuser_arg(role);
    // The session user too, so that session_user and is_superuser tell the
    // truth inside the job; the local-user-change flag makes SET ROLE and SET
    // SESSION AUTHORIZATION refuse, whatever the job runs.
    SetSessionAuthorization(role, super);
    SetCurrentRoleId(InvalidOid, super);
    SetUserIdAndSecContext(role, SECURITY_LOCAL_USERID_CHANGE);
    apply_role_settings(role);
    apply_remote_session_settings();
}

void ExecutorRestoreIdentity() {
    ExecutorEndLogin();
    SetUserIdAndSecContext(BOOTSTRAP_SUPERUSERID, 0);
    SetSessionAuthorization(BOOTSTRAP_SUPERUSERID, true);
    SetCurrentRoleId(InvalidOid, true);
}

}  // namespace quillet
