// SQL functions that manage the audit rules: set, remove, list, save,
// reload, reset, and the six retired functions that only refuse.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "commands/dbcommands.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "utils/builtins.h"

PGDLLEXPORT Datum pg_crvaudit_set_rule(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_crvaudit_remove_rule(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_crvaudit_show_conf(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_crvaudit_reload_conf(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_crvaudit_reset_conf(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_crvaudit_save_conf(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_crvaudit_set_object_type(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_crvaudit_set_object_oid(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_crvaudit_reset_object_type(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_crvaudit_reset_object_oid(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_crvaudit_set_role(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum pg_crvaudit_reset_role(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(pg_crvaudit_set_rule);
PG_FUNCTION_INFO_V1(pg_crvaudit_remove_rule);
PG_FUNCTION_INFO_V1(pg_crvaudit_show_conf);
PG_FUNCTION_INFO_V1(pg_crvaudit_reload_conf);
PG_FUNCTION_INFO_V1(pg_crvaudit_reset_conf);
PG_FUNCTION_INFO_V1(pg_crvaudit_save_conf);
PG_FUNCTION_INFO_V1(pg_crvaudit_set_object_type);
PG_FUNCTION_INFO_V1(pg_crvaudit_set_object_oid);
PG_FUNCTION_INFO_V1(pg_crvaudit_reset_object_type);
PG_FUNCTION_INFO_V1(pg_crvaudit_reset_object_oid);
PG_FUNCTION_INFO_V1(pg_crvaudit_set_role);
PG_FUNCTION_INFO_V1(pg_crvaudit_reset_role);
CRV_PG_END

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "rule.hpp"
#include "rule_file.hpp"
#include "rule_table.hpp"

using namespace crvaudit;

namespace {

enum class ArgKind { kName, kComment };

// NULL or missing: the empty text.  Names over 62 bytes and comments over
// 2046 bytes are refused.  Line breaks are refused too: a rule is one line
// of the rule file, and a break would cut it in two when saved.
char *get_nullable_text_arg(FunctionCallInfo fcinfo, int n, ArgKind kind) {
    if (n >= PG_NARGS() || PG_ARGISNULL(n))
        return pstrdup("");
    text *t = PG_GETARG_TEXT_PP(n);
    int len = VARSIZE_ANY_EXHDR(t);
    const char *data = VARDATA_ANY(t);
    int max = kind == ArgKind::kComment ? kCommentMax - 1 : kNameMax - 1;
    if (len > max)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("argument \"%.*s\" is too long", len, data)));
    if (memchr(data, '\n', size_t(len)) || memchr(data, '\r', size_t(len)))
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("argument \"%.*s\" must not contain line breaks", len, data)));
    return text_to_cstring(t);
}

// The key fields of a rule from the SQL arguments (set and remove alike).
void build_rule(FunctionCallInfo fcinfo, AuditRule &rule, const char *database) {
    std::memset(&rule, 0, sizeof rule);
    str_make_lower(rule.database, database);

    char *event = get_nullable_text_arg(fcinfo, 1, ArgKind::kName);
    rule.code = event_group_code(event);
    if (rule.code == kSpecific) {
        str_make_lower(rule.event_name, event);
        conf_alias_event(rule.event_name);
    }

    char *object_type = get_nullable_text_arg(fcinfo, 2, ArgKind::kName);
    if (pg_strcasecmp(object_type, "ALL") != 0)
        str_make_lower(rule.object_type, object_type);

    str_make_lower(rule.object_name, get_nullable_text_arg(fcinfo, 3, ArgKind::kName));
    str_make_lower(rule.role, get_nullable_text_arg(fcinfo, 4, ArgKind::kName));
}

// A rule is set only when it comes back from the rule file as it is: the
// event and the object type are saved without quotes.
void check_rule_fits_file(const AuditRule &rule) {
    const char *fields[][2] = {
        {"event type", rule.code == kSpecific ? rule.event_name : ""},
        {"object type", rule.object_type},
    };
    for (const auto &f : fields) {
        const char *problem = unquoted_field_problem(f[1]);
        if (problem)
            ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                            errmsg("%s \"%s\" cannot be kept in the rule file", f[0], f[1]),
                            errdetail("An %s must not contain %s.", f[0], problem)));
    }
}

[[noreturn]] void refuse_deprecated(const char *what, const char *instead) {
    ereport(ERROR,
            (errcode(ERRCODE_WARNING_DEPRECATED_FEATURE),
             errmsg("%s function is deprecated.", what), errhint("Use %s instead.", instead)));
}

// The whole rule file as text, in table order.  Under the rule lock.
bool append_rule_line(StringInfo out, const AuditRule &rule) noexcept {
    // Room for the longest line: every quote of every field doubled.
    static char line[4 * 64 * 2 + 2 * 2048 + 64];
    try {
        std::string s = format_rule_line(rule);
        if (s.size() >= sizeof line)
            return false;
        std::memcpy(line, s.data(), s.size() + 1);
    } catch (...) {
        return false;
    }
    appendStringInfoString(out, line);
    return true;
}

void write_all(int fd, const char *data, size_t len, const char *path) {
    while (len > 0) {
        errno = 0;
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A short write without an errno means the disk is full.
            if (errno == 0)
                errno = ENOSPC;
            ereport(ERROR,
                    (errcode_for_file_access(), errmsg("could not write file \"%s\": %m", path)));
        }
        data += n;
        len -= size_t(n);
    }
}

}  // namespace

Datum pg_crvaudit_set_rule(PG_FUNCTION_ARGS) {
    char *database = get_nullable_text_arg(fcinfo, 0, ArgKind::kName);
    // Check every argument before anything changes.
    for (int i = 1; i < 5; i++)
        (void)get_nullable_text_arg(fcinfo, i, ArgKind::kName);
    char *comment = get_nullable_text_arg(fcinfo, 5, ArgKind::kComment);

    conf_ensure_loaded();
    if (database[0] != '\0')
        (void)get_database_oid(database, false);

    AuditRule rule;
    build_rule(fcinfo, rule, database);
    strlcpy(rule.comment, comment, sizeof rule.comment);
    check_rule_fits_file(rule);

    change_lock_acquire(false);
    LWLockAcquire(rule_table_lock(), LW_EXCLUSIVE);
    RuleTable table(rule_table_header());
    bool added = table.find(rule) < 0;
    if (added) {
        if (table.full())
            report_table_full(rule_table_header()->capacity);  // error clean-up releases the locks
        rule.weight = conf_rule_weight(rule);
        table.insert(rule);
        rule_table_changed();
    }
    LWLockRelease(rule_table_lock());
    change_lock_release(false);
    PG_RETURN_BOOL(added);
}

Datum pg_crvaudit_remove_rule(PG_FUNCTION_ARGS) {
    char *database = get_nullable_text_arg(fcinfo, 0, ArgKind::kName);
    AuditRule rule;
    build_rule(fcinfo, rule, database);

    conf_ensure_loaded();
    change_lock_acquire(false);
    LWLockAcquire(rule_table_lock(), LW_EXCLUSIVE);
    RuleTable table(rule_table_header());
    int index = table.count() == 0 ? -1 : table.find(rule);
    if (index >= 0) {
        table.remove(uint32_t(index));
        rule_table_changed();
    }
    LWLockRelease(rule_table_lock());
    change_lock_release(false);
    PG_RETURN_BOOL(index >= 0);
}

Datum pg_crvaudit_show_conf(PG_FUNCTION_ARGS) {
    FuncCallContext *funcctx;
    struct Snapshot {
        AuditRule *rules;
        uint32_t count;
    };

    if (SRF_IS_FIRSTCALL()) {
        funcctx = SRF_FIRSTCALL_INIT();
        MemoryContext old = MemoryContextSwitchTo(funcctx->multi_call_memory_ctx);
        TupleDesc tupdesc;
        if (get_call_result_type(fcinfo, nullptr, &tupdesc) != TYPEFUNC_COMPOSITE)
            ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                            errmsg("function returning record called in context that cannot "
                                   "accept type record")));
        funcctx->attinmeta = TupleDescGetAttInMetadata(tupdesc);

        conf_ensure_loaded();
        auto *snap = static_cast<Snapshot *>(palloc0(sizeof(Snapshot)));
        snap->rules = rule_table_copy(snap->count);

        funcctx->user_fctx = snap;
        funcctx->max_calls = snap->count;
        MemoryContextSwitchTo(old);
    }

    funcctx = SRF_PERCALL_SETUP();
    auto *snap = static_cast<Snapshot *>(funcctx->user_fctx);
    if (funcctx->call_cntr < funcctx->max_calls) {
        const AuditRule &r = snap->rules[funcctx->call_cntr];
        const char *event = r.code != kSpecific ? event_group_name(r.code) : r.event_name;
        const char *values[6] = {
            r.database,    event,  r.object_type[0] ? r.object_type : "ALL",
            r.object_name, r.role, r.comment,
        };
        HeapTuple tuple = BuildTupleFromCStrings(funcctx->attinmeta, const_cast<char **>(values));
        SRF_RETURN_NEXT(funcctx, HeapTupleGetDatum(tuple));
    }
    SRF_RETURN_DONE(funcctx);
}

Datum pg_crvaudit_reload_conf(PG_FUNCTION_ARGS) {
    (void)fcinfo;
    change_lock_acquire(true);
    conf_reload();
    change_lock_release(true);
    PG_RETURN_VOID();
}

Datum pg_crvaudit_reset_conf(PG_FUNCTION_ARGS) {
    (void)fcinfo;
    // Loaded first: emptied before the lazy load, the table would be filled
    // from the file again by the next use.
    conf_ensure_loaded();
    change_lock_acquire(false);
    LWLockAcquire(rule_table_lock(), LW_EXCLUSIVE);
    RuleTable(rule_table_header()).clear();
    rule_table_changed();
    LWLockRelease(rule_table_lock());
    change_lock_release(false);
    PG_RETURN_VOID();
}

// Writes the rules to a temporary file, syncs it and renames it over the
// rule file, so a failed save reports an error and leaves the old file
// whole.  The rules are copied under the shared rule lock, which is gone
// before the disk is touched: matching never waits for a save.  The change
// lock, held exclusively throughout, keeps two saves from sharing the
// temporary file and an older copy from being renamed over a newer one.
Datum pg_crvaudit_save_conf(PG_FUNCTION_ARGS) {
    (void)fcinfo;
    char *path = psprintf("%s/%s", DataDir, kRuleFileName);
    char *tmp_path = psprintf("%s.tmp", path);

    conf_ensure_loaded();
    change_lock_acquire(true);
    uint32_t count;
    AuditRule *rules = rule_table_copy(count);

    StringInfoData content;
    initStringInfo(&content);
    for (uint32_t i = 0; i < count; i++)
        if (!append_rule_line(&content, rules[i]))
            ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));

    volatile int fd = OpenTransientFile(tmp_path, O_WRONLY | O_CREAT | O_TRUNC | PG_BINARY);
    if (fd < 0)
        ereport(ERROR, (errcode(ERRCODE_CONFIG_FILE_ERROR),
                        errmsg("could not open file \"%s\": %m", tmp_path)));
    PG_TRY();
    {
        write_all(fd, content.data, size_t(content.len), tmp_path);
        if (pg_fsync(fd) != 0)
            ereport(ERROR, (errcode_for_file_access(),
                            errmsg("could not fsync file \"%s\": %m", tmp_path)));
        if (CloseTransientFile(fd) != 0) {
            fd = -1;
            ereport(ERROR, (errcode_for_file_access(),
                            errmsg("could not close file \"%s\": %m", tmp_path)));
        }
        fd = -1;
        durable_rename(tmp_path, path, ERROR);
    }
    PG_CATCH();
    {
        // The old rule file stays as it was; the half-written copy goes.
        if (fd >= 0)
            CloseTransientFile(fd);
        unlink(tmp_path);
        PG_RE_THROW();
    }
    PG_END_TRY();
    change_lock_release(true);
    pfree(content.data);
    pfree(rules);
    PG_RETURN_VOID();
}

Datum pg_crvaudit_set_object_type(PG_FUNCTION_ARGS) {
    (void)fcinfo;
    refuse_deprecated("pg_crvaudit_set_object", "pg_crvaudit_set_rule");
}

Datum pg_crvaudit_set_object_oid(PG_FUNCTION_ARGS) {
    (void)fcinfo;
    refuse_deprecated("pg_crvaudit_set_object", "pg_crvaudit_set_rule");
}

Datum pg_crvaudit_reset_object_type(PG_FUNCTION_ARGS) {
    (void)fcinfo;
    refuse_deprecated("pg_crvaudit_reset_object", "pg_crvaudit_remove_rule");
}

Datum pg_crvaudit_reset_object_oid(PG_FUNCTION_ARGS) {
    (void)fcinfo;
    refuse_deprecated("pg_crvaudit_reset_object", "pg_crvaudit_remove_rule");
}

Datum pg_crvaudit_set_role(PG_FUNCTION_ARGS) {
    (void)fcinfo;
    refuse_deprecated("pg_crvaudit_set_role", "pg_crvaudit_set_rule");
}

Datum pg_crvaudit_reset_role(PG_FUNCTION_ARGS) {
    (void)fcinfo;
    refuse_deprecated("pg_crvaudit_reset_role", "pg_crvaudit_remove_rule");
}
