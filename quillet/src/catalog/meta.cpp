// The extension catalog: relation ids of schema quillet's tables and indexes
// (looked up by name once per process and dropped on invalidation), the
// installed-extension check, and the index scans over the catalog tables.
// This file and its two neighbours (meta_queries, meta_partitions) are the
// only places that read the tables; everything else calls the getters.
#include "quillet.hpp"
#include "catalog/meta.hpp"
#include "pgfdw/pgfdw.hpp"

// Looks up and edits the rows of the extension's tables, with ids kept in process-local static
// state. A typical read takes a table id and an index id from the cached getters, opens the table
// through open_catalog, runs a systable scan, copies what it needs out of the tuple, then ends the
// scan and closes the table. Ids are filled on demand and zeroed by the two invalidation
// callbacks, so the next getter call looks them up again. Two further flags remember that the
// extension is installed and that its version matches. Deletions work on the same ids under a
// stronger lock.
CRV_PG_BEGIN
#include "access/genam.h"
#include "access/xact.h"
#include "nodes/makefuncs.h"
#include "access/htup_details.h"
#include "access/stratnum.h"
#include "access/table.h"
#include "catalog/indexing.h"
#include "catalog/namespace.h"
#include "catalog/pg_extension.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

// Attribute numbers the code reads; the extension script fixes them.
constexpr AttrNumber kShardedRel = 1;
constexpr AttrNumber kShardedNparts = 2;
constexpr AttrNumber kShardedColocatedWith = 3;
constexpr AttrNumber kShardedRelname = 4;
constexpr AttrNumber kShardedNspname = 5;
constexpr AttrNumber kGlobalRelid = 1;
constexpr AttrNumber kGlobalRelname = 3;
constexpr AttrNumber kGlobalNspname = 4;
constexpr AttrNumber kPartsRel = 1;
constexpr AttrNumber kSubpartsRel = 1;
constexpr AttrNumber kSubpartsSnum = 2;
constexpr AttrNumber kSubpartsDefinition = 3;
constexpr AttrNumber kRepgroupsId = 1;
constexpr AttrNumber kRepgroupsSrvid = 2;
constexpr AttrNumber kTablespacesSpcname = 2;
constexpr AttrNumber kSequenceSeqns = 1;
constexpr AttrNumber kSequenceSeqname = 2;
constexpr AttrNumber kUsersName = 1;

// Cached ids, 0 = not looked up yet (or missing).
struct CatalogRelids {
    Oid nsp;
    // Syscache hash of the namespace's entry. The invalidation callback is handed a hash and no
    // oid, so this is what lets it recognise its own schema.
    uint32 nsp_hash;
    Oid sharded_tables, global_tables, parts, subparts, repgroups, tablespaces, sequence, users;
};
// Everything here hangs on nsp: a table or index slot is filled only after the namespace was
// found, so a zero nsp_hash means there is nothing to drop.
CatalogRelids relids;

// The nine cached index ids, in the order invalidation looks them up.
enum CatalogIndex {
    IDX_REPGROUPS_PKEY,
    IDX_SHARDED_TABLES_PKEY,
    IDX_SHARDED_TABLES_COLOCATED_WITH,
    IDX_GLOBAL_TABLES_PKEY,
    IDX_PARTS_PKEY,
    IDX_SUBPARTS_PKEY,
    IDX_TABLESPACES_SPCNAME,
    IDX_USERS_PKEY,
    IDX_SEQUENCE_PKEY,
    IDX_COUNT
};
// Indexed by CatalogIndex, so the strings must stay in the enum's order; a new index needs an
// entry at the same position in both.
constexpr const char *kIndexNames[IDX_COUNT] = {
    "repgroups_pkey",      "sharded_tables_pkey", "sharded_tables_colocated_with",
    "global_tables_pkey",  "parts_pkey",          "subparts_pkey",
    "tablespaces_spcname", "users_pkey",          "sequence_pkey",
};
Oid index_relids[IDX_COUNT];

// Only positive answers are remembered: false means "not known", and the next check reads
// pg_extension again. ext_version_ok is set only after ext_installed, and both are cleared
// together.
bool ext_installed = false;
bool ext_version_ok = false;

// Fills the slot on first use. A failed lookup leaves InvalidOid in it, which is also the "not
// looked up" value, so the search is repeated on the next call and finds the relation once the
// extension has been created. The slot is a reference into the static state, so the callbacks can
// reset it.
Oid cached_relid(Oid &slot, const char *name) {
    if (slot == InvalidOid) {
        Oid nsp = GetQuilletNamespace();
        slot = OidIsValid(nsp) ? get_relname_relid(name, nsp) : InvalidOid;
    }
    return slot;
}

Oid cached_index(CatalogIndex which) {
    return cached_relid(index_relids[which], kIndexNames[which]);
}

