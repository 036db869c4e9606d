// Access privileges compared across groups: every group's aclitem array is
// split into (grantee, privileges, grantor) items, the items are mapped to
// the groups that hold them, and each grantee whose items are not held by
// every group is described in one text.
#include "checkup/checkup_handlers.hpp"

// Compares an object's privilege lists between groups and reports the differences as one error.
// create_atlas takes one ACL text per row, parse_acl_items cuts it into string triples, and
// record_item merges these into a list of grantees, each with its distinct items and the groups
// that hold them. Items are compared as text; only the privilege letters go through the server's
// aclitem input, when describe_item turns them into words. Grantees and items are reported in the
// order in which they were first met.
CRV_PG_BEGIN
#include "catalog/pg_authid.h"
#include "catalog/pg_type.h"
#include "miscadmin.h"
#include "nodes/miscnodes.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/fmgrprotos.h"
#include "lib/stringinfo.h"
CRV_PG_END

namespace quillet {

namespace {

// The atlas key of an item: privilege letters and grantor, both kept whole
// (a quoted grantor may be longer than a role name).
struct privileges_and_granter {
    char *privileges_str;
    char *granter;
};

struct privileges_to_nodes {
    privileges_and_granter key;
    List *rgids;
};

struct user_rights {
    char *grantee;
    List *items;  // of privileges_to_nodes *
};

bool match_privileges_and_granter(const privileges_and_granter &a,
                                  const privileges_and_granter &b) {
    return strcmp(a.privileges_str, b.privileges_str) == 0 && strcmp(a.granter, b.granter) == 0;
}

[[noreturn]] void acl_corrupted(const char *text) {
    ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED), errmsg("ACL string corrupted: %s", text)));
    pg_unreachable();
}

// The end of a role name that may be written in the aclitem's own quoted
// form ("a""b"): the first `stop` character outside quotes, or NULL.
const char *role_name_end(const char *p, char stop) {
    bool quoted = false;
    for (; *p != '\0'; p++) {
        // A doubled quote inside a quoted name flips the flag twice and leaves it as it was. In
        // "a=b"=r/postgres the first equals sign is inside quotes and is passed over; the second
        // is returned.
        if (*p == '"')
            quoted = !quoted;
        else if (!quoted && *p == stop)
            return p;
    }
    return nullptr;
}

// The items of one group's ACL text; the array's own quoting is removed by
// the array input, the role names keep theirs (they serve as keys only).
List *parse_acl_items(const char *acl_text) {
    if (strchr(acl_text, '{') == nullptr)
        acl_corrupted(acl_text);
    ErrorSaveContext escontext = {T_ErrorSaveContext, false, false, nullptr};
    Datum array;
    if (!read_text_array(acl_text, reinterpret_cast<Node *>(&escontext), &array))
        acl_corrupted(acl_text);
    Datum *elems;
    bool *nulls;
    int count;
    deconstruct_array_builtin(DatumGetArrayTypeP(array), TEXTOID, &elems, &nulls, &count);
    List *items = NIL;
    for (int i = 0; i < count; i++) {
        if (nulls[i])
            acl_corrupted(acl_text);
        char *item = TextDatumGetCString(elems[i]);
        const char *eq = role_name_end(item, '=');
        // No privilege letter is a slash, so the first one after the equals sign starts the
        // grantor, and later slashes belong to the grantor's name. alice=rw/bob gives alice, rw
        // and bob.
        const char *slash = eq != nullptr ? strchr(eq + 1, '/') : nullptr;
        if (slash == nullptr || slash[1] == '\0')
            acl_corrupted(acl_text);
        auto *parsed = static_cast<char **>(palloc(3 * sizeof(char *)));
        // An item with nothing before the equals sign is a grant to PUBLIC. The word cannot clash
        // with a role, since the server reserves that role name.
        parsed[0] = eq == item ? pstrdup("public") : pnstrdup(item, eq - item);
        parsed[1] = pnstrdup(eq + 1, slash - eq - 1);
        parsed[2] = pstrdup(slash + 1);
        items = lappend(items, parsed);
    }
    return items;
}

