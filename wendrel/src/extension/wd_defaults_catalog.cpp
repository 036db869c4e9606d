// Reads a login's defaults from pg_db_role_setting as the server's own
// login does (the same four rows, in the same index), and folds them into
// one 64-bit fingerprint.  ALTER ROLE / DATABASE ... SET sends no cache
// invalidation that an extension hears (the catalog only invalidates
// snapshots), so the rows themselves are read at each login.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/stratnum.h"
#include "access/table.h"
#include "catalog/pg_db_role_setting.h"
#include "commands/dbcommands.h"
#include "common/hashfn.h"
#include "utils/acl.h"
#include "utils/fmgroids.h"
#include "utils/rel.h"
CRV_PG_END

#include "extension/wd_db_role_setting.hpp"
#include "extension/wd_defaults_catalog.hpp"
#include "extension/wd_spi_frame.hpp"
#include "logger/wd_log.hpp"
#include "pool/wd_defaults_version.hpp"

namespace {

void internal__fold_config(varlena *config, void *argument) {
    auto *hash = static_cast<uint64 *>(argument);
    *hash = hash_bytes_extended(reinterpret_cast<const unsigned char *>(VARDATA_ANY(config)),
                                static_cast<int>(VARSIZE_ANY_EXHDR(config)), *hash + 1);
}

// Folds the setconfig of the row for (database, role), if there is one.
uint64 internal__fold_row(Relation rel, Oid database, Oid role, uint64 hash) {
    // The row's place in the fold keeps a setting of the role apart from the
    // same setting of the database.
    hash = hash_bytes_uint32_extended(database, hash_bytes_uint32_extended(role, hash));
    wd_db_role_setting_read(rel, database, role, internal__fold_config, &hash);
    return hash;
}

struct internal__read {
    const char *user;
    const char *database;
    uint64_t version;
};

void internal__read_version(void *argument) {
    auto *read = static_cast<internal__read *>(argument);
    read->version = wd_defaults_catalog_version(read->user, read->database);
}

uint64_t internal__reader(const char *user, const char *database) {
    internal__read read{user, database, 0};
    if (!wd_transaction_frame_run(internal__read_version, &read)) {
        wd_log_error("defaults version of '%s' in '%s': the catalog could not be read", user,
                     database);
        return 0;  // the pooler takes version 0
    }
    return read.version;
}

}  // namespace

void wd_db_role_setting_read(Relation rel, Oid database, Oid role,
                             void (*visit)(varlena *config, void *argument), void *argument) {
    ScanKeyData keys[2];
    ScanKeyInit(&keys[0], Anum_pg_db_role_setting_setdatabase, BTEqualStrategyNumber, F_OIDEQ,
                ObjectIdGetDatum(database));
    ScanKeyInit(&keys[1], Anum_pg_db_role_setting_setrole, BTEqualStrategyNumber, F_OIDEQ,
                ObjectIdGetDatum(role));
    SysScanDesc scan =
        systable_beginscan(rel, DbRoleSettingDatidRolidIndexId, true, nullptr, 2, keys);
    HeapTuple tuple;
    while (HeapTupleIsValid(tuple = systable_getnext(scan))) {
        bool isnull = false;
        Datum config =
            heap_getattr(tuple, Anum_pg_db_role_setting_setconfig, RelationGetDescr(rel), &isnull);
        if (!isnull)
            visit(pg_detoast_datum_packed(reinterpret_cast<varlena *>(DatumGetPointer(config))),
                  argument);
    }
    systable_endscan(scan);
}

uint64_t wd_defaults_catalog_version(const char *user, const char *database) {
    Oid role = get_role_oid(user, true);
    Oid db = get_database_oid(database, true);
    uint64 hash = hash_bytes_uint32_extended(role, hash_bytes_uint32_extended(db, 0));
    Relation rel = table_open(DbRoleSettingRelationId, AccessShareLock);
    // A login's own order: role in database, role, database, everyone.
    if (OidIsValid(role) && OidIsValid(db))
        hash = internal__fold_row(rel, db, role, hash);
    if (OidIsValid(role))
        hash = internal__fold_row(rel, InvalidOid, role, hash);
    if (OidIsValid(db))
        hash = internal__fold_row(rel, db, InvalidOid, hash);
    hash = internal__fold_row(rel, InvalidOid, InvalidOid, hash);
    table_close(rel, AccessShareLock);
    // 0 stays "no version".
    return hash != 0 ? hash : 1;
}

void wd_defaults_catalog_install(wd_scheduler *system) {
    wd_defaults_version_install(internal__reader, system);
}

void wd_defaults_catalog_uninstall() { wd_defaults_version_install(nullptr, nullptr); }
