// The shared rule table: segment set-up and the lazy load from the rule
// file.
//
// Loading reads and parses the file, and resolves the object OIDs of the
// legacy form through SPI, without holding the rule lock; only the finished
// list is installed under the exclusive lock.  That keeps SPI (and the
// catalog) out of the locked section, and a load attempted where the
// catalog cannot be used (during authentication, outside a transaction)
// never touches it: such a load is postponed to the next use that can.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "catalog/objectaddress.h"
#include "catalog/pg_am.h"
#include "catalog/pg_amop.h"
#include "catalog/pg_amproc.h"
#include "catalog/pg_attrdef.h"
#include "catalog/pg_authid.h"
#include "catalog/pg_cast.h"
#include "catalog/pg_class.h"
#include "catalog/pg_collation.h"
#include "catalog/pg_constraint.h"
#include "catalog/pg_conversion.h"
#include "catalog/pg_database.h"
#include "catalog/pg_default_acl.h"
#include "catalog/pg_event_trigger.h"
#include "catalog/pg_extension.h"
#include "catalog/pg_foreign_data_wrapper.h"
#include "catalog/pg_foreign_server.h"
#include "catalog/pg_language.h"
#include "catalog/pg_largeobject_metadata.h"
#include "catalog/pg_namespace.h"
#include "catalog/pg_opclass.h"
#include "catalog/pg_operator.h"
#include "catalog/pg_opfamily.h"
#include "catalog/pg_policy.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_publication.h"
#include "catalog/pg_publication_rel.h"
#include "catalog/pg_rewrite.h"
#include "catalog/pg_statistic_ext.h"
#include "catalog/pg_subscription.h"
#include "catalog/pg_tablespace.h"
#include "catalog/pg_transform.h"
#include "catalog/pg_trigger.h"
#include "catalog/pg_ts_config.h"
#include "catalog/pg_ts_dict.h"
#include "catalog/pg_ts_parser.h"
#include "catalog/pg_ts_template.h"
#include "catalog/pg_type.h"
#include "catalog/pg_user_mapping.h"
#include "executor/spi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "storage/fd.h"
#include "storage/ipc.h"
#include "storage/shmem.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
CRV_PG_END

#include <cerrno>
#include <cstring>
#include <new>

#include "rule_file.hpp"
#include "rule_table.hpp"
#include "settings.hpp"