user_rights *find_user(List *users, const char *grantee) {
    ListCell *lc;
    foreach (lc, users) {
        auto *user = static_cast<user_rights *>(lfirst(lc));
        if (strcmp(user->grantee, grantee) == 0)
            return user;
    }
    return nullptr;
}

// If groups 1 and 2 hold alice=r/bob and group 3 holds alice=rw/bob, alice gets two items: r from
// bob with {1, 2} and rw from bob with {3}. The letters are compared as a whole, so rw does not
// count as holding r. The parsed strings are kept by pointer, not copied, and must live as long as
// the list.
void record_item(List **users, char **parsed, int rgid) {
    user_rights *user = find_user(*users, parsed[0]);
    if (user == nullptr) {
        user = static_cast<user_rights *>(palloc0(sizeof(user_rights)));
        user->grantee = parsed[0];
        *users = lappend(*users, user);
    }
    privileges_and_granter key = {parsed[1], parsed[2]};
    ListCell *lc;
    foreach (lc, user->items) {
        auto *item = static_cast<privileges_to_nodes *>(lfirst(lc));
        if (match_privileges_and_granter(item->key, key)) {
            // A group that repeats an item is counted once; otherwise the length of rgids could
            // reach nrows while some group lacks the item.
            item->rgids = list_append_unique_int(item->rgids, rgid);
            return;
        }
    }
    auto *item = static_cast<privileges_to_nodes *>(palloc0(sizeof(privileges_to_nodes)));
    item->key = key;
    item->rgids = list_make1_int(rgid);
    user->items = lappend(user->items, item);
}

// The host's names of the privilege bits, in bit order.
const char *const kRightNames[] = {
    "INSERT", "SELECT", "UPDATE",    "DELETE",  "TRUNCATE", "REFERENCES",   "TRIGGER",  "EXECUTE",
    "USAGE",  "CREATE", "TEMPORARY", "CONNECT", "SET",      "ALTER SYSTEM", "MAINTAIN",
};
// A name's position in the array is its bit number, so a new name has to go at the place of its
// bit. describe_item prints nothing for a privilege bit past the last name.
constexpr int kRightCount = sizeof(kRightNames) / sizeof(kRightNames[0]);

const char *convert_aclright_to_string_ext(int bit) { return kRightNames[bit]; }

// The privilege bits of a letter string, through the host's aclitem input
// (the superuser as grantor, PUBLIC as grantee).
AclMode aclparse_ext(const char *letters, const char *superuser, Node *escontext) {
    // Only the letters come from the item. Its grantee and grantor may be roles that exist only in
    // another group, and aclitemin fails on a role it cannot find here.
    char *text = psprintf("=%s/%s", letters, superuser);
    Datum item;
    if (!DirectInputFunctionCallSafe(aclitemin, text, InvalidOid, -1, escontext, &item))
        acl_corrupted(text);
    const AclItem *acl = reinterpret_cast<const AclItem *>(DatumGetPointer(item));
    return acl->ai_privs;
}

void describe_item(StringInfo out, const privileges_to_nodes *item, const char *superuser,
                   Node *escontext) {
    AclMode privs = aclparse_ext(item->key.privileges_str, superuser, escontext);
    StringInfoData rights;
    initStringInfo(&rights);
    int nrights = 0;
    for (int bit = 0; bit < kRightCount; bit++) {
        if ((privs & (AclMode(1) << bit)) == 0)
            continue;
        // The grant option of a privilege sits 32 bits above the privilege: SELECT is bit 1 and
        // its grant option bit 33. The letters r*w print as SELECT WITH GRANT OPTION, UPDATE.
        appendStringInfo(&rights, "%s%s%s", nrights++ > 0 ? ", " : "",
                         convert_aclright_to_string_ext(bit),
                         (privs & (AclMode(1) << (bit + 32))) ? " WITH GRANT OPTION" : "");
    }
    if (nrights <= 1)
        appendStringInfo(out, " privilege %s granted by %s", rights.data, item->key.granter);
    else
        appendStringInfo(out, " privileges {%s} granted by %s", rights.data, item->key.granter);
    appendStringInfoString(out, list_length(item->rgids) == 1 ? " on node {" : " on nodes {");
    ListCell *lc;
    foreach (lc, item->rgids)
        appendStringInfo(out, "%s%d", foreach_current_index(lc) > 0 ? ", " : "", lfirst_int(lc));
    appendStringInfoChar(out, '}');
}

}  // namespace

