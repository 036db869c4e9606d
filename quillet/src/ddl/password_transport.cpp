// A global user's password on its way to the other groups.  The statement
// text sent there has the password literal replaced by NULL; the password
// itself travels as COPY data to a view of the extension whose trigger
// registers the user, sets the password and refreshes the mappings.  COPY
// data is neither logged by log_statement nor shown in pg_stat_activity.
#include "quillet.hpp"
#include "catalog/meta.hpp"
#include "ddl/roles.hpp"
#include "ddl/routing.hpp"
#include "sql_runner/sql.hpp"

CRV_PG_BEGIN
#include "catalog/namespace.h"
#include "catalog/pg_namespace.h"
#include "access/reloptions.h"
#include "catalog/pg_user_mapping.h"
#include "commands/defrem.h"
#include "foreign/foreign.h"
#include "commands/user.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "libpq/crypt.h"
#include "nodes/makefuncs.h"
#include "parser/parse_node.h"
#include "parser/scanner.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/syscache.h"

PGDLLEXPORT Datum set_global_user_password(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum replace_user_mapping(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(set_global_user_password);
PG_FUNCTION_INFO_V1(replace_user_mapping);
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

bool starts_with_word(const char *text, const char *word) {
    size_t len = strlen(word);
    return pg_strncasecmp(text, word, len) == 0 &&
           !(isalnum(static_cast<unsigned char>(text[len])) || text[len] == '_');
}

// Start offsets of the tokens of `text`, up to `max`.
int token_starts(const char *text, int *starts, int max) {
    core_yy_extra_type extra;
    core_yyscan_t scanner = scanner_init(text, &extra, &ScanKeywords, ScanKeywordTokens);
    int count = 0;
    core_YYSTYPE value;
    YYLTYPE location;
    while (count < max && core_yylex(&value, &location, scanner) != 0)
        starts[count++] = location;
    scanner_finish(scanner);
    return count;
}

// Binary COPY: an error raised while a row is stored quotes the row in its
// context only in text format, and that row holds the password.
void append_int(StringInfo buf, uint32 value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        appendStringInfoChar(buf, static_cast<char>((value >> shift) & 0xff));
}

void append_binary_field(StringInfo buf, const char *value) {
    if (value == nullptr) {
        append_int(buf, 0xffffffffu, 4);
        return;
    }
    int len = static_cast<int>(strlen(value));
    append_int(buf, static_cast<uint32>(len), 4);
    appendBinaryStringInfo(buf, value, len);
}

// The role that sent the passwords of the COPY now running, or InvalidOid.
Oid password_sender = InvalidOid;

Oid schema_owner(Oid nspid) {
    HeapTuple tuple = SearchSysCache1(NAMESPACEOID, ObjectIdGetDatum(nspid));
    if (!HeapTupleIsValid(tuple))
        elog(ERROR, "cache lookup failed for namespace %u", nspid);
    Oid owner = reinterpret_cast<Form_pg_namespace>(GETSTRUCT(tuple))->nspowner;
    ReleaseSysCache(tuple);
    return owner;
}

}  // namespace

bool IsGlobalUserPasswordCopy(const Node *stmt) {
    if (!IsA(stmt, CopyStmt))
        return false;
    const auto *copy = castNode(CopyStmt, stmt);
    // Nothing of the session's own runs as the schema owner: no WHERE
    // clause, no program or file.
    return copy->is_from && copy->filename == nullptr && copy->whereClause == nullptr &&
           copy->relation != nullptr && copy->relation->schemaname != nullptr &&
           strcmp(copy->relation->schemaname, "quillet") == 0 &&
           strcmp(copy->relation->relname, "global_user_passwords") == 0;
}

void BeginGlobalUserPasswordCopy(PasswordCopyState *state) {
    Oid nspid = get_namespace_oid("quillet", false);
    GetUserIdAndSecContext(&state->saved_user, &state->saved_context);
    password_sender = state->saved_user;
    SetUserIdAndSecContext(schema_owner(nspid),
                           state->saved_context | SECURITY_LOCAL_USERID_CHANGE);
}

void EndGlobalUserPasswordCopy(const PasswordCopyState *state) {
    SetUserIdAndSecContext(state->saved_user, state->saved_context);
    password_sender = InvalidOid;
}

char *RedactPasswordAt(const char *text, int location, const char *value_text) {
    const char *option = text + location;
    // ENCRYPTED PASSWORD 'x', PASSWORD 'x', PASSWORD NULL; a Unicode literal
    // may be followed by UESCAPE and its own literal.
    int starts[6];
    int count = token_starts(option, starts, 6);
    int value = starts_with_word(option, "ENCRYPTED") ? 2 : 1;
    if (count <= value || starts_with_word(option + starts[value], "NULL"))
        return pstrdup(text);
    int after = value + 1;
    if (after < count && starts_with_word(option + starts[after], "UESCAPE"))
        after += 2;
    int end = after < count ? starts[after] : static_cast<int>(strlen(option));
    // The whole option is replaced: ENCRYPTED PASSWORD NULL is no syntax.
    StringInfoData buf;
    initStringInfo(&buf);
    appendBinaryStringInfo(&buf, text, location);
    appendStringInfo(&buf, "PASSWORD %s ", value_text != nullptr ? value_text : "NULL");
    appendStringInfoString(&buf, option + end);
    return buf.data;
}

void RedactBroadcastPassword(Node *stmt) {
    List *options = IsA(stmt, CreateRoleStmt) ? castNode(CreateRoleStmt, stmt)->options
                                              : castNode(AlterRoleStmt, stmt)->options;
    ListCell *cell;
    foreach (cell, options) {
        auto *option = lfirst_node(DefElem, cell);
        if (strcmp(option->defname, "password") == 0 && option->arg != nullptr)
            SetBroadcastRedaction(option->location);
    }
}

void HashBroadcastPassword(Node *stmt) {
    bool create = IsA(stmt, CreateRoleStmt);
    List *options =
        create ? castNode(CreateRoleStmt, stmt)->options : castNode(AlterRoleStmt, stmt)->options;
    const char *role = create ? castNode(CreateRoleStmt, stmt)->role
                              : get_rolespec_name(castNode(AlterRoleStmt, stmt)->role);
    ListCell *cell;
    foreach (cell, options) {
        auto *option = lfirst_node(DefElem, cell);
        if (strcmp(option->defname, "password") != 0 || option->arg == nullptr)
            continue;
        const char *password = strVal(option->arg);
        if (get_password_type(password) != PASSWORD_TYPE_PLAINTEXT)
            continue;
        char *hashed =
            encrypt_password(static_cast<PasswordType>(Password_encryption), role, password);
        SetBroadcastRedaction(option->location, MemoryContextStrdup(CurTransactionContext,
                                                                    quote_literal_cstr(hashed)));
    }
}

void SendGlobalUserPassword(const char *name, const char *password) {
    StringInfoData data;
    initStringInfo(&data);
    appendBinaryStringInfo(&data, "PGCOPY\n\377\r\n\0", 11);
    append_int(&data, 0, 4);  // flags
    append_int(&data, 0, 4);  // header extension length
    append_int(&data, 2, 2);  // fields in the row
    append_binary_field(&data, name);
    append_binary_field(&data, password);
    append_int(&data, 0xffffu, 2);  // end of data
    const char *command =
        "COPY quillet.global_user_passwords (rolname, password) FROM STDIN (FORMAT binary)";
    List *groups = GetRepgroups();
    ListCell *cell;
    foreach (cell, groups) {
        int rgid = lfirst_int(cell);
        if (rgid == MyRgid)
            continue;
        ExCopyCommand(rgid, command, data.data, data.len);
        (void)ExWaitAsync(rgid);
    }
    pfree(data.data);
}

}  // namespace quillet