// Opens a catalog table by its cached id.  A transaction sees a concurrent
// DROP EXTENSION only once it takes the table's lock, which processes the
// invalidations: by then the id in hand may name a relation that is gone.
Relation open_catalog(Oid relid, LOCKMODE lockmode) {
    // try_table_open returns null when the relation has vanished, where table_open would raise its
    // own error about a missing oid. An invalid id skips the open, so both cases reach the single
    // error below.
    Relation rel = OidIsValid(relid) ? try_table_open(relid, lockmode) : nullptr;
    if (rel == nullptr)
        ereport(ERROR,
                (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                 errmsg("quillet extension is not installed"),
                 OidIsValid(relid) ? errdetail("The extension was dropped while this transaction "
                                               "was using its catalog.")
                                   : 0));
    return rel;
}

// Scan by one equality key; the index when it exists, else the heap.
SysScanDesc begin_key_scan(Relation rel, Oid index, ScanKey key, int nkeys) {
    // A null snapshot makes systable_beginscan use a current catalog snapshot rather than the
    // transaction's own, so recently committed rows are seen even under repeatable read. Keys
    // carry the table's attribute numbers in both modes, because systable_beginscan maps them to
    // index columns itself. Several keys are combined with AND.
    return systable_beginscan(rel, index, OidIsValid(index), nullptr, nkeys, key);
}

// For a pass-by-reference column the result points into the tuple, so it is valid only until the
// scan advances or ends. Copy it before then.
Datum fetch(HeapTuple tuple, Relation rel, AttrNumber attno, bool *isnull) {
    return heap_getattr(tuple, attno, RelationGetDescr(rel), isnull);
}

// Returns a palloc'd copy in the current memory context, so the name outlives the scan. A null
// column gives nullptr, which callers must tell apart from an empty name.
char *fetch_name(HeapTuple tuple, Relation rel, AttrNumber attno) {
    bool isnull;
    Datum d = fetch(tuple, rel, attno, &isnull);
    return isnull ? nullptr : pstrdup(NameStr(*DatumGetName(d)));
}

// Does a row with this single key exist?
bool key_exists(Oid table, Oid index, AttrNumber attno, RegProcedure proc, Datum value) {
    Relation rel = open_catalog(table, AccessShareLock);
    ScanKeyData key;
    ScanKeyInit(&key, attno, BTEqualStrategyNumber, proc, value);
    SysScanDesc scan = begin_key_scan(rel, index, &key, 1);
    // One fetch is enough, since only existence matters; further matches are not read.
    bool found = HeapTupleIsValid(systable_getnext(scan));
    systable_endscan(scan);
    table_close(rel, AccessShareLock);
    return found;
}

// A name argument must be a full NAMEDATALEN buffer, not just a C string, hence the zeroed copy.
// namestrcpy cuts longer input: with the default NAMEDATALEN of 64, a 70-byte name is looked up by
// its first 63 bytes, the same limit a stored name has.
Datum name_datum(const char *name) {
    NameData *n = static_cast<NameData *>(palloc0(sizeof(NameData)));
    namestrcpy(n, name);
    return NameGetDatum(n);
}

}  // namespace

// -- relation ids -----------------------------------------------------------------

// InvalidOid without the extension: the catalog getters then find no
// table, and opening one reports the missing extension.
Oid GetQuilletNamespace() {
    if (relids.nsp == InvalidOid)
        relids.nsp = get_namespace_oid("quillet", true);
    // The hash is derived once the oid is known and stays until the callback clears both. Without
    // it, a change to this one schema would not be recognised and stale ids would survive.
    if (relids.nsp_hash == 0 && OidIsValid(relids.nsp))
        relids.nsp_hash = GetSysCacheHashValue1(NAMESPACEOID, ObjectIdGetDatum(relids.nsp));
    return relids.nsp;
}

Oid GetShardedTablesRelid() { return cached_relid(relids.sharded_tables, "sharded_tables"); }
Oid GetShardedTablesPkeyRelid() { return cached_index(IDX_SHARDED_TABLES_PKEY); }
Oid GetGlobalTablesRelid() { return cached_relid(relids.global_tables, "global_tables"); }
Oid GetGlobalTablesPkeyRelid() { return cached_index(IDX_GLOBAL_TABLES_PKEY); }
Oid GetSubpartsRelid() { return cached_relid(relids.subparts, "subparts"); }
Oid GetSubpartsPkeyRelid() { return cached_index(IDX_SUBPARTS_PKEY); }
Oid GetTablespacesRelid() { return cached_relid(relids.tablespaces, "tablespaces"); }
Oid GetTablespacesSpcnameRelid() { return cached_index(IDX_TABLESPACES_SPCNAME); }
Oid GetRepgroupsRelid() { return cached_relid(relids.repgroups, "repgroups"); }
Oid GetRepgroupsPkeyRelid() { return cached_index(IDX_REPGROUPS_PKEY); }
Oid GetSequenceRelid() { return cached_relid(relids.sequence, "sequence"); }
Oid GetSequencePkeyRelid() { return cached_index(IDX_SEQUENCE_PKEY); }

