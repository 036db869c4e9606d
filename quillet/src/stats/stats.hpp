// The SQL functions over the host's statistics records (stats.cpp,
// pgstat_csn.cpp).
#pragma once

#include "host/pg.hpp"

namespace quillet {

struct StatColumn {
    const char *name;
    Oid type;
};

// One row of the columns given, from values in column order; no column is
// ever NULL.
Datum MakeStatsRow(const StatColumn *columns, int ncolumns, const Datum *values);

}  // namespace quillet
