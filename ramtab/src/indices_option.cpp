// The "indices" option of an in-memory table: its grammar, and the option
// validator of the foreign-data wrapper.
//
//   value      := list [ ";" ]
//   list       := definition { "," definition }
//   definition := [ UNIQUE ] "(" field { "," field } ")"
//   field      := name [ COLLATE qualified ] [ qualified ] [ ASC | DESC ]
//   qualified  := name { "." name }
//
// Names follow the server's identifier rules (unquoted names are folded to
// lower case, double quotes keep them).  Keywords are matched without regard
// to case and, as unquoted names, may not stand for columns.
#include "table.hpp"

// Turns the option text into a list of ParsedIndex, each with its ParsedField entries in written
// order, using a recursive-descent parser that looks one token ahead. The parser only records
// where it failed; parse_indices_option raises that as an SQL error, so its callers get complete
// lists. The validator runs the same parse and then applies rules the grammar lacks: a single
// definition, declared unique, whose collations and operator classes exist. Tokens and lists are
// palloc'd and not freed here, so they last as long as the memory context current during the
// parse.
CRV_PG_BEGIN
#include "access/reloptions.h"
#include "catalog/namespace.h"
#include "catalog/pg_am.h"
#include "catalog/pg_foreign_table.h"
#include "catalog/pg_opclass.h"
#include "commands/defrem.h"
#include "mb/pg_wchar.h"
#include "parser/scansup.h"
#include "utils/builtins.h"
#include "utils/syscache.h"

