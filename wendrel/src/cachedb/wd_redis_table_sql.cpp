// Column query, identifier quoting and the per-table GET/SET/DEL statements.
#include "cachedb/wd_redis_table_sql.hpp"

#include <string.h>

#include "logger/wd_log.hpp"
#include "memory/wd_allocator.hpp"
#include "object/wd_i_object.hpp"
#include "utils/wd_string.hpp"

namespace {

// Every function, type and catalog is named with its schema: CacheDB's
// user may have a search path that puts its own objects first.  Generated
// columns come back flagged: they are computed by the server and cannot be
// written.  The spelling says how a key value can be written so that one
// row has one cache key: 'i' an integer, 's' a text of a deterministic
// collation, 'o' anything else (kept as the client wrote it).  A partition
// or an inheritance child has no key here: its rows are also its parent's,
// and cached under two tables a write through one would leave the other
// stale.  The shape is a digest of the table's identity (its OID), columns
// (with their type modifiers and collations, which decide how a key is
// spelt), primary key and parents: the writes check it, so that a table changed
// since (a column added, a key column's type or the key changed, dropped and
// created again, attached as a partition or made an inheritance child) is
// learned again before anything is written with statements built for it as
// it was.  A varchar(n) key is kept as the client wrote it: the server cuts
// blanks past n, so two spellings name one row.  So is a text key of an
// EUC_JP database, the one server encoding that stores two characters of
// the client's UTF-8 as one (U+00A6 and U+FFE4).  The database's
// encoding says whether a key's names, cut as UTF-8, were cut as the server
// cuts them.  A partitioned table's key covers its partitions' rows; any other
// table's key covers only its own rows, not those of inheritance children.
// The column query also returns the table's OID: a table learned under a
// new name (renamed, or moved to another schema) is forgotten under the
// names it was learned by before.
// True when rows of the table or of one of its partitions may change after
// a write returned them: an AFTER trigger of INSERT or UPDATE (enabled or
// not: it may be enabled at any time), or a foreign key with an action
// (CASCADE, SET NULL, SET DEFAULT), which the server runs as its own AFTER
// trigger on the referenced table, so that a write there changes rows here.
// The triggers the server makes for foreign keys are counted through their
// keys.  tgtype: BEFORE 2, INSERT 4, UPDATE 16, INSTEAD 64; confupdtype and
// confdeltype: 'a' no action, 'r' restrict.
#define WD_REDIS_IN_TREE(column, relation)                                                    \
    "(" column " OPERATOR(pg_catalog.=) (" relation ")::pg_catalog.oid OR " column            \
    " OPERATOR(pg_catalog.=) ANY (SELECT p.relid FROM pg_catalog.pg_partition_tree(" relation \
    ") p))"
#define WD_REDIS_AFTER_WRITES(relation) \
    "(EXISTS (SELECT FROM pg_catalog.pg_trigger g WHERE " WD_REDIS_IN_TREE("g.tgrelid",       \
                                                                           relation)          \
    " AND NOT g.tgisinternal "                                                                \
    "AND (g.tgtype::pg_catalog.int4 OPERATOR(pg_catalog.&) 66) OPERATOR(pg_catalog.=) 0 AND " \
    "(g.tgtype::pg_catalog.int4 OPERATOR(pg_catalog.&) 20) OPERATOR(pg_catalog.<>) 0) OR "    \
    "EXISTS (SELECT FROM pg_catalog.pg_constraint f WHERE " WD_REDIS_IN_TREE("f.conrelid",    \
                                                                             relation)        \
    " AND f.contype OPERATOR(pg_catalog.=) 'f' AND (f.confupdtype OPERATOR(pg_catalog.<>) "   \
    "ALL ('{a,r}'::pg_catalog.\"char\"[]) OR f.confdeltype OPERATOR(pg_catalog.<>) ALL "       \
    "('{a,r}'::pg_catalog.\"char\"[]))))"
#define WD_REDIS_HAS_RULES(relation)                                         \
    "COALESCE((SELECT r.relhasrules FROM pg_catalog.pg_class r WHERE r.oid " \
    "OPERATOR(pg_catalog.=) " relation "), false)"
#define WD_REDIS_SHAPE(relation) \
    "(SELECT pg_catalog.md5(pg_catalog.concat(pg_catalog.string_agg(pg_catalog.concat_ws(' ', " \
    "a.attnum, a.attname, a.atttypid, a.atttypmod, a.attcollation, a.attgenerated), ',' "       \
    "ORDER BY a.attnum), (SELECT "                                                              \
    "i.indkey::pg_catalog.text FROM pg_catalog.pg_index i WHERE i.indrelid "                    \
    "OPERATOR(pg_catalog.=) " relation " AND i.indisprimary), ' ', (" relation                  \
    ")::pg_catalog.oid, (SELECT pg_catalog.string_agg(' ' OPERATOR(pg_catalog.||) "             \
    "h.inhparent::pg_catalog.oid::pg_catalog.text, '' ORDER BY h.inhseqno) FROM "               \
    "pg_catalog.pg_inherits h WHERE h.inhrelid OPERATOR(pg_catalog.=) " relation                \
    "), ' ', " WD_REDIS_AFTER_WRITES(relation) ", ' ', " WD_REDIS_HAS_RULES(relation) ")) "     \
    "FROM pg_catalog.pg_attribute a WHERE a.attrelid OPERATOR(pg_catalog.=) " relation          \
    " AND a.attnum OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped)"
// In a write, the written table: the relation of json_row's row type,
// found through the type's own row (an index look-up; pg_class has no index
// on reltype, and a scan of it in every write cost more than the write).
#define WD_REDIS_WRITTEN                                                               \
    "(SELECT t.typrelid FROM pg_catalog.pg_type t WHERE t.oid OPERATOR(pg_catalog.=) " \
    "pg_catalog.pg_typeof(json_row)::pg_catalog.oid)"

// Every operator is named with its schema: the session's search_path, which
// its role's settings decide, must not put another schema's in their place.
#define WD_REDIS_EQ " OPERATOR(pg_catalog.=) "
// For a key column, the equality operator of its primary key's operator
// class (btree strategy 3), which is what makes two keys one row: a key
// type of an extension (citext) has it outside pg_catalog.
#define WD_REDIS_KEY_EQUALITY                                                                    \
    "LEFT JOIN LATERAL (SELECT n.nspname, o.oprname FROM ROWS FROM (pg_catalog.unnest("          \
    "i.indkey::pg_catalog.int2[]), pg_catalog.unnest(i.indclass::pg_catalog.oid[])) "            \
    "AS u(k, c) JOIN pg_catalog.pg_opclass oc "                                                  \
    "ON oc.oid" WD_REDIS_EQ "u.c JOIN pg_catalog.pg_amop m ON m.amopfamily" WD_REDIS_EQ          \
    "oc.opcfamily AND m.amoplefttype" WD_REDIS_EQ "oc.opcintype AND m.amoprighttype" WD_REDIS_EQ \
    "oc.opcintype AND m.amopstrategy" WD_REDIS_EQ                                                \
    "3 JOIN pg_catalog.pg_operator o ON o.oid" WD_REDIS_EQ                                       \
    "m.amopopr JOIN pg_catalog.pg_namespace n ON n.oid" WD_REDIS_EQ                              \
    "o.oprnamespace WHERE u.k" WD_REDIS_EQ "a.attnum LIMIT 1) eq ON true"
const char k_meta_query[] =
    "SELECT a.attname, COALESCE(i.indisprimary, false) AS indisprimary, "
    "a.attgenerated OPERATOR(pg_catalog.<>) '' AS generated, CASE WHEN a.atttypid"
    " OPERATOR(pg_catalog.=) ANY ('{20,21,23}'::pg_catalog.oid[]) THEN 'i' "
    "WHEN (a.atttypid" WD_REDIS_EQ "25 OR (a.atttypid" WD_REDIS_EQ
    "1043 AND a.atttypmod"
    " OPERATOR(pg_catalog.<) 0)) AND pg_catalog.getdatabaseencoding() OPERATOR(pg_catalog.<>) "
    "'EUC_JP' AND COALESCE((SELECT c.collisdeterministic FROM "
    "pg_catalog.pg_collation c WHERE c.oid" WD_REDIS_EQ
    "a.attcollation), true) THEN 's' ELSE 'o' "
    "END::pg_catalog.\"char\" AS spelling, (SELECT r.relkind" WD_REDIS_EQ
    "'p' FROM "
    "pg_catalog.pg_class r WHERE r.oid" WD_REDIS_EQ "a.attrelid) AS partitioned, " WD_REDIS_SHAPE(
        "pg_catalog.to_regclass($1)") " AS shape, pg_catalog.getdatabaseencoding()" WD_REDIS_EQ
                                      "'UTF8' AS utf8, a.attrelid AS relid, eq.nspname AS "
                                      "eq_schema, eq.oprname AS eq_name, " WD_REDIS_AFTER_WRITES(
                                          "a.attrelid") " AS after_writes, " WD_REDIS_HAS_RULES("a.attrelid") " AS has_rules "
                                      "FROM pg_catalog.pg_attribute a "
                                      "LEFT JOIN pg_catalog.pg_index i ON (i.indisprimary AND "
                                      "i.indisvalid AND \ti.indrelid" WD_REDIS_EQ
                                      "a.attrelid AND a.attnum" WD_REDIS_EQ
                                      "ANY(i.indkey) AND NOT EXISTS (SELECT FROM "
                                      "pg_catalog.pg_inherits h WHERE h.inhrelid" WD_REDIS_EQ
                                      "a.attrelid)) " WD_REDIS_KEY_EQUALITY " WHERE a.attrelid" WD_REDIS_EQ
                                      "pg_catalog.to_regclass($1) AND "
                                      "a.attnum OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped "
                                      "ORDER BY a.attnum;";

// The statements name exactly the row of the key: ONLY keeps an inheritance
// parent's statements off its children's rows (its key does not cover them),
// and a write whose key meets more than one row fails as a whole ("more than
// one row returned by a subquery", 21000) instead of changing them all.
// True when the table still has the shape %s; otherwise the error 21000.
const char k_shape_check[] =
    " AND (SELECT true FROM pg_catalog.generate_series(1, CASE WHEN " WD_REDIS_SHAPE(
        WD_REDIS_WRITTEN) " OPERATOR(pg_catalog.=) '%s' THEN 1 ELSE 2 END))";

const char k_get_query[] =
    "SELECT pg_catalog.row_to_json(target.*) FROM %s%s as target JOIN "
    "pg_catalog.json_populate_record(NULL::%s, $1::pg_catalog.json) AS json_row ON %s;";
// The write checks the shape once, in its source row: checked in both WHEN
// clauses, the server set the check's subplans up twice in every write.
const char k_set_query[] =
    "MERGE INTO %s%s target USING (SELECT * FROM pg_catalog.json_populate_record(NULL::%s, "
    "$1::pg_catalog.json) AS json_row WHERE true%s) AS json_row ON %s WHEN MATCHED AND (SELECT "
    "true FROM %s%s AS other WHERE %s) THEN UPDATE SET %s WHEN NOT MATCHED THEN INSERT (%s) "
    "VALUES (%s) RETURNING pg_catalog.row_to_json(target.*);";
const char k_del_query[] =
    "DELETE FROM %s%s as target USING pg_catalog.json_populate_record(NULL::%s, "
    "$1::pg_catalog.json) AS json_row WHERE %s AND (SELECT true FROM %s%s AS other WHERE %s)%s "
    "RETURNING pg_catalog.row_to_json(target.*);";

bool append_text(wd_buffer *buffer, const char *text, size_t length) {
    return wd_buffer_append(buffer, wd_memref{text, length});
}

// One column: the format with each "%s" replaced by the quoted name.
bool append_formatted(wd_buffer *buffer, const char *format, const char *name) {
    const char *rest = format;
    for (const char *hole; (hole = strstr(rest, "%s")) != nullptr; rest = hole + 2) {
        if (!append_text(buffer, rest, hole - rest) ||
            wd_redis_quote_ident(buffer, name, strlen(name)) != 0)
            return false;
    }
    return append_text(buffer, rest, strlen(rest));
}

bool append_list(wd_buffer *buffer, const wd_rt_names *names, const char *format,
                 const char *separator) {
    for (uint32_t i = 0; names != nullptr && i < names->count; ++i) {
        if (!wd_buffer_empty(buffer) && !append_text(buffer, separator, strlen(separator)))
            return false;
        if (!append_formatted(buffer, format, names->items[i]))
            return false;
    }
    return true;
}

// The key condition: alias.key OPERATOR(...) json_row.key for each key
// column, joined by AND; a column without an operator of its own (none
// given) compares with the catalog's.
char *internal__key_condition(const wd_rt_names *key, const wd_rt_names *ops, const char *alias) {
    wd_buffer buffer;
    if (!wd_buffer_init(&buffer, 64))
        return nullptr;
    bool ok = true;
    for (uint32_t i = 0; ok && key != nullptr && i < key->count; ++i) {
        const char *op = ops != nullptr && i < ops->count && ops->items[i] != nullptr
                             ? ops->items[i]
                             : "OPERATOR(pg_catalog.=)";
        const char *name = key->items[i];
        ok = (i == 0 || append_text(&buffer, " AND ", 5)) &&
             append_text(&buffer, alias, strlen(alias)) && append_text(&buffer, ".", 1) &&
             wd_redis_quote_ident(&buffer, name, strlen(name)) == 0 &&
             append_text(&buffer, " ", 1) && append_text(&buffer, op, strlen(op)) &&
             append_text(&buffer, " json_row.", 10) &&
             wd_redis_quote_ident(&buffer, name, strlen(name)) == 0;
    }
    if (!ok || !append_text(&buffer, "", 1)) {
        wd_log_error("do_format_columns: failed to print");
        wd_buffer_deinit(&buffer);
        return nullptr;
    }
    return buffer.ptr;
}

}  // namespace

