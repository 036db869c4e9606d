// DDL handlers of global sequences (sequences/sequence_ddl.cpp): routing callbacks of
// CREATE and ALTER SEQUENCE and the pieces other handlers call.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "catalog/objectaccess.h"
#include "nodes/parsenodes.h"
CRV_PG_END

namespace quillet {

// Sequence options as the statement gives them.
struct SeqOptions {
    Oid type;  // AS type, 0 when not given
    bool is_global;
    DefElem *block_size;
    DefElem *minvalue;
    DefElem *maxvalue;
    DefElem *restart;
};

// Reads (and with `remove` takes out) the global options; checks the rest.
List *process_sequence_options(List *options, SeqOptions *out, bool remove);
// Applies the statement's changes to the quillet.sequence row of schema.name.
void update_sequence_state(const char *seqns, const char *seqname);

void Qlet_sequence_reset_state();
// Serial columns of a sharded or global table: DetectSerialColumn turns the
// column into a plain integer and notes it; CreateSerialSequences (the
// coordinator, after the table exists) gives each a global sequence on every group.
void DetectSerialColumn(ColumnDef *column, const char *schema);
void CreateSerialSequences(const char *relname);
// Gives the rows a sharded or global table already holds a value of the
// new serial column's global sequence (sequences/serial_fill.cpp).
void FillSerialColumn(Oid relid, const char *column, const char *sequence);
bool Qlet_sequence_bcst_needed(Node *stmt);

void Qlet_sequence_create_post_analyze(Node *stmt);
void Qlet_sequence_create_prepare(Node *stmt);
void Qlet_sequence_create_check_supported(Node *stmt);
void Qlet_sequence_create_pre_exec(Node *stmt);
void Qlet_sequence_create_post_exec(Node *stmt);

const char *Qlet_sequence_alterseq_short_name(Node *stmt);
void Qlet_sequence_alterseq_post_analyze(Node *stmt);
void Qlet_sequence_alterseq_prepare(Node *stmt);
void Qlet_sequence_alterseq_check_supported(Node *stmt);
void Qlet_sequence_alterseq_pre_exec(Node *stmt);
void Qlet_sequence_alterseq_post_exec(Node *stmt);

// ALTER TABLE / ALTER SEQUENCE sub-commands on a global sequence: SET
// (block_size), OWNER TO, SET UNLOGGED.
void Qlet_sequence_alter_table_post_analyze(Node *stmt);
void Qlet_sequence_alter_table_pre_exec(Node *stmt);
void Qlet_sequence_alter_table_post_exec(Node *stmt);

// RENAME and SET SCHEMA of a global sequence (bcst_needed: Qlet_sequence_bcst_needed).
void Qlet_sequence_rename_post_analyze(Node *stmt);
void Qlet_sequence_rename_prepare(Node *stmt);
void Qlet_sequence_rename_check_supported(Node *stmt);
void Qlet_sequence_rename_pre_exec(Node *stmt);
void Qlet_sequence_alterns_post_analyze(Node *stmt);
void Qlet_sequence_alterns_prepare(Node *stmt);
void Qlet_sequence_alterns_pre_exec(Node *stmt);

// DROP SEQUENCE: whether a global sequence is named; with `check`, refuses
// a mix of global and local ones.
bool Qlet_drop_sequence_global_sequence_involved(DropStmt *stmt, bool check);
// Object-access work: the drop of a global sequence.
void DropGlobalSequence(ObjectAccessType access, Oid class_id, Oid object_id);

}  // namespace quillet