PGDLLEXPORT Datum ramtab_fdw_validator(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(ramtab_fdw_validator);
CRV_PG_END

namespace ramtab {

namespace {

// TokError covers a character that starts no token and a quoted name that is empty or never
// closed. No grammar rule accepts it, so it surfaces as an ordinary syntax error at the rule that
// meets it.
enum TokenKind { TokEnd, TokName, TokKeyword, TokPunct, TokError };

struct Token {
    TokenKind kind;
    char punct;
    char *text;  // names: the identifier; keywords: lower case
    int pos;     // byte offset in the value
};

// Each rule expects tok to be its first token already and, on success, leaves tok on the first
// token after itself. A rule that returns false has recorded the failure, and its caller must stop
// at once.
struct Parser {
    const char *text;
    // Read position: just past tok once a name, keyword or punctuation mark has been read, which
    // is how fail() finds the end of the token.
    int pos = 0;
    Token tok;
    bool failed = false;
    int fail_pos = 0;
    // Stays null when the input ended too early; parse_indices_option picks its message by this.
    char *fail_near = nullptr;

    bool is_keyword(const char *word, int len, const char *kw) {
        return int(strlen(kw)) == len && pg_strncasecmp(word, kw, size_t(len)) == 0;
    }

    // Skips white space and reads one token into tok. At the terminating zero it yields TokEnd
    // without moving, so further calls are harmless.
    void next() {
        while (text[pos] && scanner_isspace(text[pos]))
            pos++;
        tok = Token{TokEnd, 0, nullptr, pos};
        char c = text[pos];
        if (!c)
            return;
        if (c == '(' || c == ')' || c == ',' || c == ';' || c == '.') {
            tok = Token{TokPunct, c, nullptr, pos};
            pos++;
            return;
        }
        if (c == '"') {
            StringInfoData s;
            initStringInfo(&s);
            int start = pos++;
            for (;;) {
                if (!text[pos]) {
                    tok = Token{TokError, 0, nullptr, start};
                    return;
                }
                // A doubled quote stands for one quote inside the name: "a""b" is read as a"b. A
                // single quote ends it.
                if (text[pos] == '"') {
                    if (text[pos + 1] == '"') {
                        appendStringInfoChar(&s, '"');
                        pos += 2;
                        continue;
                    }
                    pos++;
                    break;
                }
                appendStringInfoChar(&s, text[pos++]);
            }
            if (s.len == 0) {
                tok = Token{TokError, 0, nullptr, start};
                return;
            }
            truncate_identifier(s.data, s.len, false);
            tok = Token{TokName, 0, s.data, start};
            return;
        }
        // Bytes with the high bit set count as letters, so multibyte characters stay whole inside
        // a name. Digits and $ are accepted only after the first character.
        if (isalpha(static_cast<unsigned char>(c)) || c == '_' || IS_HIGHBIT_SET(c)) {
            int start = pos;
            while (isalnum(static_cast<unsigned char>(text[pos])) || text[pos] == '_' ||
                   text[pos] == '$' || IS_HIGHBIT_SET(text[pos]))
                pos++;
            int len = pos - start;
            // Only unquoted words get here, so "desc" in double quotes remains a plain name. The
            // token carries the lower-case spelling from this list, which lets keyword() compare
            // with strcmp.
            for (const char *kw : {"asc", "collate", "desc", "unique"})
                if (is_keyword(text + start, len, kw)) {
                    tok = Token{TokKeyword, 0, pstrdup(kw), start};
                    return;
                }
            tok = Token{TokName, 0, downcase_truncate_identifier(text + start, len, false), start};
            return;
        }
        tok = Token{TokError, 0, nullptr, pos};
    }

    // Keeps the first failure only, and returns false so that a rule can end with "return fail()".
    bool fail() {
        if (!failed) {
            failed = true;
            fail_pos = tok.pos;
            if (tok.kind != TokEnd) {
                // The offending token, as the user wrote it.
                int end = tok.kind == TokError ? tok.pos + pg_mblen(text + tok.pos) : pos;
                // A TokError is cut to its first character, since pos need not mark its end: an
                // unclosed "abc is reported as just the opening quote.
                fail_near = pnstrdup(text + tok.pos, size_t(end - tok.pos));
            }
        }
        return false;
    }
    bool punct(char c) { return tok.kind == TokPunct && tok.punct == c; }
    bool keyword(const char *kw) { return tok.kind == TokKeyword && strcmp(tok.text, kw) == 0; }

    // Collects the parts in written order, so a.b gives the list (a, b). On failure *out may hold
    // a partial list.
    bool qualified(List **out) {
        if (tok.kind != TokName)
            return fail();
        *out = list_make1(makeString(tok.text));
        next();
        while (punct('.')) {
            next();
            if (tok.kind != TokName)
                return fail();
            *out = lappend(*out, makeString(tok.text));
            next();
        }
        return true;
    }

    // For example, a COLLATE "C" text_ops DESC gives name a, collation (C), opclass (text_ops) and
    // ordering 2. Parts left out stay zero from palloc0, so ordering 0 means that no direction was
    // written.
    bool field(ParsedField **out) {
        if (tok.kind != TokName)
            return fail();
        auto *f = static_cast<ParsedField *>(palloc0(sizeof(ParsedField)));
        f->name = tok.text;
        next();
        if (keyword("collate")) {
            next();
            if (!qualified(&f->collation))
                return false;
        }
        // Keywords have their own token kind, so in "id desc" the second word is not mistaken for
        // an operator class.
        if (tok.kind == TokName && !qualified(&f->opclass))
            return false;
        if (keyword("asc") || keyword("desc")) {
            f->ordering = keyword("asc") ? 1 : 2;
            next();
        }
        *out = f;
        return true;
    }

    // At least one field is required: "()" fails at the closing parenthesis.
    bool definition(ParsedIndex **out) {
        auto *ix = static_cast<ParsedIndex *>(palloc0(sizeof(ParsedIndex)));
        if (keyword("unique")) {
            ix->unique = true;
            next();
        }
        if (!punct('('))
            return fail();
        next();
        for (;;) {
            ParsedField *f;
            if (!field(&f))
                return false;
            ix->fields = lappend(ix->fields, f);
            if (punct(')'))
                break;
            if (!punct(','))
                return fail();
            next();
        }
        next();
        *out = ix;
        return true;
    }

    // Returns NIL only after fail(), because success needs at least one definition.
    List *value() {
        List *defs = NIL;
        next();
        for (;;) {
            ParsedIndex *ix;
            if (!definition(&ix))
                return NIL;
            defs = lappend(defs, ix);
            if (!punct(','))
                break;
            next();
        }
        if (punct(';'))
            next();
        // Anything left over is an error, including a second semicolon or a word after the closing
        // parenthesis.
        if (tok.kind != TokEnd) {
            fail();
            return NIL;
        }
        return defs;
    }
};

bool is_indices(const char *name) { return pg_strcasecmp(name, "indices") == 0; }

}  // namespace

List *parse_indices_option(const char *text) {
    Parser p;
    p.text = text;
    List *defs = p.value();
    // ereport(ERROR) does not return, so the second report is reached only when the input ended
    // early. Offsets count from 0 and the reported position from 1: "unique (a" ends at offset 9
    // and is reported at 10.
    if (p.failed) {
        if (p.fail_near)
            ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                            errmsg("%s at or near \"%s\"", "syntax error", p.fail_near),
                            errposition(p.fail_pos + 1)));
        ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR), errmsg("%s at end of input", "syntax error"),
                        errposition(p.fail_pos + 1)));
    }
    return defs;
}

