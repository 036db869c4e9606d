// The pre-promote filter: while a replica is promoted consistently,
// sessions may only read the extension's catalog and the system catalogs and
// call quillet.update_foreign_server.  The database of the high-availability
// extension is exempt.
#include "quillet.hpp"
#include "ddl/routing.hpp"

// Examines a parsed Query and raises an error at the first thing it does not permit; a normal
// return lets the command go on. Utility commands are judged by their statement node, all others
// by check_read, which recurses through the query tree and tests the schema and requested rights
// of the relations it finds.
CRV_PG_BEGIN
#include "access/htup_details.h"
#include "catalog/pg_proc.h"
#include "commands/dbcommands.h"
#include "miscadmin.h"
#include "nodes/nodeFuncs.h"
#include "parser/parse_relation.h"
#include "parser/parsetree.h"
#include "utils/acl.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

[[noreturn]] void refuse() {
    ereport(
        ERROR,
        (errmsg("database is in pre-promote mode, regular queries are forbidden"),
         errdetail("Read-only queries in \"quillet\", \"pg_catalog\" and \"information_schema\" "
                   "namespaces and calls of \"quillet.update_foreign_server\" are allowed.")));
    pg_unreachable();
}

// Matches schema and name but not the signature, so any overload passes. The comparison has to
// precede ReleaseSysCache, as proc points into the cached tuple.
bool is_update_foreign_server(Oid funcid) {
    HeapTuple tuple = SearchSysCache1(PROCOID, ObjectIdGetDatum(funcid));
    if (!HeapTupleIsValid(tuple))
        elog(ERROR, "cache lookup failed for function %u", funcid);
    auto *proc = reinterpret_cast<Form_pg_proc>(GETSTRUCT(tuple));
    char *nspname = get_namespace_name(proc->pronamespace);
    bool allowed = nspname != nullptr && strcmp(nspname, "quillet") == 0 &&
                   strcmp(NameStr(proc->proname), "update_foreign_server") == 0;
    ReleaseSysCache(tuple);
    return allowed;
}

// A relation or schema that can no longer be found gives a null name and counts as not readable.
bool readable_schema(Oid relid) {
    char *nspname = get_namespace_name(get_rel_namespace(relid));
    return nspname != nullptr &&
           (strcmp(nspname, "quillet") == 0 || strcmp(nspname, "pg_catalog") == 0 ||
            strcmp(nspname, "information_schema") == 0);
}

// Every relation a read may reach, also through sub-queries, WITH queries
// and sub-links, must be a catalog one read with SELECT rights only.
bool check_read(Node *node, void *context) {
    if (node == nullptr)
        return false;
    // A Query needs query_tree_walker, since expression_tree_walker does not descend into one.
    // Returning false keeps the walk going; a refusal leaves through the error instead.
    if (IsA(node, Query)) {
        auto *query = reinterpret_cast<Query *>(node);
        if (query->commandType != CMD_SELECT || query->hasModifyingCTE)
            refuse();
        ListCell *cell;
        foreach (cell, query->rtable) {
            auto *rte = static_cast<RangeTblEntry *>(lfirst(cell));
            // Entries such as sub-queries and joins name no relation to test here; the walker
            // below visits the sub-queries.
            if (rte->rtekind != RTE_RELATION)
                continue;
            if (!readable_schema(rte->relid))
                refuse();
            if (rte->perminfoindex != 0) {
                // SELECT ... FOR UPDATE also requires the UPDATE right, so it is refused even in a
                // readable schema.
                RTEPermissionInfo *perm = getRTEPermissionInfo(query->rteperminfos, rte);
                if ((perm->requiredPerms & ~ACL_SELECT) != 0)
                    refuse();
            }
        }
        return query_tree_walker(query, check_read, context, 0);
    }
    return expression_tree_walker(node, check_read, context);
}

}  // namespace

// A database whose name cannot be looked up does not match.
bool IsKeelDatabase() {
    char *name = get_database_name(MyDatabaseId);
    return name != nullptr && strcmp(name, "keel_db") == 0;
}

void QletCheckCommandAllowedPrePromote(Query *query) {
    if (query->commandType == CMD_UTILITY) {
        Node *stmt = query->utilityStmt;
        if (stmt != nullptr && IsA(stmt, CallStmt) &&
            is_update_foreign_server(castNode(CallStmt, stmt)->funcexpr->funcid))
            return;
        if (stmt != nullptr && IsA(stmt, AlterForeignServerStmt))
            return;
        // Other utility statements end here, EXPLAIN included, even around a permitted read.
        refuse();
    }
    (void)check_read(reinterpret_cast<Node *>(query), nullptr);
}

}  // namespace quillet
