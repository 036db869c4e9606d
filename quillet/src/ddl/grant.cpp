// GRANT and REVOKE on objects.  A statement on a sharded table, a global
// table or a global sequence, or one that grants to a global user, goes to
// every group.  Each group then repeats a grant on a sharded table for its
// own partitions, and one on ALL TABLES IN SCHEMA for each global table of
// the schema.  Those repeats are built from the parse tree, every
// identifier quoted, so hostile names travel exactly.
#include "quillet.hpp"
#include "catalog/meta.hpp"
#include "ddl/roles.hpp"
#include "ddl/routing.hpp"
#include "ddl/statement_handlers.hpp"
#include "weft/tracelog.hpp"

// Decides whether a GRANT or REVOKE concerns the whole cluster, and repeats it for relations the
// statement did not list. Qlet_grant_check_supported and Qlet_grant_bcst_needed both walk the
// targets through global_object_involved, the first to raise errors, the second just for the
// answer. Qlet_grant_post_exec then swaps the target list and target type inside the same parse
// tree, lets DeparseGrantStmt turn the tree into SQL, and runs that text through
// RunUtilityScriptCommand. The tree is borrowed, so both fields are put back at the end.
CRV_PG_BEGIN
#include "catalog/namespace.h"
#include "lib/stringinfo.h"
#include "nodes/makefuncs.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
CRV_PG_END

namespace quillet {

namespace {

const char *verb(const GrantStmt *stmt) { return stmt->is_grant ? "GRANT" : "REVOKE"; }

// True for GRANT ... ON TABLE a, b and false for ALL TABLES IN SCHEMA, whose objects are schema
// names and not RangeVars.
bool on_listed_tables(const GrantStmt *stmt) {
    return stmt->objtype == OBJECT_TABLE && stmt->targtype == ACL_TARGET_OBJECT;
}

// The special roles must go in as bare keywords: in quotes, PUBLIC or CURRENT_USER would be read
// as the name of an ordinary role.
void append_grantee(StringInfo buf, const RoleSpec *role) {
    switch (role->roletype) {
    case ROLESPEC_CURRENT_USER: appendStringInfoString(buf, "CURRENT_USER"); break;
    case ROLESPEC_CURRENT_ROLE: appendStringInfoString(buf, "CURRENT_ROLE"); break;
    case ROLESPEC_SESSION_USER: appendStringInfoString(buf, "SESSION_USER"); break;
    case ROLESPEC_PUBLIC: appendStringInfoString(buf, "PUBLIC"); break;
    default: appendStringInfoString(buf, quote_identifier(role->rolename));
    }
}

void deparse_and_run_grant_statement(GrantStmt *stmt) {
    char *text = DeparseGrantStmt(stmt);
    WEFT_TRACE(TRACE_QUERY, "[%s%s%s] executing statement: \"%s\"", text);
    RunUtilityScriptCommand(text);
    pfree(text);
}

}  // namespace

// Writes the statement back as SQL in a palloc'd string that the caller frees. It reads objects as
// RangeVars, so a caller holding an ALL TABLES IN SCHEMA statement must first change targtype and
// objects. For example, taking the grant option for UPDATE on columns a and b of s.t from PUBLIC
// with CASCADE gives: REVOKE GRANT OPTION FOR update (a,b) ON s.t FROM PUBLIC CASCADE.
char *DeparseGrantStmt(GrantStmt *stmt) {
    Assert(on_listed_tables(stmt));
    StringInfoData buf;
    initStringInfo(&buf);
    appendStringInfoString(&buf, stmt->is_grant ? "GRANT " : "REVOKE ");
    // On a REVOKE the flag takes the grant option away, not the privilege.
    if (!stmt->is_grant && stmt->grant_option)
        appendStringInfoString(&buf, "GRANT OPTION FOR ");
    // The parser leaves the list empty for ALL PRIVILEGES; a null priv_name below means ALL with a
    // column list.
    if (stmt->privileges == nullptr)
        appendStringInfoString(&buf, "ALL PRIVILEGES ");
    ListCell *cell;
    foreach (cell, stmt->privileges) {
        auto *priv = lfirst_node(AccessPriv, cell);
        if (cell != list_head(stmt->privileges))
            appendStringInfoChar(&buf, ',');
        // Quoting a privilege name is harmless, since the grammar also accepts an identifier
        // there.
        if (priv->priv_name != nullptr)
            appendStringInfo(&buf, "%s ", quote_identifier(priv->priv_name));
        else
            appendStringInfoString(&buf, "ALL PRIVILEGES ");
        if (priv->cols != nullptr) {
            appendStringInfoChar(&buf, '(');
            ListCell *col;
            foreach (col, priv->cols) {
                if (col != list_head(priv->cols))
                    appendStringInfoChar(&buf, ',');
                appendStringInfoString(&buf, quote_identifier(strVal(lfirst(col))));
            }
            appendStringInfoString(&buf, ") ");
        }
    }
    appendStringInfoString(&buf, "ON ");
    foreach (cell, stmt->objects) {
        auto *rv = lfirst_node(RangeVar, cell);
        if (cell != list_head(stmt->objects))
            appendStringInfoChar(&buf, ',');
        // An unqualified name is resolved here through the search path and written with its
        // schema, so the text means the same table whatever search path it runs under. A missing
        // table raises an error at this point.
        const char *schema = rv->schemaname;
        if (schema == nullptr)
            schema = get_namespace_name(get_rel_namespace(RangeVarGetRelid(rv, NoLock, false)));
        appendStringInfo(&buf, "%s.%s", quote_identifier(schema), quote_identifier(rv->relname));
    }
    appendStringInfoString(&buf, stmt->is_grant ? " TO " : " FROM ");
    foreach (cell, stmt->grantees) {
        if (cell != list_head(stmt->grantees))
            appendStringInfoChar(&buf, ',');
        append_grantee(&buf, lfirst_node(RoleSpec, cell));
    }
    // The grant option trails a GRANT but leads a REVOKE, which is why the flag is tested in two
    // places.
    if (stmt->is_grant && stmt->grant_option)
        appendStringInfoString(&buf, " WITH GRANT OPTION");
    if (!stmt->is_grant && stmt->behavior == DROP_CASCADE)
        appendStringInfoString(&buf, " CASCADE");
    return buf.data;
}

// Tablespaces named by a GRANT: whether one is global, refusing a mix.
bool global_tablespace_involved(GrantStmt *stmt, bool check) {
    bool global = false;
    bool local = false;
    ListCell *cell;
    foreach (cell, stmt->objects) {
        if (IsGlobalTablespace(strVal(lfirst(cell))))
            global = true;
        else
            local = true;
    }
    // Needs the whole list scanned first: with one global and one local tablespace neither sending
    // the statement out nor keeping it here suits both.
    if (check && global && local)
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("cannot %s permissions on local and global tablespaces at the same time",
                        verb(stmt)),
                 errhint("You can issue each command separately.")));
    return global;
}