const char *wd_redis_meta_query() { return k_meta_query; }

char *wd_redis_format_operator(const char *schema, size_t schema_length, const char *name,
                               size_t name_length) {
    // The server allows only these characters in an operator's name, at
    // most 63 of them: anything else never reaches a statement.
    static const char k_operator_chars[] = "+-*/<>=~!@#%^&|`?";
    if (name_length == 0 || name_length > 63)
        return nullptr;
    for (size_t i = 0; i < name_length; ++i)
        if (name[i] == '\0' || strchr(k_operator_chars, name[i]) == nullptr)
            return nullptr;
    wd_buffer buffer;
    if (!wd_buffer_init(&buffer, schema_length + name_length + 16))
        return nullptr;
    if (!append_text(&buffer, "OPERATOR(", 9) ||
        wd_redis_quote_ident(&buffer, schema, schema_length) != 0 ||
        !append_text(&buffer, ".", 1) || !append_text(&buffer, name, name_length) ||
        !append_text(&buffer, ")", 2)) {  // with the NUL
        wd_buffer_deinit(&buffer);
        return nullptr;
    }
    return buffer.ptr;
}

int wd_redis_quote_ident(wd_buffer *buffer, const char *text, size_t length) {
    // No server name holds a NUL, and a C string ends at one: a statement
    // built from such a name would lose its tail.
    if (length && memchr(text, '\0', length) != nullptr)
        return WD_OBJECT_INCORRECT_DATA;
    if (!append_text(buffer, "\"", 1))
        return WD_OBJECT_NO_MEMORY;
    for (size_t start = 0; start < length;) {
        const char *quote = static_cast<const char *>(memchr(text + start, '"', length - start));
        size_t end = quote ? static_cast<size_t>(quote - text) + 1 : length;
        if (!append_text(buffer, text + start, end - start))
            return WD_OBJECT_NO_MEMORY;
        if (quote != nullptr && !append_text(buffer, "\"", 1))  // the doubling
            return WD_OBJECT_NO_MEMORY;
        start = end;
    }
    return append_text(buffer, "\"", 1) ? 0 : WD_OBJECT_NO_MEMORY;
}

