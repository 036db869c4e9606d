// Reading the rule file.  The current form is parsed by rule_file.cpp;
// here the file is opened and read line by line, duplicates and capacity
// are checked, and legacy OIDs are turned into names.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "catalog/objectaddress.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "utils/memutils.h"
CRV_PG_END

#include <cerrno>
#include <cstring>

#include "legacy_names.hpp"
#include "rule_file.hpp"
#include "rule_load.hpp"
#include "rule_table.hpp"

namespace crvaudit {

namespace {

char *rule_file_path() { return psprintf("%s/%s", DataDir, kRuleFileName); }

// Marks the error about to be raised as the file's own.
void file_fault(PendingRules &p) { p.file_fault = true; }

bool pending_has(const PendingRules &p, const AuditRule &rule) {
    for (int i = 0; i < p.count; i++)
        if (rules_identical(p.rules[i], rule))
            return true;
    return false;
}

void pending_add(PendingRules &p, const AuditRule &rule) {
    if (p.count >= p.capacity) {
        file_fault(p);
        report_table_full(p.capacity);
    }
    if (p.count == p.allocated) {
        p.allocated *= 2;
        p.rules = static_cast<AuditRule *>(
            repalloc_huge(p.rules, sizeof(AuditRule) * size_t(p.allocated)));
    }
    std::memcpy(&p.rules[p.count++], &rule, sizeof(AuditRule));
}

// Opening for reading fails with ENOENT: no file, no rules.
bool file_exists(const char *path, PendingRules &p) {
    FILE *f = AllocateFile(path, "r");
    if (f) {
        FreeFile(f);
        return true;
    }
    if (errno == ENOENT)
        return false;
    file_fault(p);
    ereport(ERROR, (errcode(ERRCODE_CONFIG_FILE_ERROR),
                    errmsg("error while checking for file existence \"%s\": %m", path)));
}

FILE *open_rule_file(const char *path, PendingRules &p) {
    FILE *f = AllocateFile(path, "r");
    if (!f) {
        file_fault(p);
        ereport(ERROR, (errcode(ERRCODE_CONFIG_FILE_ERROR),
                        errmsg("could not open file \"%s\": %m", path)));
    }
    return f;
}

// Reads one whole line, without its line end, into `buf`.  Lines of any
// length are read whole: a long saved rule must not spill into a next line.
// A read error (a directory opens like a file but cannot be read) is an
// error, never the end of an empty file.
bool read_line(FILE *f, StringInfo buf, const char *path, PendingRules &p) {
    resetStringInfo(buf);
    int c;
    bool any = false;
    errno = 0;
    while ((c = fgetc(f)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        appendStringInfoChar(buf, char(c));
    }
    if (c == EOF && ferror(f)) {
        file_fault(p);
        ereport(ERROR, (errcode(ERRCODE_CONFIG_FILE_ERROR),
                        errmsg("could not read file \"%s\": %m", path)));
    }
    while (buf->len > 0 && (buf->data[buf->len - 1] == '\r' || buf->data[buf->len - 1] == '\n'))
        buf->data[--buf->len] = '\0';
    return any;
}

// C++ parsing behind a wall: nothing of it lives past the call.
int safe_parse_current_line(const char *line, AuditRule *rule) noexcept {
    try {
        return int(parse_current_line(line, *rule));
    } catch (...) {
        return -1;
    }
}

struct LegacyFields {
    LegacyLine::Kind kind;
    LegacyLine::Error error;
    char database[64], event[64], object_type[64], role[64];
    unsigned long oid;
    size_t oid_offset;
};

bool safe_parse_legacy_line(const char *line, LegacyFields *out) noexcept {
    try {
        LegacyLine l = parse_legacy_line(line);
        out->kind = l.kind;
        out->error = l.error;
        out->oid = l.oid;
        out->oid_offset = l.oid_offset;
        std::strcpy(out->database, l.database.c_str());
        std::strcpy(out->event, l.event.c_str());
        std::strcpy(out->object_type, l.object_type.c_str());
        std::strcpy(out->role, l.role.c_str());
        return true;
    } catch (...) {
        return false;
    }
}

[[noreturn]] void report_oom() {
    ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
}

// Lower-cases a legacy field that has already passed the length check.
void lower_exact(char (&dst)[64], const char *src) {
    if (!str_make_lower(dst, src))
        elog(ERROR, "length of %s is greater than allowed %d", src, kNameMax);
}

// The catalog holding objects of a type, or InvalidOid when an OID of that
// type names nothing that can be looked up.

void legacy_conf_file_load(const char *path, PendingRules &p) {
    FILE *f = open_rule_file(path, p);
    StringInfoData line;
    initStringInfo(&line);
    while (read_line(f, &line, path, p)) {
        if (line_is_blank(line.data))
            continue;
        LegacyFields lf;
        if (!safe_parse_legacy_line(line.data, &lf))
            report_oom();
        if (lf.kind == LegacyLine::Kind::kComment)
            continue;
        if (lf.error != LegacyLine::Error::kNone)
            file_fault(p);
        switch (lf.error) {
        case LegacyLine::Error::kNone: break;
        case LegacyLine::Error::kFieldTooLong:
            ereport(ERROR, (errcode(ERRCODE_CONFIG_FILE_ERROR),
                            errmsg("invalid format of configuration file, one of fields "
                                   "exceeds maximum name length %d: %s",
                                   kNameMax, line.data)));
        case LegacyLine::Error::kInvalidOid:
            ereport(ERROR, (errcode(ERRCODE_CONFIG_FILE_ERROR),
                            errmsg("invalid object OID \"%s\"", line.data + lf.oid_offset)));
        case LegacyLine::Error::kOidOutOfRange:
            ereport(ERROR,
                    (errcode(ERRCODE_CONFIG_FILE_ERROR),
                     errmsg("object OID \"%s\" is out of range", line.data + lf.oid_offset)));
        case LegacyLine::Error::kEmptyEvent:
            ereport(ERROR, (errcode(ERRCODE_CONFIG_FILE_ERROR),
                            errmsg("invalid format of configuration file, event type is "
                                   "empty: %s",
                                   line.data)));
        }

        AuditRule rule;
        std::memset(&rule, 0, sizeof rule);
        lower_exact(rule.database, lf.database);
        lower_exact(rule.event_name, lf.event);
        lower_exact(rule.object_type, lf.object_type);
        rule.code = event_group_code(lf.event);

        if (lf.oid != 0 && rule.object_type[0] != '\0') {
            // An unknown type name is the file's fault too.
            file_fault(p);
            ObjectType type = ObjectType(read_objtype_from_string(rule.object_type));
            p.file_fault = false;
            Oid classid = catalog_of_object_type(type);
            if (OidIsValid(classid)) {
                if (!catalog_access_possible()) {
                    p.postponed = true;
                    break;
                }
                if (!getObjName(classid, Oid(lf.oid), rule.object_name)) {
                    // A missing object must not turn into "any object".
                    ereport(WARNING, (errmsg("pg_crvaudit: %s %lu of the rule file has no name, "
                                             "its rule is skipped",
                                             rule.object_type, lf.oid)));
                    continue;
                }
            }
        }

        str_make_lower(rule.role, lf.role);
        conf_alias_event(rule.event_name);
        if (pending_has(p, rule))
            continue;
        rule.weight = conf_rule_weight(rule);
        pending_add(p, rule);
    }
    pfree(line.data);
    FreeFile(f);
}

}  // namespace

// First pass: the current form, switching to the legacy pass at the first
// line of five fields.
void conf_file_load(PendingRules &p) {
    char *path = rule_file_path();
    if (!file_exists(path, p))
        return;
    FILE *f = open_rule_file(path, p);
    StringInfoData line;
    initStringInfo(&line);
    bool legacy = false;
    while (read_line(f, &line, path, p)) {
        AuditRule rule;
        int kind = safe_parse_current_line(line.data, &rule);
        if (kind < 0)
            report_oom();
        if (LineKind(kind) == LineKind::kSkip)
            continue;
        if (LineKind(kind) == LineKind::kLegacy) {
            legacy = true;
            break;
        }
        if (pending_has(p, rule))
            continue;
        rule.weight = conf_rule_weight(rule);
        // Weighed as written; "all" means no object type in the table.
        if (std::strcmp(rule.object_type, "all") == 0)
            rule.object_type[0] = '\0';
        pending_add(p, rule);
    }
    pfree(line.data);
    FreeFile(f);
    if (legacy)
        legacy_conf_file_load(path, p);
}

}  // namespace crvaudit
