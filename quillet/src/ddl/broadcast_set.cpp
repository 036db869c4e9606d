// Statement kinds that quillet.broadcast_ddl sends to every group when their
// routing row has no bcst_allowed callback of its own: definitions of
// schema objects that every group must hold alike.
#include "quillet.hpp"
#include "ddl/routing.hpp"

namespace quillet {

// Sorts a statement by its node tag alone into a fixed list of kinds. Neither the statement's
// contents nor any session or cluster state is consulted, so a kind is in the set as a whole or
// not at all. The function has no side effects and raises no error.
bool InGenericBroadcastSet(NodeTag tag) {
    switch (tag) {
    case T_CreateSchemaStmt:
    case T_ReplicaIdentityStmt:
    case T_AlterCollationStmt:
    case T_AlterDomainStmt:
    case T_AlterTableMoveAllStmt:
    case T_CreateExtensionStmt:
    case T_AlterExtensionStmt:
    case T_AlterExtensionContentsStmt:
    case T_CreatePolicyStmt:
    case T_AlterPolicyStmt:
    case T_CreateAmStmt:
    case T_CreateTrigStmt:
    case T_CreateEventTrigStmt:
    case T_AlterEventTrigStmt:
    case T_CreatePLangStmt:
    case T_DefineStmt:
    case T_CreateDomainStmt:
    case T_CreateOpClassStmt:
    case T_CreateOpFamilyStmt:
    case T_AlterOpFamilyStmt:
    case T_CommentStmt:
    case T_SecLabelStmt:
    case T_CreateStatsStmt:
    case T_CreateFunctionStmt:
    case T_AlterFunctionStmt:
    case T_AlterObjectDependsStmt:
    case T_AlterObjectSchemaStmt:
    case T_AlterOwnerStmt:
    case T_AlterOperatorStmt:
    case T_AlterTypeStmt:
    case T_RuleStmt:
    case T_CompositeTypeStmt:
    case T_CreateEnumStmt:
    case T_CreateRangeStmt:
    case T_AlterEnumStmt:
    case T_ViewStmt:
    case T_LoadStmt:
    case T_AlterDatabaseStmt:
    case T_AlterDatabaseSetStmt:
    case T_ClusterStmt:
    case T_CreateTableAsStmt:
    case T_RefreshMatViewStmt:
    case T_CheckPointStmt:
    case T_ConstraintsSetStmt:
    case T_CreateConversionStmt:
    case T_CreateCastStmt:
    case T_CreateTransformStmt:
    case T_DropOwnedStmt:
    case T_ReassignOwnedStmt:
    case T_AlterTSDictionaryStmt:
    case T_AlterTSConfigurationStmt:
    case T_CreatePublicationStmt:
    case T_AlterPublicationStmt: return true;
    // A tag without a case above gives false silently, so a new statement kind stays out of the
    // set until it is added. T_CreateStmt, for one, ends up here; Qlet_create_table_bcst_allowed
    // decides for that statement after looking at its parent and its LIKE sources.
    default: return false;
    }
}

}  // namespace quillet
