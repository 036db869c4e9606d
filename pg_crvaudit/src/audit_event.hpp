// An auditable event as the capture code fills it, and the two calls that
// turn it into a record: the rule decision and the emission.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/params.h"
CRV_PG_END

#include <cstdint>

namespace crvaudit {

enum class AuditLevel { kInfo, kError };

inline constexpr int kAuditMessageSize = 192;

// Built in backend memory; texts are palloc'd or constant, nullptr = absent.
struct AuditEvent {
    uint64_t statement_id;     // filled by audit_emit_event
    uint64_t substatement_id;  // filled by audit_emit_event
    int32_t groups;            // EventGroup bits the event carries
    const char *event_type;
    const char *object_type;
    const char *schema;
    const char *object_name;
    const char *database;   // the current database when absent
    const char *user_name;  // the current user when absent
    Oid user_oid;
    const char *session_user_name;
    Oid session_user_oid;
    const char *statement;
    ParamListInfo parameters;
    AuditLevel level;
    int32_t result;  // 0 unset, 1 success, 2 failure
    char message[kAuditMessageSize];
    // A failure record built before its statement ran: the message is the
    // statement's error text, known only once it fails.
    bool error_text_pending;
    bool statement_logged;  // statement and parameters go out once
    uint8_t *uuid;          // only while the event is being emitted
    uint32_t xid;
    int32_t vxid_proc;
    uint64_t vxid_local;
};

// Whether at least one rule selects the event.
bool audit_event_is_logged(const AuditEvent *event);

// Completes, decides, numbers, renders and delivers one record.
void audit_emit_event(AuditEvent *event);

// Called when the backend's audit stack becomes empty: the next record
// starts a new statement.
void audit_emission_stack_emptied();

// Records of a utility statement's failure are decided before it runs,
// while the catalog can be read, and held: between audit_hold_begin() and
// audit_hold_pause() emitted events are kept instead of written.  Once the
// statement is over, audit_hold_finish() writes the records kept since the
// matching begin with the statement's error text (needing no catalog: it
// runs in error handling), or drops them.  Begins and finishes nest.
void audit_hold_begin();
void audit_hold_pause();
void audit_hold_finish(bool failed, const char *error_text) noexcept;
// A login's record is decided at authentication and held until the login
// is over: audit_hold_settle() writes the records kept since the matching
// begin as they were decided, or, when the login failed after all, as
// failures (level ERROR, result failure).
void audit_hold_settle(bool succeeded) noexcept;

// Cuts `text` to the message size on a character boundary.
void set_event_message(AuditEvent *event, const char *text);

}  // namespace crvaudit
