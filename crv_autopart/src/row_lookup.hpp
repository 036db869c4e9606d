// Finding the stored row an UPDATE through the view read, and locking it.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "executor/tuptable.h"
#include "utils/relcache.h"
CRV_PG_END

namespace crv::autopart {

// Finds in leaf partition `rel` the row that the running statement read as
// `search` (the version its snapshot sees), locks it exclusively and leaves
// it in `found`.  False when there is nothing left to update: the row was
// deleted by a committed concurrent transaction (read committed), or this
// statement has already changed it.
//
// A row changed by a concurrent transaction after the statement read it is
// resolved as the server resolves it for an UPDATE of the table, as far as a
// trigger can: under repeatable read and serializable a serialization error;
// under read committed the newest version is locked and used when it still
// holds the values the statement read (the change was rolled back or changed
// nothing), and otherwise a serialization error, since the statement's new
// values were computed from the old version and a trigger cannot compute
// them again.  A row moved to another partition meanwhile is a serialization
// error in every isolation level, as for the table.
bool lock_row_read_by_statement(Relation rel, TupleTableSlot *search, TupleTableSlot *found);

// Whether two slots of the same relation hold the same values, compared by
// their stored images (dropped columns ignored).
bool same_row_values(TupleTableSlot *a, TupleTableSlot *b);

}  // namespace crv::autopart
