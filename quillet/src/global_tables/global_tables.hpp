// Change shipping of global tables (global_tables/global_tables.cpp; the TRUNCATE options in
// ddl/truncate.cpp).
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/htup.h"
#include "access/tupdesc.h"
#include "nodes/parsenodes.h"
#include "nodes/pg_list.h"
CRV_PG_END

namespace quillet {

// The WHERE text that finds one row by its key columns (names, in order).
char *generate_condition(List *keys, TupleDesc desc, HeapTuple tuple);

// The options of the TRUNCATE statement now running: its triggers ship them.
struct TruncateOptions {
    bool restart_seqs;
    DropBehavior behavior;
};
// Notes `stmt`'s options when it is a TRUNCATE; returns the previous ones.
TruncateOptions NoteTruncateOptions(const Node *stmt);
void RestoreTruncateOptions(TruncateOptions previous);
// "RESTART|CONTINUE IDENTITY CASCADE|RESTRICT" of the TRUNCATE now running.
char *DeparseTruncateOptions();

}  // namespace quillet
