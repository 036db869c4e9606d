// Change shipping of global tables (global_tables/global_tables.cpp; the TRUNCATE options in
// ddl/truncate.cpp; writes inside a remote part in global_tables/remote_part_writes.cpp).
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

// Inside another group's remote part: whether the shipping trigger fires for
// the statement the session runs (what the coordinator shipped), not for one
// run below it by a trigger or a function.
bool ShippedByCoordinator();
// Refuses a write of global table `relid` the coordinator did not ship.
void RefuseRemotePartWrite(Oid relid);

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
