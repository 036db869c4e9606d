// Index options of the gbtree method: the B-tree's own, plus `unique`, which
// asks for uniqueness across all partitions of a partitioned table.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/nbtree.h"
#include "utils/rel.h"
CRV_PG_END

namespace crv::gbtree {

// Starts with the B-tree's options so the B-tree's own code, which reads
// rd_options as BTOptions, finds its fields where it expects them.
struct GbtOptions {
    BTOptions bt;
    bool unique;
};

// Registers the option set; called once per process from _PG_init.
void gbt_register_options();

bytea *gbtoptions(Datum reloptions, bool validate);

// The `unique` option of an index of this method (false when unset).
bool gbt_option_unique(Relation index);

}  // namespace crv::gbtree
