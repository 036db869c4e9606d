// Temporary objects that are not relations (pg_temp functions, domains,
// enums, types, operators ...): stock calls no hook that names them as
// temporary, so a transaction that created or dropped any object while the
// session has a temporary schema counts, at its commit, what depends on that
// schema, and reports the change as temporary objects created or dropped.
// A session holding one stays with its client, as with a temporary table.
//
// The temporary schema itself outlives its objects: once made, the session
// shows it (pg_my_temp_schema(), current_schemas(true)) until it ends, where
// a direct login shows none.  Nothing makes a session forget it, so such a
// session stays with its client and is closed after it.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "catalog/indexing.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/pg_depend.h"
#include "catalog/pg_namespace.h"
#include "utils/fmgroids.h"
#include "utils/snapmgr.h"
CRV_PG_END

#include "extension/dedicated/wd_host_session.hpp"
#include "extension/dedicated/wd_host_session_internal.hpp"

namespace wd_host {

namespace {

int64_t g_temp_objects_reported = 0;
bool g_temp_objects_changed = false;
bool g_temp_schema_noted = false;

Oid internal__temp_namespace() {
    Oid temp = InvalidOid, toast = InvalidOid;
    GetTempNamespaceState(&temp, &toast);
    return temp;
}

// Objects that depend on the temporary schema, relations left out (they are
// counted as they are created and dropped).  Relation row types and array
// types depend on their relation or element type, not on the schema.  Self
// sees the transaction's own last changes.
int64_t internal__count(Oid temp) {
    Relation depend = table_open(DependRelationId, AccessShareLock);
    ScanKeyData keys[2];
    ScanKeyInit(&keys[0], Anum_pg_depend_refclassid, BTEqualStrategyNumber, F_OIDEQ,
                ObjectIdGetDatum(NamespaceRelationId));
    ScanKeyInit(&keys[1], Anum_pg_depend_refobjid, BTEqualStrategyNumber, F_OIDEQ,
                ObjectIdGetDatum(temp));
    SysScanDesc scan =
        systable_beginscan(depend, DependReferenceIndexId, true, SnapshotSelf, 2, keys);
    int64_t count = 0;
    HeapTuple tuple;
    while (HeapTupleIsValid(tuple = systable_getnext(scan)))
        if (((Form_pg_depend)GETSTRUCT(tuple))->classid != RelationRelationId)
            ++count;
    systable_endscan(scan);
    table_close(depend, AccessShareLock);
    return count;
}

}  // namespace

void note_object_changed(Oid class_id) {
    if (class_id != RelationRelationId && OidIsValid(internal__temp_namespace()))
        g_temp_objects_changed = true;
}

void note_temporary_schema() {
    // A schema made in a transaction that rolled back is forgotten with it,
    // so only a look between transactions sees one for good.
    if (g_temp_schema_noted || !OidIsValid(internal__temp_namespace()))
        return;
    g_temp_schema_noted = true;
    if (dedicated_raise_flag_impl_fptr)
        dedicated_raise_flag_impl_fptr(k_raise_for_good);
}

void count_temporary_objects() {
    if (!g_temp_objects_changed)
        return;
    g_temp_objects_changed = false;
    Oid temp = internal__temp_namespace();
    int64_t now = OidIsValid(temp) ? internal__count(temp) : 0;
    if (now == g_temp_objects_reported)
        return;
    open_level_if_needed();
    for (; g_temp_objects_reported < now; ++g_temp_objects_reported)
        if (temporary_rel_created_hook)
            temporary_rel_created_hook();
    for (; g_temp_objects_reported > now; --g_temp_objects_reported)
        if (temporary_rel_deleted_hook)
            temporary_rel_deleted_hook();
}

}  // namespace wd_host
