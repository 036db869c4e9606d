// Transaction-control statements.  A commit sequence number is the
// cluster's to hand out: a client may not set one on the coordinator.
#include "quillet.hpp"
#include "sql_runner/sql.hpp"
#include "ddl/statement_handlers.hpp"

// Gives each transaction-control statement a display name and, before execution, refuses a PREPARE
// or COMMIT PREPARED that carries a csn on the coordinator. The pre-exec hook hands those two
// kinds to carries_csn, which reads option names or, through names_csn, option arguments. No state
// is kept between calls.
CRV_PG_BEGIN
#include "nodes/value.h"
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

// Recurses into lists, so the word is found at any depth: for (a, (csn)) the inner call returns
// true and ends the search. A null argument, or a node neither string nor list, is no match.
bool names_csn(Node *value) {
    if (value == nullptr)
        return false;
    if (IsA(value, String))
        return strcmp(strVal(value), "csn") == 0;
    if (IsA(value, List)) {
        ListCell *cell;
        foreach (cell, castNode(List, value))
            if (names_csn(static_cast<Node *>(lfirst(cell))))
                return true;
    }
    return false;
}

bool carries_csn(TransactionStmt *stmt) {
    ListCell *cell;
    foreach (cell, stmt->options) {
        auto *def = lfirst_node(DefElem, cell);
        // COMMIT PREPARED matches on the option's own name, whatever its value; PREPARE matches on
        // the argument, whatever the option is called.
        if (stmt->kind == TRANS_STMT_COMMIT_PREPARED && strcmp(def->defname, "csn") == 0)
            return true;
        if (stmt->kind == TRANS_STMT_PREPARE && names_csn(def->arg))
            return true;
    }
    return false;
}

}  // namespace

const char *Qlet_transaction_stmt_short_name(Node *node) {
    switch (castNode(TransactionStmt, node)->kind) {
    case TRANS_STMT_BEGIN:
    case TRANS_STMT_START: return "BEGIN TRANSACTION";
    case TRANS_STMT_COMMIT: return "COMMIT";
    case TRANS_STMT_ROLLBACK: return "ROLLBACK TRANSACTION";
    case TRANS_STMT_SAVEPOINT: return "SAVEPOINT";
    case TRANS_STMT_RELEASE: return "RELEASE SAVEPOINT";
    case TRANS_STMT_ROLLBACK_TO: return "ROLLBACK TO";
    case TRANS_STMT_PREPARE: return "PREPARE TRANSACTION";
    case TRANS_STMT_COMMIT_PREPARED: return "COMMIT PREPARED";
    case TRANS_STMT_ROLLBACK_PREPARED: return "ROLLBACK PREPARED";
    default: return "UNKNOWN TRANSACTION STATEMENT";
    }
}

void Qlet_transaction_stmt_pre_exec(Node *node) {
    auto *stmt = castNode(TransactionStmt, node);
    if (stmt->kind != TRANS_STMT_PREPARE && stmt->kind != TRANS_STMT_COMMIT_PREPARED)
        return;
    // On other nodes a csn passes through.
    if (IsCoordinator() && carries_csn(stmt))
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("the query is not allowed on the coordinator node")));
}

}  // namespace quillet
