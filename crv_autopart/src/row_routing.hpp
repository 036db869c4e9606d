// Writing a view row into the partitioned table: routed to its leaf partition
// and stored there, as an insert or as an update that may move the row.
#pragma once

#include "partition_params.hpp"

CRV_PG_BEGIN
#include "nodes/bitmapset.h"
CRV_PG_END

namespace crv::autopart {

// Makes the accesses reported from here on those of the statement whose
// view trigger `flinfo` calls: each table and kind of access is reported to
// the audit and usage libraries once per statement, as the executor checks
// it once, however many rows are routed.  Call at each trigger call, before
// routing; give what it returns to end_statement_reports after (a leaf's
// trigger may write through another view, a statement of its own).
void *begin_statement_reports(FmgrInfo *flinfo);
void end_statement_reports(void *outer);

// Inserts the view row `row` into the partition of `table` it belongs to.
void route_insert(Relation table, Relation view, const ViewLayout &layout, HeapTuple row);

// Updates the stored row that matches old_row to new_row, moving it to
// another partition when its key leaves the old one.  updated_cols are the
// view columns the statement sets (offset by FirstLowInvalidHeapAttributeNumber).
// False when the old row is no longer there.
bool route_update(Relation table, Relation view, const ViewLayout &layout, HeapTuple old_row,
                  HeapTuple new_row, const Bitmapset *updated_cols);

}  // namespace crv::autopart
