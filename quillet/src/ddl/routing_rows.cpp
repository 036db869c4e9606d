// The routing table: 31 statement kinds, in lookup order.  Each row is a
// named entry; the file that handles a statement kind owns its entry and
// fills its callbacks.  The entries below carry only the shared callbacks
// (tablespace statements are not transactional; these kinds may be
// broadcast under quillet.broadcast_ddl) until their handlers exist.
#include "quillet.hpp"
#include "routing.hpp"
#include "create_table.hpp"
#include "sequence_ddl.hpp"

namespace quillet {

// DROP: only the extension-drop flag so far (ddl/drop.cpp).
void Qlet_drop_pre_exec(Node *stmt);
void Qlet_drop_reset_state();

namespace {

constexpr QletRoutingEntry row(NodeTag tag) { return QletRoutingEntry{.tag = tag}; }

constexpr QletRoutingEntry broadcastable(NodeTag tag) {
    return QletRoutingEntry{.tag = tag, .bcst_allowed = Qlet_return_true};
}

constexpr QletRoutingEntry kAlterObjectDependsRouting = row(T_AlterObjectDependsStmt);
constexpr QletRoutingEntry kAlterObjectSchemaRouting = {
    .tag = T_AlterObjectSchemaStmt,
    .post_analyze = Qlet_sequence_alterns_post_analyze,
    .bcst_needed = Qlet_sequence_bcst_needed,
    .bcst_allowed = Qlet_return_true,
    .pre_exec = Qlet_sequence_alterns_pre_exec,
    .prepare_state = Qlet_sequence_alterns_prepare};
constexpr QletRoutingEntry kAlterTableSpaceOptionsRouting = broadcastable(T_AlterTableSpaceOptionsStmt);
constexpr QletRoutingEntry kAlterTableRouting = row(T_AlterTableStmt);
constexpr QletRoutingEntry kAlterTableMoveAllRouting = {.tag = T_AlterTableMoveAllStmt,
                                                    .is_transactional = Qlet_return_false};
constexpr QletRoutingEntry kAlterRoleRouting = broadcastable(T_AlterRoleStmt);
constexpr QletRoutingEntry kAlterRoleSetRouting = broadcastable(T_AlterRoleSetStmt);
constexpr QletRoutingEntry kAlterSeqRouting = {
    .tag = T_AlterSeqStmt,
    .short_name = Qlet_sequence_alterseq_short_name,
    .post_analyze = Qlet_sequence_alterseq_post_analyze,
    .check_supported = Qlet_sequence_alterseq_check_supported,
    .bcst_needed = Qlet_sequence_bcst_needed,
    .pre_exec = Qlet_sequence_alterseq_pre_exec,
    .post_exec = Qlet_sequence_alterseq_post_exec,
    .prepare_state = Qlet_sequence_alterseq_prepare,
    .reset_state = Qlet_sequence_reset_state};
constexpr QletRoutingEntry kAlterSystemRouting = row(T_AlterSystemStmt);
constexpr QletRoutingEntry kConstraintsSetRouting = row(T_ConstraintsSetStmt);
constexpr QletRoutingEntry kCreateRoleRouting = broadcastable(T_CreateRoleStmt);
constexpr QletRoutingEntry kCreateRouting = {.tag = T_CreateStmt,
                                         .short_name = Qlet_create_table_short_name,
                                         .post_analyze = Qlet_create_table_post_analyze,
                                         .check_supported = Qlet_create_table_check_supported,
                                         .bcst_needed = Qlet_create_table_bcst_needed,
                                         .bcst_allowed = Qlet_create_table_bcst_allowed,
                                         .pre_exec = Qlet_create_table_pre_exec,
                                         .post_exec = Qlet_create_table_post_exec,
                                         .prepare_state = Qlet_create_table_prepare_state,
                                         .reset_state = Qlet_create_table_reset_state,
                                         .skip_exec = Qlet_create_table_skip_exec};
constexpr QletRoutingEntry kCreateSeqRouting = {
    .tag = T_CreateSeqStmt,
    .post_analyze = Qlet_sequence_create_post_analyze,
    .check_supported = Qlet_sequence_create_check_supported,
    .bcst_needed = Qlet_sequence_bcst_needed,
    .pre_exec = Qlet_sequence_create_pre_exec,
    .post_exec = Qlet_sequence_create_post_exec,
    .prepare_state = Qlet_sequence_create_prepare,
    .reset_state = Qlet_sequence_reset_state};
constexpr QletRoutingEntry kCreateTableSpaceRouting = {.tag = T_CreateTableSpaceStmt,
                                                   .is_transactional = Qlet_return_false,
                                                   .bcst_allowed = Qlet_return_true};
constexpr QletRoutingEntry kDropTableSpaceRouting = {.tag = T_DropTableSpaceStmt,
                                                 .is_transactional = Qlet_return_false,
                                                 .bcst_allowed = Qlet_return_true};
constexpr QletRoutingEntry kDropRoleRouting = broadcastable(T_DropRoleStmt);
constexpr QletRoutingEntry kDropRouting = {.tag = T_DropStmt,
                                       .check_supported = Qlet_drop_sequence_check_supported,
                                       .pre_exec = Qlet_drop_pre_exec,
                                       .reset_state = Qlet_drop_reset_state};
constexpr QletRoutingEntry kGrantRoleRouting = broadcastable(T_GrantRoleStmt);
constexpr QletRoutingEntry kGrantRouting = broadcastable(T_GrantStmt);
constexpr QletRoutingEntry kTransactionRouting = row(T_TransactionStmt);
constexpr QletRoutingEntry kIndexRouting = broadcastable(T_IndexStmt);
constexpr QletRoutingEntry kReindexRouting = broadcastable(T_ReindexStmt);
constexpr QletRoutingEntry kRenameRouting = {
    .tag = T_RenameStmt,
    .post_analyze = Qlet_sequence_rename_post_analyze,
    .check_supported = Qlet_sequence_rename_check_supported,
    .bcst_needed = Qlet_sequence_bcst_needed,
    .bcst_allowed = Qlet_return_true,
    .pre_exec = Qlet_sequence_rename_pre_exec,
    .prepare_state = Qlet_sequence_rename_prepare};
constexpr QletRoutingEntry kVacuumRouting = row(T_VacuumStmt);
constexpr QletRoutingEntry kTruncateRouting = row(T_TruncateStmt);
constexpr QletRoutingEntry kCreateTableAsRouting = {
    .tag = T_CreateTableAsStmt, .pre_exec = Qlet_create_table_as_select_pre_exec};
constexpr QletRoutingEntry kCreateUserMappingRouting = row(T_CreateUserMappingStmt);
constexpr QletRoutingEntry kAlterUserMappingRouting = row(T_AlterUserMappingStmt);
constexpr QletRoutingEntry kDropUserMappingRouting = row(T_DropUserMappingStmt);
constexpr QletRoutingEntry kLockRouting = row(T_LockStmt);
constexpr QletRoutingEntry kCreateForeignTableRouting = {
    .tag = T_CreateForeignTableStmt, .post_analyze = Qlet_create_foreign_table_post_analyze};

constexpr const QletRoutingEntry *kRoutingTable[] = {
    &kAlterObjectDependsRouting, &kAlterObjectSchemaRouting, &kAlterTableSpaceOptionsRouting,
    &kAlterTableRouting,         &kAlterTableMoveAllRouting, &kAlterRoleRouting,
    &kAlterRoleSetRouting,       &kAlterSeqRouting,          &kAlterSystemRouting,
    &kConstraintsSetRouting,     &kCreateRoleRouting,        &kCreateRouting,
    &kCreateSeqRouting,          &kCreateTableSpaceRouting,  &kDropTableSpaceRouting,
    &kDropRoleRouting,           &kDropRouting,              &kGrantRoleRouting,
    &kGrantRouting,              &kTransactionRouting,       &kIndexRouting,
    &kReindexRouting,            &kRenameRouting,            &kVacuumRouting,
    &kTruncateRouting,           &kCreateTableAsRouting,     &kCreateUserMappingRouting,
    &kAlterUserMappingRouting,   &kDropUserMappingRouting,   &kLockRouting,
    &kCreateForeignTableRouting,
};

}  // namespace

const QletRoutingEntry *FindRoutingEntry(NodeTag tag) {
    for (const QletRoutingEntry *entry : kRoutingTable)
        if (entry->tag == tag)
            return entry;
    return nullptr;
}

void ResetRoutingState() {
    for (const QletRoutingEntry *entry : kRoutingTable)
        if (entry->reset_state != nullptr)
            entry->reset_state();
}

void QletSequenceObjectAccess(ObjectAccessType access, Oid class_id, Oid object_id, int,
                              void *) {
    DropGlobalSequence(access, class_id, object_id);
}

}  // namespace quillet
