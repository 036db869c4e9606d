// The partition tree of a gbtree index: one index of the method on every leaf
// partition, all attached to one partitioned index at the top.  An index of
// the tree that carries the `unique` option makes the leaves under it check
// each other.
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
    Oid root_index;      // the index whose unique = on the tree enforces (or the index itself)
    Oid root_table;      // the table of root_index
    bool global_unique;  // some index from the leaf up carries unique = on
    char *root_name;     // name of root_index, for messages
    int nleaves;
    GbtLeaf *leaves;  // every leaf index under root_index with its partition
};

// Whether `index` is an index of this method that carries unique = on.
bool gbt_shows_unique(Oid index);

// The topmost of `index` and the partitioned indexes it is attached to that
// carries unique = on: keys are unique over all the leaves under it.  Any
// index of the tree may carry the option (a sub-tree's index absorbed by a
// plain index on the parent, a detached partition's index, an index of a
// table without partitions); each is enforced.  InvalidOid when none does.
Oid gbt_unique_root(Oid index);

// Loads the tree of `index` into `cxt`.  For a unique tree the root's table
// is locked in `root_lock` first, so that the leaf list read afterwards
// cannot change while the lock is held by a mode that conflicts with it.
GbtTree *gbt_tree_load(Oid index, LOCKMODE root_lock, MemoryContext cxt);

}  // namespace crv::gbtree