void InvalidateCatalogRelids(Datum, int, uint32 hashvalue) {
    // Stock servers send no invalidation for pg_extension rows.  Schema
    // quillet belongs to the extension: CREATE and DROP EXTENSION create and
    // drop it, so a namespace change is where other sessions learn of them.
    FlushExtensionInstalledCache();
    // Zero is the syscache's way of saying that all entries are invalid. Otherwise only a matching
    // hash drops the ids. Index ids go together with table ids, since a recreated schema gets new
    // oids for all of them. Hash collisions cost no more than an extra lookup.
    if (hashvalue == 0 || hashvalue == relids.nsp_hash) {
        memset(&relids, 0, sizeof(relids));
        memset(index_relids, 0, sizeof(index_relids));
    }
}

void InvalidateCatalogIndexRelid(Oid relid) {
    // InvalidOid stands for the whole relation cache, so nothing tied to a single relation can be
    // kept. Table ids stay, because they are dropped by the namespace callback.
    if (relid == InvalidOid) {
        FlushExtensionInstalledCache();
        memset(index_relids, 0, sizeof(index_relids));
        return;
    }
    // A relcache event on pg_extension itself says nothing about which row changed, so both flags
    // are dropped and the next check rereads the row.
    if (relid == ExtensionRelationId) {
        FlushExtensionInstalledCache();
        return;
    }
    // Each index has its own slot, so the search stops at the first match. Empty slots cannot
    // match, because InvalidOid was handled above. Only the matching slot is looked up again.
    for (Oid &slot : index_relids) {
        if (slot == relid) {
            slot = InvalidOid;
            return;
        }
    }
}

// -- extension state ----------------------------------------------------------------

void check_extension_installed(bool check_version, bool missing_ok) {
    // Reads the extension's row in pg_extension and sets the flags as it goes. With missing_ok, a
    // missing extension or a different version returns quietly and the caller has to look at the
    // flags; without it, both raise an error. A null version raises an error in either mode.
    Relation rel = table_open(ExtensionRelationId, AccessShareLock);
    ScanKeyData key;
    ScanKeyInit(&key, Anum_pg_extension_extname, BTEqualStrategyNumber, F_NAMEEQ,
                CStringGetDatum("quillet"));
    SysScanDesc scan = systable_beginscan(rel, ExtensionNameIndexId, true, nullptr, 1, &key);
    HeapTuple tuple = systable_getnext(scan);

    if (!HeapTupleIsValid(tuple)) {
        systable_endscan(scan);
        table_close(rel, AccessShareLock);
        if (missing_ok)
            return;
        ereport(ERROR, (errmsg("quillet extension is not installed")));
    }
    // Set before the version is compared, so a mismatch still leaves the extension recorded as
    // installed.
    ext_installed = true;
    if (!check_version) {
        systable_endscan(scan);
        table_close(rel, AccessShareLock);
        return;
    }

    bool isnull;
    Datum d = heap_getattr(tuple, Anum_pg_extension_extversion, RelationGetDescr(rel), &isnull);
    if (isnull) {
        systable_endscan(scan);
        table_close(rel, AccessShareLock);
        ereport(ERROR, (errmsg("quillet extversion is null")));
    }
    // text_to_cstring makes a copy, which is needed because the version is compared, and perhaps
    // printed, after the scan has ended and the tuple is gone.
    char *version = text_to_cstring(DatumGetTextPP(d));
    systable_endscan(scan);
    table_close(rel, AccessShareLock);

    // The strings must be identical; there is no ordering of versions. For example, "1.2" and
    // "1.2.0" count as different.
    if (strcmp(version, kLibraryVersion) == 0) {
        ext_version_ok = true;
        return;
    }
    if (missing_ok)
        return;
    ereport(ERROR,
            (errcode(ERRCODE_UNDEFINED_OBJECT),
             errmsg("quillet shared library version %s and installed extension version %s are "
                    "incompatible",
                    kLibraryVersion, version),
             errhint("Use ALTER EXTENSION quillet UPDATE to update installed extension.")));
}

bool IsExtensionInstalled() {
    // The call uses missing_ok, so absence is reported as false instead of an error. While the
    // extension is absent, each call scans pg_extension again; once it is found, the flag answers
    // until it is flushed.
    if (!ext_installed)
        check_extension_installed(false, true);
    return ext_installed;
}

