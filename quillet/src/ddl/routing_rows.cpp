// The routing table: 31 statement kinds, in lookup order.  Each row is a
// named entry; the file that handles a statement kind owns its entry and
// fills its callbacks.  Entries that carry only the shared callbacks may be
// broadcast under quillet.broadcast_ddl until their handlers exist.
#include "quillet.hpp"
#include "ddl/routing.hpp"
#include "ddl/create_table.hpp"
#include "ddl/statement_handlers.hpp"
#include "sequences/sequence_ddl.hpp"

namespace quillet {

namespace {

// Ties each utility statement's node tag to the callbacks that route_statement and the parse
// analysis hook call for it. An entry takes effect through its address in kRoutingTable, which
// FindRoutingEntry searches by tag and ResetRoutingState walks in full. Fields an entry does not
// name keep the defaults of the struct, and there an empty callback has a meaning of its own: no
// is_transactional means transactional, no bcst_allowed means that the generic set decides.
// Designators must follow the order in which the struct declares its fields, or the entry does not
// compile. The entries are compile-time constants, so no start-up order matters.
constexpr QletRoutingEntry row(NodeTag tag) { return QletRoutingEntry{.tag = tag}; }

// Without bcst_needed this statement is not broadcast on account of the objects it touches; it can
// go out under broadcast_ddl alone, if the generic set holds its tag. The check runs while
// sync_schema is on.
constexpr QletRoutingEntry kAlterObjectDependsRouting = {
    .tag = T_AlterObjectDependsStmt, .check_supported = Qlet_alter_object_depends_check_supported};
// Uses the reset callback of the sequence rows, so a reset made for any of them clears the state
// of this one as well.
constexpr QletRoutingEntry kAlterObjectSchemaRouting = {
    .tag = T_AlterObjectSchemaStmt,
    .post_analyze = Qlet_alterns_post_analyze,
    .check_supported = Qlet_alterns_check_supported,
    .bcst_needed = Qlet_table_alterns_bcst_needed,
    .bcst_allowed = Qlet_return_true,
    .pre_exec = Qlet_alterns_pre_exec,
    .post_exec = Qlet_alterns_post_exec,
    .prepare_state = Qlet_alterns_prepare_state,
    .reset_state = Qlet_sequence_reset_state};
// With a bcst_allowed callback present, the generic set is not consulted for this kind. It matters
// when bcst_needed has said no, or was not asked, and broadcast_ddl is on.
constexpr QletRoutingEntry kAlterTableSpaceOptionsRouting = {
    .tag = T_AlterTableSpaceOptionsStmt,
    .short_name = Qlet_alter_tablespace_options_short_name,
    .check_supported = Qlet_alter_tablespace_options_check_supported,
    .bcst_needed = Qlet_alter_tablespace_options_bcst_needed,
    .bcst_allowed = Qlet_return_true};
constexpr QletRoutingEntry kAlterOwnerRouting = {
    .tag = T_AlterOwnerStmt,
    .short_name = Qlet_alter_owner_short_name,
    .check_supported = Qlet_alter_owner_check_supported,
    .bcst_needed = Qlet_alter_owner_bcst_needed,
    .bcst_allowed = Qlet_return_true};
// State passes through this row in a fixed order: post_analyze at parse analysis, prepare_state
// and pre_exec before the local run, post_exec after the broadcast, then the reset. A field that
// these callbacks share must be cleared in reset_state, or it reaches the next statement.
constexpr QletRoutingEntry kAlterTableRouting = {
    .tag = T_AlterTableStmt,
    .short_name = Qlet_alter_table_short_name,
    .post_analyze = Qlet_alter_table_post_analyze,
    .check_supported = Qlet_alter_table_check_supported,
    .bcst_needed = Qlet_alter_table_bcst_needed,
    .bcst_allowed = Qlet_alter_table_bcst_allowed,
    .pre_exec = Qlet_alter_table_pre_exec,
    .post_exec = Qlet_alter_table_post_exec,
    .prepare_state = Qlet_alter_table_prepare_state,
    .reset_state = Qlet_alter_table_reset_state};
// Non-transactional, yet without undo commands or broadcast callbacks. If the generic set sends it
// under broadcast_ddl, it goes with BCST_NON_TRANSACTIONAL and BCST_MANUAL_EXECUTION, and by a
// plain Bcst.
constexpr QletRoutingEntry kAlterTableMoveAllRouting = {
    .tag = T_AlterTableMoveAllStmt,
    .short_name = Qlet_alter_table_moveall_short_name,
    .check_supported = Qlet_alter_table_moveall_check_supported,
    .is_transactional = Qlet_return_false};
// A redaction that bcst_needed sets keeps route_statement from hashing the password into the text;
// one set in prepare_state would be cleared before the decision. post_exec runs after the
// broadcast, when the other groups have already been sent the statement.
constexpr QletRoutingEntry kAlterRoleRouting = {.tag = T_AlterRoleStmt,
                                                .short_name = Qlet_alter_role_short_name,
                                                .check_supported = Qlet_alter_role_check_supported,
                                                .bcst_needed = Qlet_alter_role_bcst_needed,
                                                .bcst_allowed = Qlet_return_true,
                                                .post_exec = Qlet_alter_role_post_exec,
                                                .prepare_state = Qlet_alter_role_prepare_state,
                                                .reset_state = Qlet_alter_role_reset_state};
// Shares its callbacks with ALTER ROLE, although the two parse nodes are different structs: those
// callbacks have to look at the node tag before they cast.
constexpr QletRoutingEntry kAlterRoleSetRouting = {
    .tag = T_AlterRoleSetStmt,
    .short_name = Qlet_alter_role_short_name,
    .check_supported = Qlet_alter_role_check_supported,
    .bcst_needed = Qlet_alter_role_bcst_needed,
    .bcst_allowed = Qlet_return_true};
// Has no bcst_allowed, so a sequence that bcst_needed does not claim is left to the generic set
// under broadcast_ddl.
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
// Carries a check and a display name but no say in the broadcast. Since check_supported depends on
// sync_schema, the check is not made while that is off.
constexpr QletRoutingEntry kAlterSystemRouting = {
    .tag = T_AlterSystemStmt,
    .short_name = Qlet_alter_system_short_name,
    .check_supported = Qlet_alter_system_check_supported};
// There is no check_supported here, so this row refuses no form of the statement; it just decides
// whether the other groups get it too.
constexpr QletRoutingEntry kConstraintsSetRouting = {
    .tag = T_ConstraintsSetStmt,
    .short_name = Qlet_constraints_set_short_name,
    .bcst_needed = Qlet_constraints_set_bcst_needed};
// Follows the same password path as ALTER ROLE: redaction or hashing is settled during the
// broadcast decision, ahead of the local run, and post_exec comes last.
constexpr QletRoutingEntry kCreateRoleRouting = {
    .tag = T_CreateRoleStmt,
    .short_name = Qlet_create_role_short_name,
    .check_supported = Qlet_create_role_check_supported,
    .bcst_needed = Qlet_create_role_bcst_needed,
    .bcst_allowed = Qlet_return_true,
    .post_exec = Qlet_create_role_post_exec,
    .prepare_state = Qlet_create_role_prepare_state,
    .reset_state = Qlet_create_role_reset_state};
// The one row with skip_exec. When that callback returns true, route_statement leaves out its own
// local run but still broadcasts the text and calls post_exec, so post_exec must cope with a table
// made either way. With no is_transactional, CREATE TABLE counts as transactional.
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
// Shares bcst_needed with ALTER SEQUENCE, so that callback gets both CreateSeqStmt and
// AlterSeqStmt nodes.
constexpr QletRoutingEntry kCreateSeqRouting = {
    .tag = T_CreateSeqStmt,
    .post_analyze = Qlet_sequence_create_post_analyze,
    .check_supported = Qlet_sequence_create_check_supported,
    .bcst_needed = Qlet_sequence_bcst_needed,
    .pre_exec = Qlet_sequence_create_pre_exec,
    .post_exec = Qlet_sequence_create_post_exec,
    .prepare_state = Qlet_sequence_create_prepare,
    .reset_state = Qlet_sequence_reset_state};
// Runs here first, since broadcast_first is left false: a local failure means that no other group
// was asked. If one of the other groups then refuses, the undo commands take the tablespace back
// on those that had already made it.
constexpr QletRoutingEntry kCreateTableSpaceRouting = {
    .tag = T_CreateTableSpaceStmt,
    .short_name = Qlet_create_tablespace_short_name,
    .post_analyze = Qlet_create_tablespace_post_analyze,
    .check_supported = Qlet_create_tablespace_check_supported,
    .is_transactional = Qlet_return_false,
    .bcst_needed = Qlet_create_tablespace_bcst_needed,
    .bcst_allowed = Qlet_return_true,
    .post_exec = Qlet_create_tablespace_post_exec,
    .reset_state = Qlet_create_tablespace_reset_state,
    .undo_commands = Qlet_create_tablespace_undo_commands};
// The reverse order of CREATE TABLESPACE: the other groups drop first, and a failure here runs the
// undo commands there. With an empty undo list the local drop comes first after all. short_name is
// required in this row, because PreventInTransactionBlock is given its result.
constexpr QletRoutingEntry kDropTableSpaceRouting = {
    .tag = T_DropTableSpaceStmt,
    .short_name = Qlet_drop_tablespace_short_name,
    .check_supported = Qlet_drop_tablespace_check_supported,
    .is_transactional = Qlet_return_false,
    .bcst_needed = Qlet_drop_tablespace_bcst_needed,
    .bcst_allowed = Qlet_return_true,
    .post_exec = Qlet_drop_tablespace_post_exec,
    .undo_commands = Qlet_drop_tablespace_undo_commands,
    .broadcast_first = true};
// pre_exec is the last callback that runs while the roles still exist on this server, so work that
// has to look them up belongs there.
constexpr QletRoutingEntry kDropRoleRouting = {.tag = T_DropRoleStmt,
                                               .short_name = Qlet_drop_role_short_name,
                                               .check_supported = Qlet_drop_role_check_supported,
                                               .bcst_needed = Qlet_drop_role_bcst_needed,
                                               .bcst_allowed = Qlet_return_true,
                                               .pre_exec = Qlet_drop_role_pre_exec};
// is_transactional is asked for each statement, because forms such as DROP INDEX CONCURRENTLY
// cannot run inside a transaction block. A non-transactional drop has no undo commands in this
// row, so it runs here first and is then sent by a plain Bcst.
constexpr QletRoutingEntry kDropRouting = {.tag = T_DropStmt,
                                           .short_name = Qlet_drop_short_name,
                                           .check_supported = Qlet_drop_check_supported,
                                           .is_transactional = Qlet_drop_is_transactional,
                                           .bcst_needed = Qlet_drop_bcst_needed,
                                           .bcst_allowed = Qlet_drop_bcst_allowed,
                                           .pre_exec = Qlet_drop_pre_exec,
                                           .reset_state = Qlet_drop_reset_state};
constexpr QletRoutingEntry kGrantRoleRouting = {.tag = T_GrantRoleStmt,
                                                .short_name = Qlet_grant_role_short_name,
                                                .check_supported = Qlet_grant_role_check_supported,
                                                .bcst_needed = Qlet_grant_role_bcst_needed,
                                                .bcst_allowed = Qlet_return_true};
// post_exec is called after each routed GRANT or REVOKE, whether or not it was broadcast, so it
// cannot take a broadcast for granted.
constexpr QletRoutingEntry kGrantRouting = {.tag = T_GrantStmt,
                                            .short_name = Qlet_grant_short_name,
                                            .post_analyze = Qlet_grant_post_analyze,
                                            .check_supported = Qlet_grant_check_supported,
                                            .bcst_needed = Qlet_grant_bcst_needed,
                                            .bcst_allowed = Qlet_return_true,
                                            .post_exec = Qlet_grant_post_exec};
// pre_exec runs just before BEGIN, COMMIT and the like take effect. The ROLLBACK of an already
// aborted transaction does not come this way, as IsRoutedStatement is false by then.
constexpr QletRoutingEntry kTransactionRouting = {.tag = T_TransactionStmt,
                                                  .short_name = Qlet_transaction_stmt_short_name,
                                                  .pre_exec = Qlet_transaction_stmt_pre_exec};
// CREATE INDEX CONCURRENTLY cannot run inside a transaction block, so the answer of
// is_transactional depends on the statement and picks between the asynchronous and the
// non-transactional broadcast flag.
constexpr QletRoutingEntry kIndexRouting = {.tag = T_IndexStmt,
                                            .short_name = Qlet_create_index_short_name,
                                            .check_supported = Qlet_create_index_check_supported,
                                            .is_transactional = Qlet_create_index_is_transactional,
                                            .bcst_needed = Qlet_create_index_bcst_needed,
                                            .bcst_allowed = Qlet_return_true};
constexpr QletRoutingEntry kReindexRouting = {.tag = T_ReindexStmt,
                                              .short_name = Qlet_reindex_short_name,
                                              .is_transactional = Qlet_reindex_is_transactional,
                                              .bcst_needed = Qlet_reindex_bcst_needed,
                                              .bcst_allowed = Qlet_return_true};
// Renaming also reaches sequences, and this row shares their reset callback: state kept for a
// rename ends with the same reset.
constexpr QletRoutingEntry kRenameRouting = {.tag = T_RenameStmt,
                                             .short_name = Qlet_rename_short_name,
                                             .post_analyze = Qlet_rename_post_analyze,
                                             .check_supported = Qlet_rename_check_supported,
                                             .bcst_needed = Qlet_rename_bcst_needed,
                                             .bcst_allowed = Qlet_return_true,
                                             .pre_exec = Qlet_rename_pre_exec,
                                             .post_exec = Qlet_rename_post_exec,
                                             .prepare_state = Qlet_rename_prepare_state,
                                             .reset_state = Qlet_sequence_reset_state};
// bcst_allowed looks at the statement here, so broadcast_ddl does not by itself send each VACUUM
// or ANALYZE that bcst_needed turned down.
constexpr QletRoutingEntry kVacuumRouting = {.tag = T_VacuumStmt,
                                             .short_name = Qlet_vacuum_short_name,
                                             .check_supported = Qlet_vacuum_check_supported,
                                             .is_transactional = Qlet_vacuum_is_transactional,
                                             .bcst_needed = Qlet_vacuum_bcst_needed,
                                             .bcst_allowed = Qlet_vacuum_bcst_allowed};
// With no callbacks set, route_statement treats TRUNCATE just as it would a kind without a row.
// What is special about it happens in QletProcessUtility, which notes its options before the run
// and follows its writes afterwards.
constexpr QletRoutingEntry kTruncateRouting = row(T_TruncateStmt);
// PostgreSQL uses this node for CREATE MATERIALIZED VIEW and SELECT INTO too, so pre_exec also
// gets those.
constexpr QletRoutingEntry kCreateTableAsRouting = {
    .tag = T_CreateTableAsStmt, .pre_exec = Qlet_create_table_as_select_pre_exec};
// One set of callbacks serves three different parse nodes, so they must tell CREATE, ALTER and
// DROP apart by the node tag. No broadcast callback is set, which leaves these kinds to the
// generic set.
constexpr QletRoutingEntry user_mapping(NodeTag tag) {
    return QletRoutingEntry{.tag = tag,
                            .short_name = Qlet_usermapping_short_name,
                            .check_supported = Qlet_usermapping_check_supported};
}

constexpr QletRoutingEntry kCreateUserMappingRouting = user_mapping(T_CreateUserMappingStmt);
constexpr QletRoutingEntry kAlterUserMappingRouting = user_mapping(T_AlterUserMappingStmt);
constexpr QletRoutingEntry kDropUserMappingRouting = user_mapping(T_DropUserMappingStmt);
// LOCK TABLE counts as transactional, so its broadcast runs inside the distributed transaction and
// the locks on the other groups last until that ends.
constexpr QletRoutingEntry kLockRouting = {.tag = T_LockStmt,
                                           .post_analyze = Qlet_lock_table_post_analyze,
                                           .check_supported = Qlet_lock_table_check_supported,
                                           .bcst_needed = Qlet_lock_table_bcst_needed};
// CREATE FOREIGN TABLE has its own node tag, so nothing in the CREATE TABLE row applies to it. Its
// one callback runs at parse analysis, before the utility hook sees the statement.
constexpr QletRoutingEntry kCreateForeignTableRouting = {
    .tag = T_CreateForeignTableStmt, .post_analyze = Qlet_create_foreign_table_post_analyze};

// Each tag should stand here once: the search stops at the first match, so the callbacks of a
// second entry would never be called, apart from reset_state, which runs for each entry.
constexpr const QletRoutingEntry *kRoutingTable[] = {
    &kAlterObjectDependsRouting,
    &kAlterObjectSchemaRouting,
    &kAlterTableSpaceOptionsRouting,
    &kAlterOwnerRouting,
    &kAlterTableRouting,
    &kAlterTableMoveAllRouting,
    &kAlterRoleRouting,
    &kAlterRoleSetRouting,
    &kAlterSeqRouting,
    &kAlterSystemRouting,
    &kConstraintsSetRouting,
    &kCreateRoleRouting,
    &kCreateRouting,
    &kCreateSeqRouting,
    &kCreateTableSpaceRouting,
    &kDropTableSpaceRouting,
    &kDropRoleRouting,
    &kDropRouting,
    &kGrantRoleRouting,
    &kGrantRouting,
    &kTransactionRouting,
    &kIndexRouting,
    &kReindexRouting,
    &kRenameRouting,
    &kVacuumRouting,
    &kTruncateRouting,
    &kCreateTableAsRouting,
    &kCreateUserMappingRouting,
    &kAlterUserMappingRouting,
    &kDropUserMappingRouting,
    &kLockRouting,
    &kCreateForeignTableRouting,
};

}  // namespace

// A linear search over a few dozen entries, made once at parse analysis and once at execution. The
// caller must expect null for a kind without a row; a returned pointer refers to a constant and
// stays valid for the life of the process.
const QletRoutingEntry *FindRoutingEntry(NodeTag tag) {
    for (const QletRoutingEntry *entry : kRoutingTable)
        if (entry->tag == tag)
            return entry;
    return nullptr;
}

// Clears the state of every row, not just that of the current statement. Qlet_sequence_reset_state
// stands in four rows and so runs four times in one pass: a reset callback must give the same
// result when repeated, and must work when there is nothing to clear.
void ResetRoutingState() {
    for (const QletRoutingEntry *entry : kRoutingTable)
        if (entry->reset_state != nullptr)
            entry->reset_state();
}

// Passes on every kind of access to every class of object without a filter, so picking out dropped
// sequences is left to DropGlobalSequence. The sub-object number and the extra argument are not
// used.
void QletSequenceObjectAccess(ObjectAccessType access, Oid class_id, Oid object_id, int, void *) {
    DropGlobalSequence(access, class_id, object_id);
}

}  // namespace quillet
