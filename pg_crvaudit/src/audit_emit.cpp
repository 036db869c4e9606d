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
CRV_PG_END

#include <cstring>
#include <ctime>
#include <string>
#include <sys/time.h>

#include "audit_event.hpp"
#include "audit_pipe.hpp"
#include "audit_syslog.hpp"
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

// Membership reads the catalog, which takes heavyweight locks and may wait
// or raise; the rule lock is an LWLock, without deadlock detection or
// cancellation, so no catalog access happens while it is held.  Any rule that
// matches decides, so the rules that depend on a role are collected under
// the lock and their roles tested afterwards, with the same fallback to
// comparing names.
bool match_under_lock(const MatchKeys &keys, MemberArg *arg) {
    conf_ensure_loaded();
    DeferredRoles deferred{nullptr, 0, 0};
    LWLockAcquire(rule_table_lock(), LW_SHARED);
    RuleTable table(rule_table_header());
    bool m = conf_match_rules(table, keys, defer_role, &deferred);
    LWLockRelease(rule_table_lock());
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
        ParamExternData *prm = params->paramFetch
                                   ? params->paramFetch(params, i, false, &workspace)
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
void format_log_time(char (&out)[128]) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    pg_time_t stamp = pg_time_t(tv.tv_sec);
    pg_strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S     %Z", pg_localtime(&stamp, log_timezone));
    char ms[5];
    snprintf(ms, sizeof ms, ".%03d", int(tv.tv_usec / 1000));
    std::memcpy(out + 19, ms, 4);
}

struct SyslogTarget {
    const char *ident;
    const char *facility;
};

// Rendering and delivery make no server call, so the C++ strings here
// never meet a longjmp.
bool deliver(const RecordView &view, int dest_bits, const SyslogTarget &syslog_target) noexcept {
    try {
        if (dest_bits == 0) {
            std::string text = format_text_record(view, true);
            write_pipe_chunks(text.data(), text.size(), kDestFallbackText);
        }
        if (dest_bits & kDestCsv) {
            std::string csv = format_csv_record(view);
            write_pipe_chunks(csv.data(), csv.size(), kDestCsv);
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

    MatchKeys keys{event_type, object_type,       object_name,
                   database,   user_name,         session_user_name,
                   event->schema ? event->schema : "", event->groups};
    MemberArg arg{event->user_oid, event->session_user_oid};
    bool matched = match_under_lock(keys, &arg);

    if (std::strcmp(event_type, "authenticate") == 0) {
        ensure_disconnect_hash();
        MatchKeys disconnect = keys;
        disconnect.event_type = "disconnect";
        if (match_under_lock(disconnect, &arg) && event->user_name) {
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

void audit_emit_event(AuditEvent *event) {
    // 1. The record's UUID.
    uint8_t random[8];
    if (!pg_strong_random(random, sizeof random))
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("could not generate random values")));
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    Uuid uuid = generate_uuidv7(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec, previous_uuid_ns,
                                random);
    event->uuid = uuid.data();

    // 2. Transaction ids.
    event->xid = GetTopTransactionIdIfAny();
    event->vxid_proc = MyProc ? MyProc->vxid.procNumber : -1;
    event->vxid_local = MyProc ? MyProc->vxid.lxid : 0;

    // 3. Missing names; the catalog is read only inside a transaction.
    char *looked_up_db = nullptr, *looked_up_user = nullptr, *looked_up_session = nullptr;
    bool catalog = IsTransactionState();
    if (!event->database && catalog && OidIsValid(MyDatabaseId))
        event->database = looked_up_db = get_database_name(MyDatabaseId);
    if (!event->user_name) {
        if (!OidIsValid(event->user_oid))
            event->user_oid = GetUserId();
        if (catalog && OidIsValid(event->user_oid))
            event->user_name = looked_up_user = GetUserNameFromId(event->user_oid, true);
    }
    if (!event->session_user_name) {
        if (!OidIsValid(event->session_user_oid))
            event->session_user_oid = GetSessionUserId();
        if (catalog && OidIsValid(event->session_user_oid))
            event->session_user_name = looked_up_session =
                GetUserNameFromId(event->session_user_oid, true);
    }

    // 4-5. Decide, number, render, deliver.
    if (audit_event_is_logged(event)) {
        if (!statement_counted) {
            statement_counted = true;
            statement_counter++;
        }
        event->statement_id = statement_counter;
        event->substatement_id = ++substatement_counter;

        bool with_statement = audit_log_command_text && !event->statement_logged;
        char *params = nullptr;
        if (with_statement && event->statement && event->parameters &&
            event->parameters->numParams > 0)
            params = parameter_text(event->parameters);

        char log_time[128];
        format_log_time(log_time);
        RecordView view;
        view.log_time = log_time;
        view.user_name = event->user_name;
        view.database = event->database;
        view.pid = MyProcPid;
        view.level = event->level == AuditLevel::kError ? RecordLevel::kError : RecordLevel::kInfo;
        view.statement_id = event->statement_id;
        view.substatement_id = event->substatement_id;
        view.event_type = event->event_type;
        view.object_type = event->object_type;
        view.object_name = event->object_name;
        view.result = event->result;
        view.message = event->message;
        view.with_statement = with_statement;
        view.statement = event->statement;
        view.parameters = params;
        view.session_user_name = event->session_user_name;
        view.uuid = uuid;
        view.xid = event->xid;
        view.vxid_proc = event->vxid_proc;
        view.vxid_local = event->vxid_local;

        SyslogTarget target{nullptr, nullptr};
        if (audit_log_dest_bits & kDestSyslog) {
            target.ident = GetConfigOption("syslog_ident", true, false);
            target.facility = GetConfigOption("syslog_facility", true, false);
        }
        if (!deliver(view, audit_log_dest_bits, target))
            ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));

        if (params)
            pfree(params);
        event->statement_logged = true;
    }

    // 6. Names looked up here belong to this call.
    if (looked_up_db) {
        pfree(looked_up_db);
        event->database = nullptr;
    }
    if (looked_up_user) {
        pfree(looked_up_user);
        event->user_name = nullptr;
    }
    if (looked_up_session) {
        pfree(looked_up_session);
        event->session_user_name = nullptr;
    }
    event->uuid = nullptr;
}

}  // namespace crvaudit