void FlushExtensionInstalledCache() {
    ereport(DEBUG2, (errhidestmt(true), errhidecontext(true),
                     errmsg_internal("invalidating quillet extension version cache")));
    ext_installed = false;
    ext_version_ok = false;
}

// -- replication groups ----------------------------------------------------------------

Oid ServerIdByRgid(int rgid, bool *found) {
    // Distinguishes "no such group" from "group without a server" only when found is given. For a
    // row with id 3 and a null server, the result is InvalidOid with *found true; with no such row
    // it is InvalidOid with *found false. With found null, both cases raise the error, so a
    // returned id is then valid.
    Relation rel = open_catalog(GetRepgroupsRelid(), AccessShareLock);
    ScanKeyData key;
    ScanKeyInit(&key, kRepgroupsId, BTEqualStrategyNumber, F_INT4EQ, Int32GetDatum(rgid));
    SysScanDesc scan = begin_key_scan(rel, GetRepgroupsPkeyRelid(), &key, 1);
    HeapTuple tuple = systable_getnext(scan);
    bool exists = HeapTupleIsValid(tuple);
    Oid srvid = InvalidOid;
    if (exists) {
        bool isnull;
        Datum d = fetch(tuple, rel, kRepgroupsSrvid, &isnull);
        srvid = isnull ? InvalidOid : DatumGetObjectId(d);
    }
    systable_endscan(scan);
    table_close(rel, AccessShareLock);

    if (found != nullptr) {
        *found = exists;
        return srvid;
    }
    if (!OidIsValid(srvid))
        ereport(ERROR, (errmsg("server for replication group id %d not found", rgid)));
    return srvid;
}

int RgidByServerId(Oid srvid) {
    // Reverse lookup, giving -1 when no group uses the server. A group whose server column is null
    // is not found this way even for InvalidOid, because an equality key does not match null.
    Relation rel = open_catalog(GetRepgroupsRelid(), AccessShareLock);
    ScanKeyData key;
    ScanKeyInit(&key, kRepgroupsSrvid, BTEqualStrategyNumber, F_OIDEQ, ObjectIdGetDatum(srvid));
    // Passing no index forces a heap scan; the primary key is on the group id and cannot serve a
    // search by server.
    SysScanDesc scan = systable_beginscan(rel, InvalidOid, false, nullptr, 1, &key);
    HeapTuple tuple = systable_getnext(scan);
    int rgid = -1;
    if (HeapTupleIsValid(tuple)) {
        bool isnull;
        Datum d = fetch(tuple, rel, kRepgroupsId, &isnull);
        if (!isnull)
            rgid = DatumGetInt32(d);
    }
    systable_endscan(scan);
    table_close(rel, AccessShareLock);
    return rgid;
}

bool IsRepgroupServer(Oid srvid) { return RgidByServerId(srvid) != -1; }

void ForEachRepgroup(bool keep_locks, RepgroupFn fn, void *arg) {
    Relation rel = open_catalog(GetRepgroupsRelid(), AccessShareLock);
    // An ordered scan needs an opened index and has no heap fallback, unlike begin_key_scan, so
    // the index must exist.
    Relation index = index_open(GetRepgroupsPkeyRelid(), AccessShareLock);
    SysScanDesc scan = systable_beginscan_ordered(rel, index, nullptr, 0, nullptr);
    HeapTuple tuple;
    while (HeapTupleIsValid(tuple = systable_getnext_ordered(scan, ForwardScanDirection))) {
        bool isnull;
        Datum d = fetch(tuple, rel, kRepgroupsId, &isnull);
        if (isnull)
            elog(ERROR,
                 "Failed \"!isnull\": internal error: rgid should not be NULL; File: \"%s\", "
                 "Line: %d, PID: %d",
                 __FILE__, __LINE__, MyProcPid);
        int rgid = DatumGetInt32(d);
        d = fetch(tuple, rel, kRepgroupsSrvid, &isnull);
        // fn runs while the scan and both relations are still open. If it raises an error,
        // transaction abort releases them.
        fn(rgid, isnull ? InvalidOid : DatumGetObjectId(d), arg);
    }
    systable_endscan_ordered(scan);
    // Closing with NoLock drops the reference but leaves the AccessShareLock held until the
    // transaction ends. Table and index are treated alike.
    LOCKMODE release = keep_locks ? NoLock : AccessShareLock;
    index_close(index, release);
    table_close(rel, release);
}

List *GetRepgroups() {
    List *result = NIL;
    ForEachRepgroup(
        false,
        [](int rgid, Oid, void *arg) {
            // The callback is a plain function pointer, so the lambda cannot capture; the list
            // head travels through arg, and its address is passed because lappend_int may return a
            // new list.
            auto *list = static_cast<List **>(arg);
            *list = lappend_int(*list, rgid);
        },
        &result);
    return result;
}

