// From an audit event to a delivered record: the rule decision (with the
// per-backend memory of sessions whose disconnect is to be logged), the
// record's numbering and identifiers, and delivery to the pipe and syslog.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "commands/dbcommands.h"
#include "miscadmin.h"
#include "pgtime.h"
#include "postmaster/postmaster.h"
#include "storage/proc.h"
#include "utils/acl.h"
#include "utils/guc.h"
#include "utils/hsearch.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "mb/pg_wchar.h"
CRV_PG_END

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/time.h>

#include "audit_event.hpp"
#include "audit_pipe.hpp"
#include "audit_syslog.hpp"
#include "name_cache.hpp"
#include "pipe_chunk.hpp"
#include "record_format.hpp"
#include "rule_match.hpp"
#include "rule_table.hpp"
#include "settings.hpp"
#include "uuidv7.hpp"

namespace crvaudit {

namespace {

// Per-backend numbering.
uint64_t statement_counter = 0;  // never reset
bool statement_counted = false;
uint64_t substatement_counter = 0;
int64_t previous_uuid_ns = 0;

// Users whose authentication matched a rule for "disconnect": their
// disconnect is logged even if that rule is gone by then.
HTAB *disconnect_hash = nullptr;

void lower_into(char (&dst)[64], const char *src) { str_make_lower(dst, src ? src : ""); }

struct MemberArg {
    Oid user_oid;
    Oid session_user_oid;
};

// Membership without the superuser bypass; undecidable without a user OID,
// an existing role, or a transaction to read the catalog in.
int role_member(const char *role, void *arg) {
    auto *m = static_cast<MemberArg *>(arg);
    if (!OidIsValid(m->user_oid) || !IsTransactionState())
        return -1;
    Oid roleid = get_role_oid(role, true);
    if (!OidIsValid(roleid))
        return -1;
    if (is_member_of_role_nosuper(m->user_oid, roleid))
        return 1;
    if (OidIsValid(m->session_user_oid) && is_member_of_role_nosuper(m->session_user_oid, roleid))
        return 1;
    return 0;
}

// Roles of rules that matched in everything but the role, kept for the
// membership test after the rule lock is released.
struct DeferredRoles {
    char (*roles)[64];
    int count;
    int allocated;
};

int defer_role(const char *role, void *arg) {
    auto *d = static_cast<DeferredRoles *>(arg);
    if (d->count == d->allocated) {
        d->allocated = d->allocated == 0 ? 8 : d->allocated * 2;
        size_t bytes = sizeof(*d->roles) * size_t(d->allocated);
        d->roles = static_cast<char(*)[64]>(d->roles ? repalloc(d->roles, bytes) : palloc(bytes));
    }
    strlcpy(d->roles[d->count++], role, sizeof(d->roles[0]));
    return 0;  // decided below, without the lock
}

// Membership reads the catalog, which may wait or raise; the rules are
// matched first (on this backend's copy, without the rule lock) and the
// roles of rules that depend on one are tested afterwards, with the same
// fallback to comparing names.  Any rule that matches decides.
bool match_rules(const MatchKeys &keys, MemberArg *arg) {
    DeferredRoles deferred{nullptr, 0, 0};
    bool m = conf_match_rules(rule_table_current(), keys, defer_role, &deferred);
    for (int i = 0; !m && i < deferred.count; i++) {
        const char *role = deferred.roles[i];
        int member = role_member(role, arg);
        m = member >= 0 ? member == 1
                        : std::strcmp(role, keys.user_name) == 0 ||
                              std::strcmp(role, keys.session_user_name) == 0;
    }
    if (deferred.roles)
        pfree(deferred.roles);
    return m;
}

void ensure_disconnect_hash() {
    if (disconnect_hash)
        return;
    HASHCTL ctl;
    std::memset(&ctl, 0, sizeof ctl);
    ctl.keysize = NAMEDATALEN;
    ctl.entrysize = NAMEDATALEN;
    disconnect_hash =
        hash_create("Disconnect hash", MaxConnections, &ctl, HASH_ELEM | HASH_STRINGS);
}

char *parameter_text(ParamListInfo params) {
    StringInfoData buf;
    initStringInfo(&buf);
    bool first = true;
    ParamExternData workspace;
    for (int i = 1; i <= params->numParams; i++) {
        ParamExternData *prm = params->paramFetch ? params->paramFetch(params, i, false, &workspace)
                                                  : &params->params[i - 1];
        if (!prm || !OidIsValid(prm->ptype))
            continue;
        if (!first)
            appendStringInfoChar(&buf, ',');
        first = false;
        if (prm->isnull) {
            appendStringInfoString(&buf, "NULL");
        } else {
            Oid typoutput;
            bool varlena;
            getTypeOutputInfo(prm->ptype, &typoutput, &varlena);
            appendStringInfoString(&buf, OidOutputFunctionCall(typoutput, prm->value));
        }
    }
    return buf.data;
}

// "%Y-%m-%d %H:%M:%S.mmm %Z" in the server's log time zone.
// The seconds and the zone are rendered once per second (and per zone
// change), not once per record.
void format_log_time(char (&out)[128]) {
    static char rendered[128];
    static time_t rendered_sec = -1;
    static const pg_tz *rendered_tz = nullptr;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    if (tv.tv_sec != rendered_sec || log_timezone != rendered_tz) {
        pg_time_t stamp = pg_time_t(tv.tv_sec);
        pg_strftime(rendered, sizeof rendered, "%Y-%m-%d %H:%M:%S     %Z",
                    pg_localtime(&stamp, log_timezone));
        rendered_sec = tv.tv_sec;
        rendered_tz = log_timezone;
    }
    std::memcpy(out, rendered, sizeof out);
    char ms[5];
    snprintf(ms, sizeof ms, ".%03d", int(tv.tv_usec / 1000));
    std::memcpy(out + 19, ms, 4);
}

// Room of the per-backend CSV buffer kept between records.
constexpr size_t kKeptCsvRoom = 64 * 1024;

struct SyslogTarget {
    const char *ident;
    const char *facility;
};

// Rendering and delivery make no server call, so the C++ strings here
// never meet a longjmp.  A record the pipe did not take in time comes back
// in `unsent` (malloc'd) for the server log.
bool deliver(const RecordView &view, int dest_bits, const SyslogTarget &syslog_target,
             char *&unsent) noexcept {
    unsent = nullptr;
    try {
        if (dest_bits == 0) {
            std::string text = format_text_record(view, true);
            if (!write_pipe_chunks(text.data(), text.size(), kDestFallbackText))
                unsent = strdup(text.c_str());
        }
        if (dest_bits & kDestCsv) {
            // Kept for the backend's life: no allocation per record.
            static std::string csv;
            format_csv_record(view, csv);
            if (!write_pipe_chunks(csv.data(), csv.size(), kDestCsv))
                unsent = strdup(csv.c_str());
            // One huge statement must not keep its room for the session's life.
            if (csv.capacity() > kKeptCsvRoom)
                std::string().swap(csv);
        }
        if (dest_bits & kDestSyslog) {
            std::string text = format_text_record(view, false);
            std::string tag = "AUDIT [" + std::to_string(view.statement_id) + "-" +
                              std::to_string(view.substatement_id) + "]";
            audit_syslog_send(tag.c_str(), text.c_str(), view.level == RecordLevel::kError,
                              syslog_target.ident, syslog_target.facility);
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool audit_event_is_logged(const AuditEvent *event) {
    char event_type[64], object_type[64], object_name[64], database[64], user_name[64],
        session_user_name[64];
    lower_into(event_type, event->event_type);
    lower_into(object_type, event->object_type);
    lower_into(object_name, event->object_name);
    lower_into(database, event->database);
    lower_into(user_name, event->user_name);
    lower_into(session_user_name, event->session_user_name);

    MatchKeys keys{event_type,
                   object_type,
                   object_name,
                   database,
                   user_name,
                   session_user_name,
                   event->schema ? event->schema : "",
                   event->groups};
    MemberArg arg{event->user_oid, event->session_user_oid};
    bool matched = match_rules(keys, &arg);

    if (std::strcmp(event_type, "authenticate") == 0) {
        ensure_disconnect_hash();
        MatchKeys disconnect = keys;
        disconnect.event_type = "disconnect";
        if (match_rules(disconnect, &arg) && event->user_name) {
            char key[NAMEDATALEN];
            strlcpy(key, event->user_name, sizeof key);
            hash_search(disconnect_hash, key, HASH_ENTER, nullptr);
        }
        return matched;
    }
    if (std::strcmp(event_type, "disconnect") == 0) {
        if (!disconnect_hash)
            return false;
        if (event->user_name) {
            char key[NAMEDATALEN];
            strlcpy(key, event->user_name, sizeof key);
            if (hash_search(disconnect_hash, key, HASH_FIND, nullptr))
                return true;
        }
        return matched;
    }
    return matched;
}

void audit_emission_stack_emptied() {
    statement_counted = false;
    substatement_counter = 0;
}

void set_event_message(AuditEvent *event, const char *text) {
    if (!text) {
        event->message[0] = '\0';
        return;
    }
    int len = pg_mbcliplen(text, int(strlen(text)), kAuditMessageSize - 1);
    std::memcpy(event->message, text, size_t(len));
    event->message[len] = '\0';
}

namespace {

// A record decided but not yet numbered, rendered or delivered.  Its texts
// live in `held_cxt` (held records) or belong to the event (direct ones).
struct PendingRecord {
    const char *user_name;
    const char *database;
    const char *event_type;
    const char *object_type;
    const char *object_name;
    const char *statement;
    const char *parameters;
    const char *session_user_name;
    AuditLevel level;
    int32_t result;
    char message[kAuditMessageSize];
    bool error_text_pending;
    bool with_statement;
    uint32_t xid;
    int32_t vxid_proc;
    uint64_t vxid_local;
    PendingRecord *next;
};

// Numbers, renders and delivers one record.  No catalog access: held
// records are written from error handling.  Raises only when no random
// bytes can be had.
// Strong random bytes drawn in blocks: one call to the generator (with its
// locks) per 64 records instead of one per record.  Tied to the process
// that drew them, so a child never reuses its parent's bytes.
bool take_random(uint8_t (&out)[8]) {
    static uint8_t pool[512];
    static size_t used = sizeof pool;
    static int pool_pid = 0;
    if (used == sizeof pool || pool_pid != MyProcPid) {
        if (!pg_strong_random(pool, sizeof pool))
            return false;
        used = 0;
        pool_pid = MyProcPid;
    }
    std::memcpy(out, pool + used, sizeof out);
    explicit_bzero(pool + used, sizeof out);
    used += sizeof out;
    return true;
}

void write_record(const PendingRecord &r) {
    uint8_t random[8];
    if (!take_random(random))
        ereport(ERROR,
                (errcode(ERRCODE_INTERNAL_ERROR), errmsg("could not generate random values")));
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    Uuid uuid =
        generate_uuidv7(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec, previous_uuid_ns, random);

    if (!statement_counted) {
        statement_counted = true;
        statement_counter++;
    }
    char log_time[128];
    format_log_time(log_time);
    RecordView view;
    view.log_time = log_time;
    view.user_name = r.user_name;
    view.database = r.database;
    view.pid = MyProcPid;
    view.level = r.level == AuditLevel::kError ? RecordLevel::kError : RecordLevel::kInfo;
    view.statement_id = statement_counter;
    view.substatement_id = ++substatement_counter;
    view.event_type = r.event_type;
    view.object_type = r.object_type;
    view.object_name = r.object_name;
    view.result = r.result;
    view.message = r.message;
    view.with_statement = r.with_statement;
    view.statement = r.statement;
    view.parameters = r.parameters;
    view.session_user_name = r.session_user_name;
    view.uuid = uuid;
    view.xid = r.xid;
    view.vxid_proc = r.vxid_proc;
    view.vxid_local = r.vxid_local;

    SyslogTarget target{nullptr, nullptr};
    if (audit_log_dest_bits & kDestSyslog) {
        target.ident = GetConfigOption("syslog_ident", true, false);
        target.facility = GetConfigOption("syslog_facility", true, false);
    }
    char *unsent;
    if (!deliver(view, audit_log_dest_bits, target, unsent))
        ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
    if (unsent) {
        // No record is lost without a trace: what the logger did not take
        // goes to the server log, marked as such.
        ereport(LOG_SERVER_ONLY,
                (errmsg("pg_crvaudit: the audit logger did not take a record within %d ms; "
                        "the record is written to the server log instead",
                        kPipeWaitMs),
                 errdetail_internal("%s", unsent), errhidestmt(true)));
        free(unsent);
    }
}

bool holding = false;
MemoryContext held_cxt = nullptr;
// Held records in order, and for each begun statement where its own start.
PendingRecord **held = nullptr;
int held_count = 0, held_allocated = 0;
int *marks = nullptr;
int mark_count = 0, marks_allocated = 0;

template <class T>
void grow(T *&array, int &allocated, int needed) {
    if (needed <= allocated)
        return;
    int n = Max(allocated * 2, 16);
    array = static_cast<T *>(array ? repalloc(array, sizeof(T) * size_t(n))
                                   : MemoryContextAlloc(held_cxt, sizeof(T) * size_t(n)));
    allocated = n;
}

const char *held_copy(const char *s) { return s ? MemoryContextStrdup(held_cxt, s) : nullptr; }

void hold_record(const PendingRecord &r) {
    auto *h = static_cast<PendingRecord *>(MemoryContextAlloc(held_cxt, sizeof(PendingRecord)));
    *h = r;
    h->user_name = held_copy(r.user_name);
    h->database = held_copy(r.database);
    h->event_type = held_copy(r.event_type);
    h->object_type = held_copy(r.object_type);
    h->object_name = held_copy(r.object_name);
    h->statement = held_copy(r.statement);
    h->parameters = held_copy(r.parameters);
    h->session_user_name = held_copy(r.session_user_name);
    grow(held, held_allocated, held_count + 1);
    held[held_count++] = h;
}

// Writes one held record; an error here (no random bytes) would replace the
// statement's own, so such a record is dropped.
void write_held(PendingRecord *r) noexcept {
    MemoryContext old = CurrentMemoryContext;
    PG_TRY();
    {
        write_record(*r);
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(old);
        FlushErrorState();
    }
    PG_END_TRY();
}

}  // namespace

void audit_hold_begin() {
    if (!held_cxt)
        held_cxt = AllocSetContextCreate(TopMemoryContext, "pg_crvaudit held records",
                                         ALLOCSET_SMALL_SIZES);
    grow(marks, marks_allocated, mark_count + 1);
    marks[mark_count++] = held_count;
    holding = true;
}

void audit_hold_pause() { holding = false; }

namespace {

enum class HeldOutcome { kDrop, kAsDecided, kFailed };

// Ends the innermost hold scope: its records are dropped, written as they
// were decided, or written as failures with `error_text` where they wait
// for one.
void end_hold_scope(HeldOutcome outcome, const char *error_text) noexcept {
    holding = false;
    if (mark_count == 0)
        return;
    int from = marks[--mark_count];
    for (int i = from; outcome != HeldOutcome::kDrop && i < held_count; i++) {
        PendingRecord *r = held[i];
        if (outcome == HeldOutcome::kFailed) {
            r->level = AuditLevel::kError;
            r->result = 2;
            if (r->error_text_pending) {
                AuditEvent e;
                set_event_message(&e, error_text);
                std::memcpy(r->message, e.message, sizeof r->message);
            }
        }
        write_held(r);
    }
    for (int i = from; i < held_count; i++)
        pfree(held[i]);  // its texts go with the context's next reset
    held_count = from;
    if (held_count == 0 && mark_count == 0) {
        MemoryContextReset(held_cxt);
        held = nullptr;
        marks = nullptr;
        held_allocated = marks_allocated = 0;
    }
}

}  // namespace

void audit_hold_finish(bool failed, const char *error_text) noexcept {
    end_hold_scope(failed ? HeldOutcome::kFailed : HeldOutcome::kDrop, error_text);
}

void audit_hold_settle(bool succeeded) noexcept {
    end_hold_scope(succeeded ? HeldOutcome::kAsDecided : HeldOutcome::kFailed, nullptr);
}

void audit_emit_event(AuditEvent *event) {
    if (rule_load_running())
        return;
    // Transaction ids.
    event->xid = GetTopTransactionIdIfAny();
    event->vxid_proc = MyProc ? MyProc->vxid.procNumber : -1;
    event->vxid_local = MyProc ? MyProc->vxid.lxid : 0;

    // Missing names, from this backend's copies; the catalog is read only
    // inside a transaction.
    char db_buf[NAMEDATALEN], user_buf[NAMEDATALEN], session_buf[NAMEDATALEN];
    bool looked_up_db = false, looked_up_user = false, looked_up_session = false;
    bool catalog = IsTransactionState();
    if (!event->database && catalog && cached_database_name(db_buf)) {
        event->database = db_buf;
        looked_up_db = true;
    }
    if (!event->user_name) {
        if (!OidIsValid(event->user_oid))
            event->user_oid = GetUserId();
        if (catalog && OidIsValid(event->user_oid) && cached_role_name(event->user_oid, user_buf)) {
            event->user_name = user_buf;
            looked_up_user = true;
        }
    }
    if (!event->session_user_name) {
        if (!OidIsValid(event->session_user_oid))
            event->session_user_oid = GetSessionUserId();
        if (catalog && OidIsValid(event->session_user_oid) &&
            cached_role_name(event->session_user_oid, session_buf)) {
            event->session_user_name = session_buf;
            looked_up_session = true;
        }
    }

    // Decide; then number, render and deliver, or hold for later.  The
    // record's UUID is made when it is written.
    if (audit_event_is_logged(event)) {
        PendingRecord r;
        r.user_name = event->user_name;
        r.database = event->database;
        r.event_type = event->event_type;
        r.object_type = event->object_type;
        r.object_name = event->object_name;
        r.session_user_name = event->session_user_name;
        r.level = event->level;
        r.result = event->result;
        std::memcpy(r.message, event->message, sizeof r.message);
        r.error_text_pending = event->error_text_pending;
        r.with_statement = audit_log_command_text && !event->statement_logged;
        r.statement = event->statement;
        r.parameters = nullptr;
        if (r.with_statement && event->statement && event->parameters &&
            event->parameters->numParams > 0)
            r.parameters = parameter_text(event->parameters);
        r.xid = event->xid;
        r.vxid_proc = event->vxid_proc;
        r.vxid_local = event->vxid_local;

        if (holding)
            hold_record(r);
        else
            write_record(r);

        if (r.parameters)
            pfree(const_cast<char *>(r.parameters));
        event->statement_logged = true;
    }

    // Names looked up here belong to this call.
    if (looked_up_db)
        event->database = nullptr;
    if (looked_up_user)
        event->user_name = nullptr;
    if (looked_up_session)
        event->session_user_name = nullptr;
}

}  // namespace crvaudit
