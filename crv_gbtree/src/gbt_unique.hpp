// Uniqueness of a key across the leaf indexes of a gbtree partition tree.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/skey.h"
#include "nodes/execnodes.h"
#include "utils/relcache.h"
#include "utils/snapshot.h"
CRV_PG_END

namespace crv::gbtree {

// The insert entry point of the method.
bool gbtinsert(Relation index, Datum *values, bool *isnull, ItemPointer heap_tid, Relation heap,
               IndexUniqueCheck check_unique, bool index_unchanged, IndexInfo *index_info);

// Equality scan keys on the key columns of `index` for `values` (none NULL).
void gbt_build_keys(Relation index, const Datum *values, ScanKey keys);

struct GbtProbe {
    bool found;                // a row holding the key exists (or may, see xwait)
    TransactionId xwait;       // when valid: its fate decides; wait and look again
    uint32 speculative_token;  // set when xwait is a speculative insertion
    ItemPointerData row;       // the row found
};

// Looks for rows of `heap` whose entries in `index` equal `keys`, as
// `snapshot` sees them (a dirty snapshot reports rows still in progress
// through xwait).  The row `exclude` (may be null) does not count.
GbtProbe gbt_probe_leaf(Relation heap, Relation index, ScanKey keys, int nkeys, Snapshot snapshot,
                        ItemPointer exclude);

// Raises the duplicate-key error: `constraint` is the top index's name, the
// key is described through `index`, `partition` holds the existing row.
[[noreturn]] void gbt_report_duplicate(const char *constraint, Relation index, Datum *values,
                                       bool *isnull, Relation partition);

}  // namespace crv::gbtree
