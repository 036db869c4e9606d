// VACUUM and ANALYZE.  VACUUM of a sharded or global table runs on every
// group (outside a transaction block); ANALYZE stays local: each group keeps
// statistics of what it holds.  Distributed and plain tables are not
// vacuumed by one statement.
#include "quillet.hpp"
#include "ddl/create_table.hpp"
#include "ddl/routing.hpp"
#include "ddl/statement_handlers.hpp"

CRV_PG_BEGIN
#include "catalog/namespace.h"
CRV_PG_END

namespace quillet {

namespace {

bool global_object_involved(VacuumStmt *stmt, bool check) {
    bool involved = false;
    bool plain = false;
    ListCell *cell;
    foreach (cell, stmt->rels) {
        auto *rel = lfirst_node(VacuumRelation, cell);
        Oid relid =
            rel->relation != nullptr ? RangeVarGetRelid(rel->relation, NoLock, true) : rel->oid;
        if (QletRelKindOf(relid) != RELKIND_PLAIN)
            involved = true;
        else
            plain = true;
    }
    if (check && involved && plain)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("cannot %s local and sharded tables at the same time",
                               stmt->is_vacuumcmd ? "VACUUM" : "ANALYZE"),
                        errhint("You can issue each command separately.")));
    return involved;
}

}  // namespace

const char *Qlet_vacuum_short_name(Node *stmt) {
    return castNode(VacuumStmt, stmt)->is_vacuumcmd ? "VACUUM" : "ANALYZE";
}

void Qlet_vacuum_check_supported(Node *node) {
    auto *stmt = castNode(VacuumStmt, node);
    if (stmt->is_vacuumcmd)
        (void)global_object_involved(stmt, true);
}

bool Qlet_vacuum_is_transactional(Node *stmt) { return !castNode(VacuumStmt, stmt)->is_vacuumcmd; }

bool Qlet_vacuum_bcst_needed(Node *node) {
    auto *stmt = castNode(VacuumStmt, node);
    return stmt->is_vacuumcmd && global_object_involved(stmt, false);
}

bool Qlet_vacuum_bcst_allowed(Node *stmt) { return castNode(VacuumStmt, stmt)->rels == NIL; }

}  // namespace quillet