// quillet.set_global_user_password(rolname, password): ALTER ROLE ...
// PASSWORD run from its parse tree, with the rights of the caller.  The
// receiving groups set a global user's password through it, so that no
// statement text holding the password exists there to be shown by plan
// logging, statement statistics or an error context.
Datum set_global_user_password(PG_FUNCTION_ARGS) {
    if (PG_ARGISNULL(0))
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("role name cannot be NULL")));
    RoleSpec *role = makeNode(RoleSpec);
    role->roletype = ROLESPEC_CSTRING;
    role->rolename = text_to_cstring(PG_GETARG_TEXT_PP(0));
    role->location = -1;
    Node *password =
        PG_ARGISNULL(1)
            ? nullptr
            : reinterpret_cast<Node *>(makeString(text_to_cstring(PG_GETARG_TEXT_PP(1))));
    AlterRoleStmt *stmt = makeNode(AlterRoleStmt);
    stmt->role = role;
    stmt->options = list_make1(makeDefElem(pstrdup("password"), password, -1));
    stmt->action = 1;
    // Under a COPY of passwords the rights are those of the role that sent
    // them, not of the schema owner the COPY runs as.
    Oid saved_user;
    int saved_context;
    GetUserIdAndSecContext(&saved_user, &saved_context);
    if (OidIsValid(quillet::password_sender))
        SetUserIdAndSecContext(quillet::password_sender, saved_context);
    ParseState *pstate = make_parsestate(nullptr);
    (void)AlterRole(pstate, stmt);
    free_parsestate(pstate);
    SetUserIdAndSecContext(saved_user, saved_context);
    PG_RETURN_VOID();
}

