// PreAlterSystem_hook on stock PostgreSQL: asked from keel's ProcessUtility
// hook before ALTER SYSTEM changes a parameter.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/parsenodes.h"
CRV_PG_END

#include "host/keel_ha.hpp"

namespace crv::host {

void keel_ask_pre_alter_system(const AlterSystemStmt *stmt) {
    // The hook raises an ERROR to refuse; its answer is advisory.
    if (PreAlterSystem_hook != nullptr)
        (void)PreAlterSystem_hook(stmt->setstmt->name);
}

}  // namespace crv::host