int wd_redis_quote_qualified(wd_buffer *buffer, const char *first, size_t first_length,
                             const char *second, size_t second_length) {
    int status = wd_redis_quote_ident(buffer, first, first_length);
    if (status == 0)
        status = append_text(buffer, ".", 1) ? 0 : WD_OBJECT_NO_MEMORY;
    if (status == 0)
        status = wd_redis_quote_ident(buffer, second, second_length);
    return status;
}

char *do_format_columns(const wd_rt_names *first, const wd_rt_names *second, const char *format,
                        const char *separator) {
    wd_buffer buffer;
    if (!wd_buffer_init(&buffer, 32) || !append_list(&buffer, first, format, separator) ||
        !append_list(&buffer, second, format, separator) || !append_text(&buffer, "", 1)) {
        wd_log_error("do_format_columns: failed to print");
        wd_buffer_deinit(&buffer);
        return nullptr;
    }
    return buffer.ptr;  // the NUL-terminated text, handed over with its memory
}

bool wd_redis_fill_table_queries(const char *relation, size_t length, const wd_rt_names *key,
                                 const wd_rt_names *other, wd_rt_sql *queries, bool partitioned,
                                 const char *shape, const wd_rt_names *key_ops) {
    wd_assert(relation != nullptr);
    wd_assert(!queries->get && !queries->set && !queries->del);
    // The relation text is a view into the request's buffer: copy it with a NUL.
    char *r = static_cast<char *>(wd_malloc(length + 1));
    if (r != nullptr) {
        memcpy(r, relation, length);
        r[length] = '\0';
    }
    char *k = internal__key_condition(key, key_ops, "target");
    char *o = internal__key_condition(key, key_ops, "other");
    char *u = do_format_columns(key, other, "%s=json_row.%s", ", ");
    char *c = do_format_columns(key, other, "%s", ", ");
    char *v = do_format_columns(key, other, "json_row.%s", ", ");
    bool ok = r && k && o && u && c && v;
    const char *only = partitioned ? "" : "ONLY ";
    // The digest is the server's own hex text; anything else is never
    // written into a statement.
    bool hex =
        shape != nullptr && shape[0] != '\0' && strspn(shape, "0123456789abcdef") == strlen(shape);
    char *check = hex ? wd_sprintf(k_shape_check, shape) : wd_strdup("");
    ok = ok && check;
    if (!ok) {
        wd_log_error("%s: failed to format query parts for a table: %.*s",
                     "wd_redis_fill_table_queries", static_cast<int>(length), relation);
    } else {
        queries->get = wd_sprintf(k_get_query, only, r, r, k);
        queries->set = wd_sprintf(k_set_query, only, r, r, check, k, only, r, o, u, c, v);
        queries->del = wd_sprintf(k_del_query, only, r, r, k, only, r, o, check);
        ok = queries->get && queries->set && queries->del;
        if (!ok) {
            wd_log_error("%s: failed to form a crud queries for a table: %.*s",
                         "wd_redis_fill_table_queries", static_cast<int>(length), relation);
            wd_free(queries->get);
            wd_free(queries->set);
            wd_free(queries->del);
            *queries = wd_rt_sql{};
        }
    }
    wd_free(r);
    wd_free(check);
    wd_free(k);
    wd_free(o);
    wd_free(u);
    wd_free(c);
    wd_free(v);
    return ok;
}
