// DROP statements: one statement node for every kind of object, so one
// routing row that dispatches by the kind dropped.  Tables, indexes, schemas,
// types and servers have handlers of their own (tables.cpp, index.cpp,
// schemas.cpp, misc.cpp).  DROP EXTENSION naming nothing but quillet and
// postgres_fdw lets their drop pass the object-access hook, which refuses any
// other statement that would reach them (a CASCADE, DROP OWNED).
#include "quillet.hpp"
#include "ddl/routing.hpp"
#include "sequences/sequence_ddl.hpp"
#include "ddl/statement_handlers.hpp"

CRV_PG_BEGIN
#include "access/table.h"
#include "catalog/namespace.h"
#include "catalog/objectaddress.h"
#include "nodes/value.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

bool names_quillet(DropStmt *drop) {
    ListCell *cell;
    foreach (cell, drop->objects)
        if (strcmp(strVal(lfirst(cell)), "quillet") == 0)
            return true;
    return false;
}

void allow_extension_drop(DropStmt *drop) {
    SetExtensionDropAllowed(true);
    ListCell *cell;
    foreach (cell, drop->objects) {
        const char *name = strVal(lfirst(cell));
        if (strcmp(name, "quillet") != 0 && strcmp(name, "postgres_fdw") != 0) {
            SetExtensionDropAllowed(false);
            return;
        }
    }
}

// The triggers that ship a global table's changes run functions of
// quillet's schema: dropped by hand, the groups would drift apart at the
// next write.  quillet drops them itself outside the routed path.
void refuse_shipping_trigger_drop(DropStmt *drop) {
    Oid quillet_nsp = get_namespace_oid("quillet", true);
    ListCell *cell;
    foreach (cell, drop->objects) {
        Relation rel = nullptr;
        ObjectAddress address =
            get_object_address(OBJECT_TRIGGER, static_cast<Node *>(lfirst(cell)), &rel,
                               AccessShareLock, drop->missing_ok);
        if (rel == nullptr)
            continue;
        const TriggerDesc *triggers = rel->trigdesc;
        for (int i = 0; triggers != nullptr && i < triggers->numtriggers; i++) {
            const Trigger &trigger = triggers->triggers[i];
            if (trigger.tgoid == address.objectId &&
                get_func_namespace(trigger.tgfoid) == quillet_nsp)
                ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                                errmsg("cannot drop trigger \"%s\" of global table \"%s\": it "
                                       "ships the table's changes to the other groups",
                                       trigger.tgname, RelationGetRelationName(rel))));
        }
        table_close(rel, NoLock);
    }
}

// The trigger of that name on the relation, when it is one of quillet's
// shipping triggers.
const Trigger *shipping_trigger(Relation rel, const char *name) {
    Oid quillet_nsp = get_namespace_oid("quillet", true);
    const TriggerDesc *triggers = rel->trigdesc;
    for (int i = 0; triggers != nullptr && i < triggers->numtriggers; i++) {
        const Trigger &trigger = triggers->triggers[i];
        if (strcmp(trigger.tgname, name) == 0 && get_func_namespace(trigger.tgfoid) == quillet_nsp)
            return &trigger;
    }
    return nullptr;
}

}  // namespace

// Replaced by CREATE OR REPLACE TRIGGER, renamed (quillet finds it by its
// name when it makes it again), or made to depend on an extension (whose
// drop takes it along), a shipping trigger stops shipping as a dropped one
// would.
void RefuseShippingTriggerChange(Node *stmt) {
    if (!sync_schema || InUtilityScript() > 0)
        return;
    RangeVar *relation = nullptr;
    const char *name = nullptr;
    if (IsA(stmt, CreateTrigStmt) && castNode(CreateTrigStmt, stmt)->replace) {
        relation = castNode(CreateTrigStmt, stmt)->relation;
        name = castNode(CreateTrigStmt, stmt)->trigname;
    } else if (IsA(stmt, RenameStmt) && castNode(RenameStmt, stmt)->renameType == OBJECT_TRIGGER) {
        relation = castNode(RenameStmt, stmt)->relation;
        name = castNode(RenameStmt, stmt)->subname;
    } else if (IsA(stmt, AlterObjectDependsStmt) &&
               castNode(AlterObjectDependsStmt, stmt)->objectType == OBJECT_TRIGGER &&
               !castNode(AlterObjectDependsStmt, stmt)->remove) {
        // Dropping the extension would drop the trigger with it.
        auto *depends = castNode(AlterObjectDependsStmt, stmt);
        relation = depends->relation;
        auto *names = reinterpret_cast<List *>(depends->object);
        name = names != NIL ? strVal(llast(names)) : nullptr;
    }
    if (relation == nullptr || name == nullptr)
        return;
    Oid relid = RangeVarGetRelid(relation, AccessShareLock, true);
    if (!OidIsValid(relid))
        return;  // stock reports it
    Relation rel = table_open(relid, NoLock);
    const Trigger *trigger = shipping_trigger(rel, name);
    if (trigger != nullptr)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("cannot %s trigger \"%s\" of global table \"%s\": it ships the "
                               "table's changes to the other groups",
                               IsA(stmt, RenameStmt)               ? "rename"
                               : IsA(stmt, AlterObjectDependsStmt) ? "make extension-dependent"
                                                                   : "replace",
                               trigger->tgname, RelationGetRelationName(rel))));
    table_close(rel, NoLock);
}