// The first matching option wins; NIL means the option is absent, as a malformed value raises an
// error instead.
List *indices_option_of(List *options) {
    ListCell *lc;
    foreach (lc, options) {
        auto *def = static_cast<DefElem *>(lfirst(lc));
        if (is_indices(def->defname))
            return parse_indices_option(defGetString(def));
    }
    return NIL;
}

}  // namespace ramtab

using namespace ramtab;

Datum ramtab_fdw_validator(PG_FUNCTION_ARGS) {
    List *options = untransformRelOptions(PG_GETARG_DATUM(0));
    // Without options nothing of the segment is needed, so the extension's
    // own wrapper and server can be created before the library is preloaded.
    if (options != NIL)
        ramtab_check_shmem();
    Oid catalog = PG_GETARG_OID(1);
    ListCell *lc;
    foreach (lc, options) {
        auto *def = static_cast<DefElem *>(lfirst(lc));
        // Options are accepted on foreign tables only; on any other catalog even "indices" is
        // rejected, with a hint that none are valid there.
        if (catalog != ForeignTableRelationId || !is_indices(def->defname)) {
            if (catalog == ForeignTableRelationId)
                ereport(ERROR, (errcode(ERRCODE_FDW_INVALID_OPTION_NAME),
                                errmsg("invalid option \"%s\"", def->defname),
                                errhint("Valid options in this context are: %s", "indices")));
            ereport(ERROR, (errcode(ERRCODE_FDW_INVALID_OPTION_NAME),
                            errmsg("invalid option \"%s\"", def->defname),
                            errhint("There are no valid options in this context.")));
        }
        const char *value = defGetString(def);
        List *defs = parse_indices_option(value);
        if (defs == NIL)
            ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                            errmsg("invalid value for primary key: \"%s\"", value)));
        if (list_length(defs) > 1)
            ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                            errmsg("secondary indices are yet not supported: \"%s\"", value)));
        auto *ix = static_cast<ParsedIndex *>(linitial(defs));
        if (!ix->unique)
            ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR), errmsg("primary key must be unique")));
        // Column names are not checked, as the validator receives just the options and the
        // catalog's OID, not the table.
        ListCell *fc;
        foreach (fc, ix->fields) {
            auto *f = static_cast<ParsedField *>(lfirst(fc));
            // Called for its error alone: with missing_ok false it raises when the collation does
            // not exist.
            if (f->collation != NIL)
                (void)get_collation_oid(f->collation, false);
            if (f->opclass != NIL) {
                char *schema;
                char *name;
                DeconstructQualifiedName(f->opclass, &schema, &name);
                Oid found = InvalidOid;
                // With a schema given, only that schema is searched, and a missing schema raises
                // its own error. Otherwise the search path decides. Both lookups return InvalidOid
                // when nothing matches, which the check below reports.
                if (schema) {
                    Oid ns = LookupExplicitNamespace(schema, false);
                    found = GetSysCacheOid3(CLAAMNAMENSP, Anum_pg_opclass_oid,
                                            ObjectIdGetDatum(BTREE_AM_OID), PointerGetDatum(name),
                                            ObjectIdGetDatum(ns));
                } else {
                    found = OpclassnameGetOpcid(BTREE_AM_OID, name);
                }
                if (!OidIsValid(found))
                    ereport(ERROR,
                            (errcode(ERRCODE_UNDEFINED_OBJECT),
                             errmsg("operator class \"%s\" does not exist for access method \"%s\"",
                                    NameListToString(f->opclass), "btree")));
            }
        }
    }
    PG_RETURN_VOID();
}