// Tells whether the statement must reach every group. With check set it also raises an error for
// target mixes and partitions; without it, those cases pass quietly and just shape the result.
bool global_object_involved(GrantStmt *stmt, bool check) {
    if (stmt->objtype == OBJECT_TABLESPACE) {
        // Computed before the role test and put on the right of the || below, so that a global
        // tablespace does not short-circuit the checks on the grantees.
        bool spaces = global_tablespace_involved(stmt, check);
        return global_role_involved(stmt->grantees, check, verb(stmt)) || spaces;
    }
    // GRANT ... ON SEQUENCE names relations as ON TABLE does.
    bool relations = stmt->objtype == OBJECT_TABLE || stmt->objtype == OBJECT_SEQUENCE;
    // Here no single relation is named, or the object is of another kind, so the grantees alone
    // decide.
    if (!relations || stmt->targtype == ACL_TARGET_ALL_IN_SCHEMA)
        return global_role_involved(stmt->grantees, check, verb(stmt));
    if (stmt->targtype != ACL_TARGET_OBJECT)
        elog(ERROR, "unrecognized GrantStmt.targtype: %d", static_cast<int>(stmt->targtype));
    bool global = false;
    bool local = false;
    ListCell *cell;
    foreach (cell, stmt->objects) {
        auto *rv = lfirst_node(RangeVar, cell);
        Oid relid = RangeVarGetRelid(rv, NoLock, true);
        // A name that resolves to nothing counts as local. Alone it keeps the statement on this
        // group; next to a sharded table it trips the mix error below when check is set.
        if (!OidIsValid(relid)) {
            local = true;
            continue;
        }
        if (IsShardedRelPart(relid)) {
            if (check)
                ereport(
                    ERROR,
                    (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                     errmsg("cannot %s permissions on partition of sharded relation \"%s\" "
                            "directly",
                            verb(stmt), rv->relname),
                     errhint("You can %s permissions on parent relation instead.", verb(stmt))));
            // Without check a partition counts on neither side, so a statement that lists nothing
            // but partitions returns false.
            continue;
        }
        if (IsGlobalRel(relid) || IsShardedRel(relid) || IsGlobalSequence(rv))
            global = true;
        else
            local = true;
    }
    // Example: a sharded table and a plain one set both flags, and the statement is refused; two
    // global tables, or a global and a sharded one, set just global and pass.
    if (check && global && local)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("cannot %s permissions on local and sharded tables at the same time",
                               verb(stmt)),
                        errhint("You can issue each command separately.")));
    return global;
}