const char *Qlet_drop_short_name(Node *stmt) {
    auto *drop = castNode(DropStmt, stmt);
    switch (drop->removeType) {
    case OBJECT_TABLE: return "DROP TABLE";
    case OBJECT_FOREIGN_TABLE: return "DROP FOREIGN TABLE";
    case OBJECT_INDEX: return drop->concurrent ? "DROP INDEX CONCURRENTLY" : "DROP INDEX";
    case OBJECT_SCHEMA: return "DROP SCHEMA";
    case OBJECT_TYPE: return "DROP TYPE";
    case OBJECT_FOREIGN_SERVER: return "DROP FOREIGN SERVER";
    case OBJECT_TABLESPACE: return "DROP TABLESPACE";
    default: return "DROP";
    }
}

void Qlet_drop_check_supported(Node *stmt) {
    auto *drop = castNode(DropStmt, stmt);
    switch (drop->removeType) {
    case OBJECT_TABLE:
    case OBJECT_FOREIGN_TABLE: (void)Qlet_drop_table_global_table_involved(drop, true); break;
    case OBJECT_INDEX: (void)Qlet_drop_index_global_index_involved(drop, true); break;
    case OBJECT_SEQUENCE: (void)Qlet_drop_sequence_global_sequence_involved(drop, true); break;
    case OBJECT_TYPE:
    case OBJECT_DOMAIN: Qlet_drop_type_check_supported(drop); break;
    case OBJECT_FOREIGN_SERVER: Qlet_drop_foreign_server_check_supported(drop); break;
    default: break;
    }
}

bool Qlet_drop_is_transactional(Node *stmt) {
    auto *drop = castNode(DropStmt, stmt);
    return drop->removeType != OBJECT_INDEX || !drop->concurrent;
}

bool Qlet_drop_bcst_needed(Node *stmt) {
    auto *drop = castNode(DropStmt, stmt);
    switch (drop->removeType) {
    case OBJECT_TABLE: return Qlet_drop_table_global_table_involved(drop, false);
    case OBJECT_INDEX: return Qlet_drop_index_global_index_involved(drop, false);
    case OBJECT_SEQUENCE: return Qlet_drop_sequence_global_sequence_involved(drop, false);
    default: return false;
    }
}

bool Qlet_drop_bcst_allowed(Node *stmt) {
    auto *drop = castNode(DropStmt, stmt);
    switch (drop->removeType) {
    case OBJECT_SEQUENCE:
    case OBJECT_FOREIGN_SERVER: return false;
    case OBJECT_EXTENSION: return !names_quillet(drop);
    default: return true;
    }
}

void Qlet_drop_pre_exec(Node *stmt) {
    auto *drop = castNode(DropStmt, stmt);
    switch (drop->removeType) {
    case OBJECT_TABLE: Qlet_drop_table_catalog_work(drop); break;
    case OBJECT_SCHEMA: Qlet_drop_schema_pre_exec(drop); break;
    case OBJECT_EXTENSION: allow_extension_drop(drop); break;
    case OBJECT_TRIGGER:
        // As for ALTER TABLE ... DISABLE TRIGGER: quillet's own scripts,
        // and sessions that turned schema sync off, drop what they mean to.
        if (sync_schema && InUtilityScript() == 0)
            refuse_shipping_trigger_drop(drop);
        break;
    default: break;
    }
}

void Qlet_drop_reset_state() { SetExtensionDropAllowed(false); }

}  // namespace quillet
