// Which partition a row belongs to: the checks on the partitioned table and on
// the view over it, and the name and bounds of the partition for a row's key.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/htup.h"
#include "storage/lockdefs.h"
#include "utils/relcache.h"
CRV_PG_END

#include "trigger_call.hpp"

namespace crv::autopart {

// How the view's columns sit in the partitioned table.  The view has the
// table's columns in the table's order; dropped columns of the table have no
// view column, so positions can differ.
struct ViewLayout {
    int natts;                // columns of the view
    AttrNumber *table_attno;  // view column i (0-based) -> attribute number in the table
    int key_column;           // view column (0-based) that holds the partition key
};

// The partition that holds one key.
struct PartitionTarget {
    char *name;         // in the schema of the trigger's second argument
    char *lower;        // FROM bound, as text (unless lower_is_min)
    char *upper;        // TO bound, as text (unless upper_is_max)
    bool lower_is_min;  // the range starts below the key type's first value: FROM (MINVALUE)
    bool upper_is_max;  // the range runs to the top of the key type: TO (MAXVALUE)
};

// What the trigger does with the partitioned table, which decides the lock it
// takes and the rights the user needs before the lock is asked for.
enum class TableAccess {
    Read,    // reading the partition key: ACCESS SHARE
    Write,   // routing rows into partitions: ROW EXCLUSIVE
    Create,  // attaching a new partition: SHARE UPDATE EXCLUSIVE, owner only
};

constexpr LOCKMODE table_access_lockmode(TableAccess access) {
    switch (access) {
    case TableAccess::Read: return AccessShareLock;
    case TableAccess::Write: return RowExclusiveLock;
    case TableAccess::Create: break;
    }
    return ShareUpdateExclusiveLock;
}

// Opens the partitioned table named by the trigger arguments for `access`
// (the user's rights are checked before the lock is requested) and checks
// that it is RANGE-partitioned on one plain column.
Relation open_partitioned_table(const TriggerArgs &args, TableAccess access);

// Checks that the view has exactly the table's columns (names and types, in
// order) and says where each sits; ERROR 0A000 otherwise.
ViewLayout match_view_columns(Relation table, Relation view, const char *funcname);

// Partition targets of the new row and, when old_row is given, of the old
// one.  The table is locked only while it is looked at.
void ap_get_new_partition_parameters(const TriggerArgs &args, Relation view, const char *funcname,
                                     HeapTuple new_row, PartitionTarget *new_target,
                                     HeapTuple old_row, PartitionTarget *old_target);

// The partition target of one non-null key of type keytype.
PartitionTarget ap_get_new_partition_parameters_by_datum(Datum key, Oid keytype,
                                                         const TriggerArgs &args);

}  // namespace crv::autopart