const char *Qlet_grant_short_name(Node *node) { return verb(castNode(GrantStmt, node)); }

// Refuses column privileges such as SELECT (a) as soon as a listed table is global. The lookup
// raises an error for a missing table and leaves an AccessShareLock on each one it visits.
void Qlet_grant_post_analyze(Node *node) {
    auto *stmt = castNode(GrantStmt, node);
    if (!on_listed_tables(stmt))
        return;
    ListCell *cell;
    foreach (cell, stmt->objects) {
        Oid relid = RangeVarGetRelid(lfirst_node(RangeVar, cell), AccessShareLock, false);
        if (!IsGlobalRel(relid))
            continue;
        ListCell *priv;
        foreach (priv, stmt->privileges)
            if (lfirst_node(AccessPriv, priv)->cols != nullptr)
                ereport(ERROR,
                        (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("invalid privileges"),
                         errhint("Column-level privileges not supported for global tables.")));
        // The privilege list belongs to the whole statement, so one global table settles the
        // question and the remaining names need no look.
        break;
    }
}

void Qlet_grant_check_supported(Node *node) {
    (void)global_object_involved(castNode(GrantStmt, node), true);
}

bool Qlet_grant_bcst_needed(Node *node) {
    return global_object_involved(castNode(GrantStmt, node), false);
}

// Extends the grant to relations the statement did not name: this group's partitions of a listed
// sharded table, or the global tables of a listed schema. Statements on sequences and other
// objects need no repeat.
void Qlet_grant_post_exec(Node *node) {
    auto *stmt = castNode(GrantStmt, node);
    if (stmt->objtype != OBJECT_TABLE)
        return;
    // Kept aside because the loops overwrite stmt->objects while they walk this list.
    List *objects = stmt->objects;
    GrantTargetType targtype = stmt->targtype;
    ListCell *cell;
    if (targtype == ACL_TARGET_OBJECT) {
        foreach (cell, objects) {
            Oid relid = RangeVarGetRelid(lfirst_node(RangeVar, cell), NoLock, true);
            if (!OidIsValid(relid) || !IsShardedRel(relid))
                continue;
            // A group may hold no partition of the table. The empty list must then be skipped, or
            // the deparsed text would have nothing between ON and TO.
            stmt->objects = MakeRangeVarList(GetLocalPartitions(relid));
            if (stmt->objects != nullptr)
                deparse_and_run_grant_statement(stmt);
        }
    } else if (targtype == ACL_TARGET_ALL_IN_SCHEMA) {
        // DeparseGrantStmt accepts listed tables only, so the schema form is turned into one
        // statement per global table.
        stmt->targtype = ACL_TARGET_OBJECT;
        foreach (cell, objects) {
            ListCell *table;
            foreach (table, GetGlobalTables(strVal(lfirst(cell)))) {
                auto *info = static_cast<GlobalTableInfo *>(lfirst(table));
                stmt->objects = list_make1(makeRangeVar(info->nspname, info->relname, -1));
                deparse_and_run_grant_statement(stmt);
            }
        }
    }
    // The tree belongs to the caller, so whoever reads it next must find the original targets.
    stmt->objects = objects;
    stmt->targtype = targtype;
}

}  // namespace quillet