void create_atlas(check_context *ctx, int k, char ***values) {
    List *users = NIL;
    for (int row = 0; row < ctx->nrows; row++) {
        if (values[row][k] == nullptr)
            continue;  // the default ACL
        List *items = parse_acl_items(values[row][k]);
        ListCell *lc;
        foreach (lc, items)
            record_item(&users, static_cast<char **>(lfirst(lc)), row_rgid(ctx, row));
    }
    // The list is empty when each ACL is null or has no items, and then there is no error. If only
    // some are null, those groups add no items, so what the others hold falls short of nrows and
    // is reported.
    if (users == NIL)
        return;

    // The bootstrap superuser can be renamed, so its name is looked up, and it is quoted because
    // aclitemin parses it as part of an item.
    char *superuser_name = GetUserNameFromId(BOOTSTRAP_SUPERUSERID, true);
    CHECKUP_ASSERT(superuser_name, "bootstrap superuser not found");
    const char *superuser = quote_identifier(superuser_name);
    StringInfoData report;
    initStringInfo(&report);
    ListCell *lc;
    foreach (lc, users) {
        auto *user = static_cast<user_rights *>(lfirst(lc));
        StringInfoData text;
        initStringInfo(&text);
        appendStringInfo(&text, "\nUser \"%s\" has", user->grantee);
        List *covered = NIL;
        int differing = 0;
        ListCell *ic;
        foreach (ic, user->items) {
            auto *item = static_cast<privileges_to_nodes *>(lfirst(ic));
            // The length test relies on each row coming from a different group. An item held
            // everywhere stays out of both the text and the covered list.
            if (list_length(item->rgids) == ctx->nrows)
                continue;
            if (differing++ > 0)
                appendStringInfoChar(&text, ',');
            describe_item(&text, item, superuser, ctx->call_context);
            covered = list_concat_unique_int(covered, item->rgids);
        }
        if (differing == 0)
            continue;
        // With groups 1, 2 and 3, alice=r/bob in 1 and 2 and nothing for alice in 3, the text
        // reads: User "alice" has privilege SELECT granted by bob on nodes {1, 2}, but not on node
        // {3}. If group 3 holds rw instead, the covered list is complete and the last part is
        // dropped.
        if (list_length(covered) < ctx->nrows) {
            List *missing = NIL;
            for (int row = 0; row < ctx->nrows; row++)
                if (!list_member_int(covered, row_rgid(ctx, row)))
                    missing = lappend_int(missing, row_rgid(ctx, row));
            appendStringInfoString(
                &text, list_length(missing) == 1 ? ", but not on node" : ", but not on nodes");
            ListCell *mc;
            foreach (mc, missing)
                appendStringInfo(&text, "%s%d", foreach_current_index(mc) > 0 ? ", " : " {",
                                 lfirst_int(mc));
            appendStringInfoChar(&text, '}');
        }
        appendStringInfoChar(&text, '.');
        appendStringInfoString(&report, text.data);
    }
    if (report.len == 0)
        return;
    List *all = NIL;
    for (int row = 0; row < ctx->nrows; row++)
        all = lappend_int(all, row_rgid(ctx, row));
    append_error(ctx->em,
                 create_error_detail(kDetailNotInJson | kDetailWithoutNodes, report.data, all));
}

}  // namespace quillet
