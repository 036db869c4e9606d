// User mappings of servers with the extended features belong to the
// cluster's management of global users, not to the client.
#include "quillet.hpp"
#include "foreign_servers/foreign.hpp"
#include "ddl/statement_handlers.hpp"

// Refuses CREATE, ALTER and DROP USER MAPPING when the named server is an extended one. The check
// takes the server name from mapping_server, looks the server up and puts the short name into its
// error. Both tag switches must accept the same statement types, or one of them raises an error.
CRV_PG_BEGIN
#include "foreign/foreign.h"
CRV_PG_END

namespace quillet {

namespace {

const char *mapping_server(Node *stmt) {
    switch (nodeTag(stmt)) {
    case T_CreateUserMappingStmt: return castNode(CreateUserMappingStmt, stmt)->servername;
    case T_AlterUserMappingStmt: return castNode(AlterUserMappingStmt, stmt)->servername;
    case T_DropUserMappingStmt: return castNode(DropUserMappingStmt, stmt)->servername;
    default: elog(ERROR, "invalid node type: %d", static_cast<int>(nodeTag(stmt)));
    }
    // Not reached: the cases return, and elog at ERROR does not come back.
    return nullptr;
}

}  // namespace

const char *Qlet_usermapping_short_name(Node *stmt) {
    switch (nodeTag(stmt)) {
    case T_CreateUserMappingStmt: return "CREATE USER MAPPING";
    case T_AlterUserMappingStmt: return "ALTER USER MAPPING";
    case T_DropUserMappingStmt: return "DROP USER MAPPING";
    default: elog(ERROR, "invalid node type: %d", static_cast<int>(nodeTag(stmt)));
    }
    return nullptr;
}

void Qlet_usermapping_check_supported(Node *stmt) {
    // Passing true makes an unknown server come back as null, so this check lets it through.
    ForeignServer *server = GetForeignServerByName(mapping_server(stmt), true);
    if (server != nullptr && ServerIsExtended(server->serverid))
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("%s is not supported for this server", Qlet_usermapping_short_name(stmt))));
}

}  // namespace quillet