namespace crvaudit {

namespace {

AuditRuleTableHeader *rule_header = nullptr;

// Rules read from the file, not yet in the shared table.  Lives in the
// loading call's memory context.
struct PendingRules {
    AuditRule *rules;
    int count;
    int allocated;
    int capacity;    // of the shared table
    bool postponed;  // the file needs the catalog and none can be used here
};

bool catalog_access_possible() {
    return IsUnderPostmaster && IsTransactionState() && !IsAbortedTransactionBlockState() &&
           OidIsValid(MyDatabaseId);
}

char *rule_file_path() { return psprintf("%s/%s", DataDir, kRuleFileName); }

bool pending_has(const PendingRules &p, const AuditRule &rule) {
    for (int i = 0; i < p.count; i++)
        if (rules_identical(p.rules[i], rule))
            return true;
    return false;
}

void pending_add(PendingRules &p, const AuditRule &rule) {
    if (p.count >= p.capacity)
        report_table_full(p.capacity);
    if (p.count == p.allocated) {
        p.allocated *= 2;
        p.rules = static_cast<AuditRule *>(
            repalloc_huge(p.rules, sizeof(AuditRule) * size_t(p.allocated)));
    }
    std::memcpy(&p.rules[p.count++], &rule, sizeof(AuditRule));
}

// Opening for reading fails with ENOENT: no file, no rules.
bool file_exists(const char *path) {
    FILE *f = AllocateFile(path, "r");
    if (f) {
        FreeFile(f);
        return true;
    }
    if (errno == ENOENT)
        return false;
    ereport(ERROR, (errcode(ERRCODE_CONFIG_FILE_ERROR),
                    errmsg("error while checking for file existence \"%s\": %m", path)));
}

FILE *open_rule_file(const char *path) {
    FILE *f = AllocateFile(path, "r");
    if (!f)
        ereport(ERROR, (errcode(ERRCODE_CONFIG_FILE_ERROR),
                        errmsg("could not open file \"%s\": %m", path)));
    return f;
}

// Reads one whole line, without its line end, into `buf`.  Lines of any
// length are read whole: a long saved rule must not spill into a next line.
bool read_line(FILE *f, StringInfo buf) {
    resetStringInfo(buf);
    int c;
    bool any = false;
    while ((c = fgetc(f)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        appendStringInfoChar(buf, char(c));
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
Oid catalog_of_object_type(ObjectType type) {
    switch (type) {
    case OBJECT_ACCESS_METHOD: return AccessMethodRelationId;
    case OBJECT_AGGREGATE:
    case OBJECT_FUNCTION:
    case OBJECT_PROCEDURE:
    case OBJECT_ROUTINE: return ProcedureRelationId;
    case OBJECT_AMOP: return AccessMethodOperatorRelationId;
    case OBJECT_AMPROC: return AccessMethodProcedureRelationId;
    case OBJECT_CAST: return CastRelationId;
    case OBJECT_COLUMN:
    case OBJECT_FOREIGN_TABLE:
    case OBJECT_INDEX:
    case OBJECT_MATVIEW:
    case OBJECT_SEQUENCE:
    case OBJECT_TABLE:
    case OBJECT_VIEW: return RelationRelationId;
    case OBJECT_COLLATION: return CollationRelationId;
    case OBJECT_CONVERSION: return ConversionRelationId;
    case OBJECT_DATABASE: return DatabaseRelationId;
    case OBJECT_DEFAULT: return AttrDefaultRelationId;
    case OBJECT_DEFACL: return DefaultAclRelationId;
    case OBJECT_DOMAIN:
    case OBJECT_TYPE: return TypeRelationId;
    case OBJECT_DOMCONSTRAINT:
    case OBJECT_TABCONSTRAINT: return ConstraintRelationId;
    case OBJECT_EVENT_TRIGGER: return EventTriggerRelationId;
    case OBJECT_EXTENSION: return ExtensionRelationId;
    case OBJECT_FDW: return ForeignDataWrapperRelationId;
    case OBJECT_FOREIGN_SERVER: return ForeignServerRelationId;
    case OBJECT_LANGUAGE: return LanguageRelationId;
    case OBJECT_LARGEOBJECT: return LargeObjectMetadataRelationId;
    case OBJECT_OPCLASS: return OperatorClassRelationId;
    case OBJECT_OPERATOR: return OperatorRelationId;
    case OBJECT_OPFAMILY: return OperatorFamilyRelationId;
    case OBJECT_POLICY: return PolicyRelationId;
    case OBJECT_PUBLICATION: return PublicationRelationId;
    case OBJECT_PUBLICATION_REL: return PublicationRelRelationId;
    case OBJECT_ROLE: return AuthIdRelationId;
    case OBJECT_RULE: return RewriteRelationId;
    case OBJECT_SCHEMA: return NamespaceRelationId;
    case OBJECT_SUBSCRIPTION: return SubscriptionRelationId;
    case OBJECT_STATISTIC_EXT: return StatisticExtRelationId;
    case OBJECT_TABLESPACE: return TableSpaceRelationId;
    case OBJECT_TRANSFORM: return TransformRelationId;
    case OBJECT_TRIGGER: return TriggerRelationId;
    case OBJECT_TSCONFIGURATION: return TSConfigRelationId;
    case OBJECT_TSDICTIONARY: return TSDictionaryRelationId;
    case OBJECT_TSPARSER: return TSParserRelationId;
    case OBJECT_TSTEMPLATE: return TSTemplateRelationId;
    case OBJECT_USER_MAPPING: return UserMappingRelationId;
    default: return InvalidOid;  // attribute, parameter privilege, publication schema
    }
}

// The object's name as the current form keeps it: schema-qualified unless
// the schema is public, quoted where needed, at most 62 bytes.  Returns
// false when the object does not exist or has no name of its own (the
// catalog reports none for overloadable objects such as functions).
bool getObjName(Oid classid, Oid objid, char (&name)[64]) {
    MemoryContext tmp = AllocSetContextCreate(CurrentMemoryContext,
                                              "pg_crvaudit_func_getObjName temporary context",
                                              ALLOCSET_DEFAULT_SIZES);
    MemoryContext old = MemoryContextSwitchTo(tmp);

    int rc = SPI_connect();
    if (rc != SPI_OK_CONNECT)
        elog(ERROR, "getObjName: SPI_connect returned %d", rc);
    // Qualified: whoever triggers the load, their search_path picks no
    // function of their own here.
    char *query = psprintf("SELECT schema, name FROM pg_catalog.pg_identify_object(%u, %u, 0);",
                           classid, objid);
    rc = SPI_execute(query, false, 1);
    if (rc != SPI_OK_SELECT)
        elog(ERROR, "getObjName: SPI_execute returned %d", rc);

    bool found = false;
    if (SPI_processed > 0) {
        char *schema = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);
        char *objname = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 2);
        if (objname) {
            if (schema && (schema[0] == '\0' || pg_strcasecmp(schema, "public") == 0))
                schema = nullptr;
            // Both come quoted where needed already.
            const char *q = schema ? psprintf("%s.%s", schema, objname) : objname;
            // Cut on a character boundary: a half character would never match.
            int len = pg_mbcliplen(q, int(strlen(q)), kNameMax - 1);
            std::memcpy(name, q, size_t(len));
            name[len] = '\0';
            found = true;
        }
    }
    SPI_finish();
    MemoryContextSwitchTo(old);
    MemoryContextDelete(tmp);
    return found;
}

// Second pass: the whole file again, in the legacy form.
void legacy_conf_file_load(const char *path, PendingRules &p) {
    FILE *f = open_rule_file(path);
    StringInfoData line;
    initStringInfo(&line);
    while (read_line(f, &line)) {
        if (line_is_blank(line.data))
            continue;
        LegacyFields lf;
        if (!safe_parse_legacy_line(line.data, &lf))
            report_oom();
        if (lf.kind == LegacyLine::Kind::kComment)
            continue;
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
            ereport(ERROR, (errcode(ERRCODE_CONFIG_FILE_ERROR),
                            errmsg("object OID \"%s\" is out of range",
                                   line.data + lf.oid_offset)));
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
            ObjectType type = ObjectType(read_objtype_from_string(rule.object_type));
            Oid classid = catalog_of_object_type(type);
            if (OidIsValid(classid)) {
                if (!catalog_access_possible()) {
                    p.postponed = true;
                    break;
                }
                if (!getObjName(classid, Oid(lf.oid), rule.object_name)) {
                    // A missing object must not turn into "any object".
                    ereport(WARNING,
                            (errmsg("pg_crvaudit: %s %lu of the rule file has no name, "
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

// First pass: the current form, switching to the legacy pass at the first
// line of five fields.
void conf_file_load(PendingRules &p) {
    char *path = rule_file_path();
    if (!file_exists(path))
        return;
    FILE *f = open_rule_file(path);
    StringInfoData line;
    initStringInfo(&line);
    bool legacy = false;
    while (read_line(f, &line)) {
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

// Puts the pending rules into the shared table.  With `replace` the table
// is emptied first; without it the rules go in only when nobody has loaded
// the file in the meantime.
void install(const PendingRules &p, bool replace) {
    LWLockAcquire(rule_table_lock(), LW_EXCLUSIVE);
    if (replace || !rule_header->loaded) {
        RuleTable table(rule_header);
        table.clear();
        for (int i = 0; i < p.count; i++)
            table.insert(p.rules[i]);
        rule_header->loaded = 1;
    }
    LWLockRelease(rule_table_lock());
}

void load(bool replace) {
    MemoryContext cxt = AllocSetContextCreate(CurrentMemoryContext, "pg_crvaudit rule load",
                                              ALLOCSET_DEFAULT_SIZES);
    MemoryContext old = MemoryContextSwitchTo(cxt);
    PendingRules p;
    p.capacity = rule_header->capacity;
    p.allocated = 16;
    p.rules = static_cast<AuditRule *>(palloc(sizeof(AuditRule) * size_t(p.allocated)));
    p.count = 0;
    p.postponed = false;

    PG_TRY();
    {
        conf_file_load(p);
    }
    PG_CATCH();
    {
        // A broken file keeps what was read before the failing line and
        // counts as loaded, so each later statement does not fail again.
        MemoryContextSwitchTo(old);
        install(p, replace);
        PG_RE_THROW();
    }
    PG_END_TRY();

    MemoryContextSwitchTo(old);
    if (!p.postponed)
        install(p, replace);
    MemoryContextDelete(cxt);
}

}  // namespace

[[noreturn]] void report_table_full(int capacity) {
    ereport(ERROR, (errcode(ERRCODE_CONFIG_FILE_ERROR),
                    errmsg("max number of pg_crvaudit rules (%d) exceeded", capacity),
                    errdetail("consider increasing the pg_crvaudit.max_rules_count value")));
}

Size rule_table_shmem_size() {
    return add_size(sizeof(AuditRuleTableHeader),
                    mul_size(Size(audit_max_rules_count), sizeof(AuditRuleEntry)));
}

void rule_table_shmem_request() {
    RequestAddinShmemSpace(rule_table_shmem_size());
    RequestNamedLWLockTranche("pg_crvaudit", 1);
}

void rule_table_shmem_init() {
    bool found;
    LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
    rule_header = static_cast<AuditRuleTableHeader *>(
        ShmemInitStruct("pg_crvaudit", rule_table_shmem_size(), &found));
    if (!found) {
        std::memset(rule_header, 0, rule_table_shmem_size());
        rule_header->capacity = audit_max_rules_count;
        rule_header->lock = &GetNamedLWLockTranche("pg_crvaudit")->lock;
    }
    LWLockRelease(AddinShmemInitLock);
}

AuditRuleTableHeader *rule_table_header() { return rule_header; }

LWLock *rule_table_lock() { return static_cast<LWLock *>(rule_header->lock); }

void conf_ensure_loaded() {
    if (!IsUnderPostmaster)
        return;
    LWLockAcquire(rule_table_lock(), LW_SHARED);
    bool loaded = rule_header->loaded != 0;
    LWLockRelease(rule_table_lock());
    if (!loaded)
        load(false);
}

void conf_reload() { load(true); }

}  // namespace crvaudit
