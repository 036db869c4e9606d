// Checks existing rows when partitions come together under a global unique
// gbtree index: at CREATE INDEX and when a partition or an index is attached.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/pg_list.h"
CRV_PG_END

namespace crv::gbtree {

// Raises the duplicate-key error when two live rows of the tree of `root`
// share a key.  `changed` lists the leaf indexes whose rows are new to the
// tree; NIL means all (a new index).
void gbt_validate_tree(Oid root, List *changed);

}  // namespace crv::gbtree
