// Types and domains that distributed tables use keep their name, schema,
// attributes and existence; cluster servers are neither dropped nor renamed;
// ALTER SYSTEM is refused (configuration goes through the cluster tool); SET
// CONSTRAINTS ALL reaches every group of the transaction.
#include "quillet.hpp"
#include "ddl/create_table.hpp"
#include "catalog/meta.hpp"
#include "ddl/routing.hpp"
#include "ddl/statement_handlers.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "catalog/pg_class.h"
#include "nodes/makefuncs.h"
#include "parser/parse_type.h"
#include "utils/lsyscache.h"
CRV_PG_END

namespace quillet {

namespace {

// A type that a sharded or global table uses; the row type of an ordinary
// table never counts here.
bool type_used(Oid typid) {
    if (!OidIsValid(typid))
        return false;
    Oid relid = get_typ_typrelid(typid);
    if (OidIsValid(relid) && get_rel_relkind(relid) != RELKIND_COMPOSITE_TYPE)
        return false;
    return IsQuilletTableType(typid);
}

Oid type_by_name(Node *object, bool missing_ok) {
    TypeName *name = IsA(object, TypeName) ? castNode(TypeName, object)
                                           : makeTypeNameFromNameList(castNode(List, object));
    return LookupTypeNameOid(nullptr, name, missing_ok);
}

}  // namespace

void Qlet_drop_type_check_supported(DropStmt *stmt) {
    if (stmt->behavior != DROP_CASCADE)
        return;
    ListCell *cell;
    foreach (cell, stmt->objects)
        if (type_used(type_by_name(static_cast<Node *>(lfirst(cell)), true)))
            RefuseStatement("cannot drop type used in sharded or global table definition");
}

void Qlet_drop_foreign_server_check_supported(DropStmt *stmt) {
    ListCell *cell;
    foreach (cell, stmt->objects)
        QletErrorIfQuilletServer(static_cast<Node *>(lfirst(cell)), "DROP");
}

void Qlet_rename_type_attr_check_supported(RenameStmt *stmt) {
    Oid relid = LookupOwnedRelation(stmt->relation, AccessShareLock, stmt->missing_ok);
    if (OidIsValid(relid) && type_used(get_rel_type_id(relid)))
        RefuseStatement(
            "cannot rename attribute of type used in sharded or global table "
            "definition");
}

void Qlet_rename_type_check_supported(RenameStmt *stmt) {
    if (type_used(type_by_name(stmt->object, true)))
        RefuseStatement("cannot rename type used in sharded or global table definition");
}

void Qlet_type_alterns_check_supported(AlterObjectSchemaStmt *stmt) {
    if (type_used(type_by_name(stmt->object, stmt->missing_ok)))
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("ALTER operation failed"),
                        errdetail("Cannot ALTER SCHEMA of any types/domains if they (or their "
                                  "descendants) were used in sharded or global table "
                                  "definition.")));
}

const char *Qlet_alter_system_short_name(Node *) { return "ALTER SYSTEM"; }

void Qlet_alter_system_check_supported(Node *) {
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("ALTER SYSTEM is not supported"),
                    errhint("Set \"quillet.sync_schema\" to \"off\" in this session to change the "
                            "configuration by hand.")));
}

const char *Qlet_constraints_set_short_name(Node *) { return "SET CONSTRAINTS"; }

bool Qlet_constraints_set_bcst_needed(Node *stmt) {
    if (castNode(ConstraintsSetStmt, stmt)->constraints != NIL)
        return false;
    return IsTransactionBlock();
}

}  // namespace quillet
