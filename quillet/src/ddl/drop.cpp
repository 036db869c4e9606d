// DROP statements.  So far only DROP EXTENSION: naming nothing but quillet
// and postgres_fdw lets their drop pass the object-access hook, which
// refuses any other statement that would reach them (a CASCADE, DROP OWNED).
#include "quillet.hpp"
#include "routing.hpp"

CRV_PG_BEGIN
#include "nodes/value.h"
CRV_PG_END

#include <cstring>

namespace quillet {

void Qlet_drop_pre_exec(Node *stmt) {
    auto *drop = castNode(DropStmt, stmt);
    if (drop->removeType != OBJECT_EXTENSION)
        return;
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

void Qlet_drop_reset_state() { SetExtensionDropAllowed(false); }

}  // namespace quillet