// quillet.replace_user_mapping(rolname, srvname, password): the role's
// mapping for the server holds OPTIONS (user rolname[, password]) and no
// other, made from parse trees: as statement text the password would reach
// statement statistics and plan logging.  An existing mapping is altered,
// not made anew: it keeps its identity, so the links of a global user that
// changes its own password stay open until the transaction ends.  Revoked
// from PUBLIC; the extension's functions call it.
Datum replace_user_mapping(PG_FUNCTION_ARGS) {
    if (PG_ARGISNULL(0) || PG_ARGISNULL(1))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                        errmsg("role and server names cannot be NULL")));
    char *rolname = text_to_cstring(PG_GETARG_TEXT_PP(0));
    char *srvname = text_to_cstring(PG_GETARG_TEXT_PP(1));
    char *password = PG_ARGISNULL(2) ? nullptr : text_to_cstring(PG_GETARG_TEXT_PP(2));
    RoleSpec *role = makeNode(RoleSpec);
    role->roletype = ROLESPEC_CSTRING;
    role->rolename = rolname;
    role->location = -1;

    Oid userid = get_role_oid(rolname, false);
    Oid serverid = GetForeignServerByName(srvname, false)->serverid;
    HeapTuple tuple = SearchSysCache2(USERMAPPINGUSERSERVER, ObjectIdGetDatum(userid),
                                      ObjectIdGetDatum(serverid));
    if (!HeapTupleIsValid(tuple)) {
        List *options = list_make1(
            makeDefElem(pstrdup("user"), reinterpret_cast<Node *>(makeString(rolname)), -1));
        if (password != nullptr)
            options =
                lappend(options, makeDefElem(pstrdup("password"),
                                             reinterpret_cast<Node *>(makeString(password)), -1));
        CreateUserMappingStmt *create = makeNode(CreateUserMappingStmt);
        create->user = role;
        create->servername = srvname;
        create->options = options;
        (void)CreateUserMapping(create);
        PG_RETURN_VOID();
    }
    bool isnull;
    Datum current =
        SysCacheGetAttr(USERMAPPINGUSERSERVER, tuple, Anum_pg_user_mapping_umoptions, &isnull);
    List *old = isnull ? NIL : untransformRelOptions(current);
    ReleaseSysCache(tuple);
    bool had_user = false;
    bool had_password = false;
    List *options = NIL;
    ListCell *cell;
    foreach (cell, old) {
        auto *option = lfirst_node(DefElem, cell);
        if (strcmp(option->defname, "user") == 0)
            had_user = true;
        else if (strcmp(option->defname, "password") == 0)
            had_password = true;
        else
            options = lappend(
                options, makeDefElemExtended(nullptr, option->defname, nullptr, DEFELEM_DROP, -1));
    }
    options = lappend(options, makeDefElemExtended(nullptr, pstrdup("user"),
                                                   reinterpret_cast<Node *>(makeString(rolname)),
                                                   had_user ? DEFELEM_SET : DEFELEM_ADD, -1));
    if (password != nullptr)
        options =
            lappend(options, makeDefElemExtended(nullptr, pstrdup("password"),
                                                 reinterpret_cast<Node *>(makeString(password)),
                                                 had_password ? DEFELEM_SET : DEFELEM_ADD, -1));
    else if (had_password)
        options = lappend(
            options, makeDefElemExtended(nullptr, pstrdup("password"), nullptr, DEFELEM_DROP, -1));
    AlterUserMappingStmt *alter = makeNode(AlterUserMappingStmt);
    alter->user = role;
    alter->servername = srvname;
    alter->options = options;
    (void)AlterUserMapping(alter);
    PG_RETURN_VOID();
}