List *GetRepgroupConnectionsAs(Oid userid) {
    // The locks stay to the end of the transaction: the groups the caller
    // works on cannot change under it.
    struct Collect {
        // Carries the user in and the list out through the single arg pointer.
        Oid userid;
        List *list;
    } collect = {userid, NIL};
    ForEachRepgroup(
        true,
        [](int, Oid srvid, void *arg) {
            auto *state = static_cast<Collect *>(arg);
            // A group without a server still adds a NULL entry, so positions match the rgid order.
            // With groups 1, 2 and 3 where 2 has no server, the list is (conn, NULL, conn).
            // Callers must test each element before using it.
            PGconn *conn = nullptr;
            if (OidIsValid(srvid))
                conn = GetConnection(GetUserMapping(state->userid, srvid), false, nullptr, true);
            state->list = lappend(state->list, conn);
        },
        &collect);
    return collect.list;
}

List *GetRepgroupConnections() { return GetRepgroupConnectionsAs(GetUserId()); }

int GetRepgroupsCount() {
    Relation rel = open_catalog(GetRepgroupsRelid(), AccessShareLock);
    // Without keys or an index this walks the whole table and counts the visible rows, including a
    // group with no server.
    SysScanDesc scan = systable_beginscan(rel, InvalidOid, false, nullptr, 0, nullptr);
    int count = 0;
    while (HeapTupleIsValid(systable_getnext(scan)))
        count++;
    systable_endscan(scan);
    table_close(rel, AccessShareLock);
    return count;
}

}  // namespace quillet

bool RepgroupExists(int rgid) {
    // Passing found is what turns an unknown group into false; with a null pointer ServerIdByRgid
    // would raise an error.
    bool found;
    (void)quillet::ServerIdByRgid(rgid, &found);
    return found;
}

bool CheckExtensionVersion(bool missing_ok) {
    using namespace quillet;
    // Tested before the cached flag, so a process without a group id fails even if the version was
    // already found to match.
    if (MyRgid == -1) {
        if (missing_ok)
            return false;
        ereport(ERROR, (errmsg("quillet.rgid is not set")));
    }
    if (ext_version_ok)
        return true;
    check_extension_installed(true, missing_ok);
    // Reached with false only under missing_ok, as the other failures raise an error. A mismatch
    // is not remembered, so the check is repeated on the next call.
    return ext_version_ok;
}

bool IsShardedRel(Oid relid) {
    using namespace quillet;
    // Opening the table raises an error when the extension is absent, so unlike IsGlobalRel this
    // does not answer false in that case.
    return key_exists(GetShardedTablesRelid(), GetShardedTablesPkeyRelid(), kShardedRel, F_OIDEQ,
                      ObjectIdGetDatum(relid));
}

