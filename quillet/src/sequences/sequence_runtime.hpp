// Global sequences: their row of quillet.sequence, the block reservation and
// the wrapper that nextval of a global sequence goes through.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/htup.h"
#include "nodes/parsenodes.h"
#include "utils/relcache.h"
CRV_PG_END

namespace quillet {

// A row of quillet.sequence, as stored (every column is NOT NULL).
struct SequenceRow {
    NameData seqns;
    NameData seqname;
    int64 seqmin;  // lowest value no group has reserved yet, as this group knows it
    int64 seqmax;  // end of the global interval
    int64 seqblk;  // block size
    int64 seqend;  // last value of this group's current block
};

// Opens quillet.sequence and finds the row of schema.name.  Returns its copy
// (NULL with missing_ok when there is none; otherwise a missing row
// raises).  The table stays open in *rel (RowExclusiveLock): the caller
// closes it.
SequenceRow *seq_beginscan(const char *seqns, const char *seqname, Relation *rel, bool missing_ok);

// Writes `seqmin` (and `seqend` when write_end) of the row in place: the
// values survive a rollback, so a reserved block is never handed out twice.
void seq_write_inplace(const char *seqns, const char *seqname, int64 seqmin, bool write_end,
                       int64 seqend);

// The block limit of a global sequence; false for any other sequence.
bool sequence_init_hook(Oid seqid, int64 *limit);
// Reserves the next block; *limit holds the old limit on entry, the new one
// on return.
bool sequence_nextval_hook(Oid seqid, int64 *limit);

// Refuses a COPY FROM whose defaults would draw a global sequence: COPY
// fills them without planning, so they would take plain local values.
void RefuseCopyDrawingGlobalSequences(const CopyStmt *stmt);
// nextval in an expression stock evaluates without planning goes through
// the global sequence's blocks as in a planned query.
void RewriteNextvalCalls(Node *node);
// Refuses an EXECUTE whose parameters draw a global sequence: stock plans
// them apart from the planner, so they would take plain local values.
void RefuseExecuteDrawingGlobalSequences(const ExecuteStmt *stmt);
// Refuses DDL that would have stock evaluate nextval of a global sequence
// without planning it: defaults and USING filling a table rewrite, CHECK
// constraints, trigger WHEN conditions, domain checks, partition bounds.
void RefuseDdlDrawingGlobalSequences(Node *stmt);

// The local sequence restarts at 1 (its next value reserves a new block).
void ResetLocalSequence(const char *seqns, const char *seqname);
// Takes, on every group in group order, the lock an ALTER of the sequence
// takes (its owner only), before any group changes.
void LockSequenceOnEveryGroup(const char *seqns, const char *seqname);

}  // namespace quillet
