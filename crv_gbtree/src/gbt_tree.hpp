// The partition tree of a gbtree index: one index of the method on every leaf
// partition, all attached to one partitioned index at the top.  The top index
// carries the `unique` option that makes the leaves check each other.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "storage/lockdefs.h"
#include "utils/palloc.h"
CRV_PG_END

namespace crv::gbtree {

struct GbtLeaf {
    Oid index;
    Oid heap;
};

struct GbtTree {
    Oid root_index;      // the partitioned index at the top (or the index itself)
    Oid root_table;      // the table of root_index
    bool global_unique;  // root is a partitioned gbtree index with unique = on
    char *root_name;     // name of root_index, for messages
    int nleaves;
    GbtLeaf *leaves;     // every leaf index of the tree with its partition
};

// The topmost index that `index` is attached to, or `index` itself.
Oid gbt_root_index(Oid index);

// Whether `root` is a partitioned index of this method with unique = on.
bool gbt_is_unique_root(Oid root);

// Loads the tree of `index` into `cxt`.  For a global unique tree the root
// table is locked in `root_lock` first, so that the leaf list read afterwards
// cannot change while the lock is held by a mode that conflicts with it.
GbtTree *gbt_tree_load(Oid index, LOCKMODE root_lock, MemoryContext cxt);

}  // namespace crv::gbtree