namespace quillet {

// -- sharded and global relations -------------------------------------------------------

bool IsGlobalRel(Oid relid) {
    // The id is tested first so that a database without the extension gets false rather than the
    // error open_catalog would raise.
    Oid table = GetGlobalTablesRelid();
    if (!OidIsValid(table))
        return false;
    return key_exists(table, GetGlobalTablesPkeyRelid(), kGlobalRelid, F_OIDEQ,
                      ObjectIdGetDatum(relid));
}

ShardedTableInfo *GetShardedTable(Oid relid) {
    // Returns nullptr when the relation has no row. Otherwise the struct and its names are
    // palloc'd in the current memory context and stay usable after the scan is closed. Null
    // columns become 0, or nullptr for the names.
    Relation rel = open_catalog(GetShardedTablesRelid(), AccessShareLock);
    ScanKeyData key;
    ScanKeyInit(&key, kShardedRel, BTEqualStrategyNumber, F_OIDEQ, ObjectIdGetDatum(relid));
    SysScanDesc scan = begin_key_scan(rel, GetShardedTablesPkeyRelid(), &key, 1);
    HeapTuple tuple = systable_getnext(scan);
    ShardedTableInfo *info = nullptr;
    if (HeapTupleIsValid(tuple)) {
        bool isnull;
        info = static_cast<ShardedTableInfo *>(palloc0(sizeof(ShardedTableInfo)));
        info->relname = fetch_name(tuple, rel, kShardedRelname);
        info->nspname = fetch_name(tuple, rel, kShardedNspname);
        info->relid = relid;
        Datum d = fetch(tuple, rel, kShardedColocatedWith, &isnull);
        info->colocated_with = isnull ? InvalidOid : DatumGetObjectId(d);
        d = fetch(tuple, rel, kShardedNparts, &isnull);
        info->nparts = isnull ? 0 : DatumGetInt32(d);
    }
    systable_endscan(scan);
    table_close(rel, AccessShareLock);
    return info;
}

namespace {

// Unordered scan of a whole table, rows filtered by a name column.
template <typename Build>
List *scan_filtered(Oid table, AttrNumber nsp_attno, const char *nspname, Build build) {
    // Without an active snapshot the result is NIL, so callers cannot tell that case from an empty
    // table.
    if (!ActiveSnapshotSet())
        return NIL;
    Relation rel = open_catalog(table, AccessShareLock);
    SysScanDesc scan = systable_beginscan(rel, InvalidOid, false, nullptr, 0, nullptr);
    List *result = NIL;
    HeapTuple tuple;
    while (HeapTupleIsValid(tuple = systable_getnext(scan))) {
        char *nsp = fetch_name(tuple, rel, nsp_attno);
        // A null nspname keeps every row, even one whose own name column is null. With a filter
        // given, a row with a null name is skipped, as is one with a different name.
        if (nspname != nullptr && (nsp == nullptr || strcmp(nsp, nspname) != 0))
            continue;
        // build receives the name already copied and may keep the pointer in its result; it must
        // copy anything else it takes from the tuple.
        result = lappend(result, build(tuple, rel, nsp));
    }
    systable_endscan(scan);
    table_close(rel, AccessShareLock);
    return result;
}

}  // namespace

List *GetShardedTables(const char *nspname) {
    // Repeated here although scan_filtered tests it too: the table id is an argument and would be
    // looked up before that test runs. The two getters below do the same.
    if (!ActiveSnapshotSet())
        return NIL;
    return scan_filtered(GetShardedTablesRelid(), kShardedNspname, nspname,
                         [](HeapTuple tuple, Relation rel, char *nsp) {
                             bool isnull;
                             auto *info =
                                 static_cast<ShardedTableInfo *>(palloc0(sizeof(ShardedTableInfo)));
                             info->relname = fetch_name(tuple, rel, kShardedRelname);
                             info->nspname = nsp;
                             Datum d = fetch(tuple, rel, kShardedRel, &isnull);
                             info->relid = isnull ? InvalidOid : DatumGetObjectId(d);
                             d = fetch(tuple, rel, kShardedColocatedWith, &isnull);
                             info->colocated_with = isnull ? InvalidOid : DatumGetObjectId(d);
                             d = fetch(tuple, rel, kShardedNparts, &isnull);
                             info->nparts = isnull ? 0 : DatumGetInt32(d);
                             return static_cast<void *>(info);
                         });
}

List *GetGlobalTables(const char *nspname) {
    if (!ActiveSnapshotSet())
        return NIL;
    return scan_filtered(GetGlobalTablesRelid(), kGlobalNspname, nspname,
                         [](HeapTuple tuple, Relation rel, char *nsp) {
                             bool isnull;
                             auto *info =
                                 static_cast<GlobalTableInfo *>(palloc0(sizeof(GlobalTableInfo)));
                             info->relname = fetch_name(tuple, rel, kGlobalRelname);
                             info->nspname = nsp;
                             Datum d = fetch(tuple, rel, kGlobalRelid, &isnull);
                             info->relid = isnull ? InvalidOid : DatumGetObjectId(d);
                             return static_cast<void *>(info);
                         });
}

List *GetGlobalSequences(const char *nspname) {
    if (!ActiveSnapshotSet())
        return NIL;
    return scan_filtered(
        GetSequenceRelid(), kSequenceSeqns, nspname, [](HeapTuple tuple, Relation rel, char *nsp) {
            auto *info = static_cast<GlobalSequenceInfo *>(palloc0(sizeof(GlobalSequenceInfo)));
            info->seqname = fetch_name(tuple, rel, kSequenceSeqname);
            info->seqns = nsp;
            // The oid is not stored in the table; it is resolved by name on each call.
            // get_relname_relid gives InvalidOid when the schema has no relation of that name.
            info->relid = get_relname_relid(info->seqname, get_namespace_oid(nsp, false));
            return static_cast<void *>(info);
        });
}

List *MakeRangeVarList(List *partitions) {
    List *result = NIL;
    ListCell *cell;
    foreach (cell, partitions) {
        auto *part = static_cast<LocalPartitionInfo *>(lfirst(cell));
        // makeRangeVar keeps the given pointers without copying, so the partition list's strings
        // must live as long as the result. The -1 means no known position in a query text.
        result = lappend(result, makeRangeVar(part->nspname, part->relname, -1));
    }
    return result;
}

List *GetSubparts(Oid relid) {
    if (!ActiveSnapshotSet())
        return NIL;
    Relation rel = open_catalog(GetSubpartsRelid(), AccessShareLock);
    Relation index = index_open(GetSubpartsPkeyRelid(), AccessShareLock);
    ScanKeyData key;
    ScanKeyInit(&key, kSubpartsRel, BTEqualStrategyNumber, F_OIDEQ, ObjectIdGetDatum(relid));
    // The key is one relation, and the rows come back in primary key order, so the list order is
    // stable between calls.
    SysScanDesc scan = systable_beginscan_ordered(rel, index, nullptr, 1, &key);
    List *result = NIL;
    HeapTuple tuple;
    while (HeapTupleIsValid(tuple = systable_getnext_ordered(scan, ForwardScanDirection))) {
        bool isnull;
        auto *info = static_cast<SubpartInfo *>(palloc0(sizeof(SubpartInfo)));
        info->snum = DatumGetInt32(fetch(tuple, rel, kSubpartsSnum, &isnull));
        // The text is detoasted and copied into palloc'd memory, so the definition remains valid
        // after the scan ends.
        info->definition = TextDatumGetCString(fetch(tuple, rel, kSubpartsDefinition, &isnull));
        result = lappend(result, info);
    }
    systable_endscan_ordered(scan);
    index_close(index, AccessShareLock);
    table_close(rel, AccessShareLock);
    return result;
}

// -- removal --------------------------------------------------------------------------------

namespace {

// Deletes all rows whose oid column equals value; no match is not an error. One relation may own
// many rows, as in subparts, hence the loop. The key always compares with F_OIDEQ, so attno must
// be an oid column.
void delete_by_key(Oid table, AttrNumber attno, Datum value, Oid index) {
    Relation rel = open_catalog(table, RowExclusiveLock);
    ScanKeyData key;
    ScanKeyInit(&key, attno, BTEqualStrategyNumber, F_OIDEQ, value);
    SysScanDesc scan = begin_key_scan(rel, index, &key, 1);
    HeapTuple tuple;
    while (HeapTupleIsValid(tuple = systable_getnext(scan)))
        CatalogTupleDelete(rel, &tuple->t_self);
    systable_endscan(scan);
    table_close(rel, RowExclusiveLock);
    // Makes the deletions visible to later scans in this same transaction.
    CommandCounterIncrement();
}

}  // namespace

void DropGlobalTable(Oid relid) {
    delete_by_key(GetGlobalTablesRelid(), kGlobalRelid, ObjectIdGetDatum(relid),
                  GetGlobalTablesPkeyRelid());
}

void DropShardedTable(Oid relid) {
    Datum key_value = ObjectIdGetDatum(relid);
    // Catalog deletes fire no triggers, so the dependent rows in subparts and parts have to be
    // removed explicitly here.
    delete_by_key(GetSubpartsRelid(), kSubpartsRel, key_value, GetSubpartsPkeyRelid());
    delete_by_key(cached_relid(relids.parts, "parts"), kPartsRel, key_value,
                  cached_index(IDX_PARTS_PKEY));
    delete_by_key(GetShardedTablesRelid(), kShardedRel, key_value, GetShardedTablesPkeyRelid());

    // Tables colocated with the dropped one stay colocated with each other,
    // around the first of them in index order.
    Relation rel = open_catalog(GetShardedTablesRelid(), RowExclusiveLock);
    // Finds the rows that still point at the dropped relation. If it was not itself an anchor,
    // none do, and the loop below has nothing to change.
    Relation index = index_open(cached_index(IDX_SHARDED_TABLES_COLOCATED_WITH), AccessShareLock);
    ScanKeyData key;
    ScanKeyInit(&key, kShardedColocatedWith, BTEqualStrategyNumber, F_OIDEQ, key_value);
    SysScanDesc scan = systable_beginscan_ordered(rel, index, nullptr, 1, &key);
    // Collect first: updating the very column the ordered scan walks could
    // meet the new row versions again.
    List *colocated = NIL;
    HeapTuple tuple;
    while (HeapTupleIsValid(tuple = systable_getnext_ordered(scan, ForwardScanDirection))) {
        bool isnull;
        colocated =
            lappend_oid(colocated, DatumGetObjectId(fetch(tuple, rel, kShardedRel, &isnull)));
    }
    systable_endscan_ordered(scan);

    // Say B, C and D all point at the dropped table A, in that index order. B is handled while
    // anchor is still 0, so its column becomes null and B becomes the anchor; C and D are then set
    // to B.
    Oid anchor = InvalidOid;
    ListCell *cell;
    foreach (cell, colocated) {
        Oid member = lfirst_oid(cell);
        ScanKeyData relkey;
        ScanKeyInit(&relkey, kShardedRel, BTEqualStrategyNumber, F_OIDEQ, ObjectIdGetDatum(member));
        // Only oids were collected, so the row is fetched again by primary key to get its current
        // tuple and position.
        SysScanDesc one = begin_key_scan(rel, GetShardedTablesPkeyRelid(), &relkey, 1);
        HeapTuple current = systable_getnext(one);
        if (HeapTupleIsValid(current)) {
            // The first becomes the anchor (colocated with none).
            Datum value = ObjectIdGetDatum(anchor);
            // An unset anchor is stored as null rather than as oid 0, matching the way the getters
            // read a table colocated with none.
            bool isnull = !OidIsValid(anchor);
            // heap_modify_tuple_by_cols takes column numbers as int, while AttrNumber is narrower,
            // so a separate int variable is needed for the address.
            int column = kShardedColocatedWith;
            HeapTuple updated = heap_modify_tuple_by_cols(current, RelationGetDescr(rel), 1,
                                                          &column, &value, &isnull);
            // The modified copy carries over t_self from the old tuple, so it still names the row
            // version to replace.
            CatalogTupleUpdate(rel, &updated->t_self, updated);
            if (!OidIsValid(anchor))
                anchor = member;
        }
        systable_endscan(one);
    }
    index_close(index, AccessShareLock);
    table_close(rel, RowExclusiveLock);
    // Lets later scans in the transaction see the new anchor.
    CommandCounterIncrement();
}

void DropGlobalTableSpace(const char *spcname) {
    if (spcname == nullptr)
        elog(ERROR, "Failed \"tsname\": invalid argument; File: \"%s\", Line: %d, PID: %d",
             __FILE__, __LINE__, MyProcPid);
    Relation rel = open_catalog(GetTablespacesRelid(), RowExclusiveLock);
    ScanKeyData key;
    ScanKeyInit(&key, kTablespacesSpcname, BTEqualStrategyNumber, F_NAMEEQ, name_datum(spcname));
    SysScanDesc scan = begin_key_scan(rel, GetTablespacesSpcnameRelid(), &key, 1);
    HeapTuple tuple = systable_getnext(scan);
    // Deletes at most one row, and an unknown name is silently accepted. The command counter is
    // not advanced here, so the row stays visible to this transaction's scans until something else
    // advances it.
    if (HeapTupleIsValid(tuple))
        CatalogTupleDelete(rel, &tuple->t_self);
    systable_endscan(scan);
    table_close(rel, RowExclusiveLock);
}

// -- names ------------------------------------------------------------------------------------

bool IsQuilletSchemaName(const char *name) {
    // An exact, case-sensitive comparison that needs no catalog access, so it works whether or not
    // the extension exists.
    return name != nullptr && strcmp(name, "quillet") == 0;
}

bool RoleExists(const char *name) { return SearchSysCacheExists1(AUTHNAME, PointerGetDatum(name)); }

bool IsGlobalUser(const char *name) {
    // The installed check comes first because key_exists would raise an error without the
    // extension; this way any name is simply not global then.
    if (name == nullptr || !IsExtensionInstalled())
        return false;
    return key_exists(cached_relid(relids.users, "users"), cached_index(IDX_USERS_PKEY), kUsersName,
                      F_NAMEEQ, name_datum(name));
}

bool IsGlobalTablespace(const char *spcname) {
    if (spcname == nullptr || !IsExtensionInstalled())
        return false;
    return key_exists(GetTablespacesRelid(), GetTablespacesSpcnameRelid(), kTablespacesSpcname,
                      F_NAMEEQ, name_datum(spcname));
}

bool IsGlobalSequence(const RangeVar *rv) {
    if (!IsExtensionInstalled())
        return false;
    const char *schema = rv->schemaname;
    // An unqualified name is resolved through the search path to learn its schema. If "s" is found
    // in public, the keys become ("public", "s"). A name given with a schema skips this, so only
    // the catalog row is tested and not the local sequence.
    if (schema == nullptr) {
        Oid seqid = RangeVarGetRelidExtended(rv, NoLock, RVR_MISSING_OK, nullptr, nullptr);
        if (!OidIsValid(seqid) || get_rel_relkind(seqid) != RELKIND_SEQUENCE)
            return false;
        schema = get_namespace_name(get_rel_namespace(seqid));
        // No lock is taken on the sequence, so it or its schema can disappear between these
        // lookups; a null name then means not global.
        if (schema == nullptr)
            return false;
    }
    Relation rel = open_catalog(GetSequenceRelid(), AccessShareLock);
    ScanKeyData keys[2];
    ScanKeyInit(&keys[0], kSequenceSeqns, BTEqualStrategyNumber, F_NAMEEQ, name_datum(schema));
    ScanKeyInit(&keys[1], kSequenceSeqname, BTEqualStrategyNumber, F_NAMEEQ,
                name_datum(rv->relname));
    // Both keys must match, since the same sequence name can occur in several schemas.
    SysScanDesc scan = begin_key_scan(rel, GetSequencePkeyRelid(), keys, 2);
    bool found = HeapTupleIsValid(systable_getnext(scan));
    systable_endscan(scan);
    table_close(rel, AccessShareLock);
    return found;
}

}  // namespace quillet
