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
    const char *database;        // the current database when absent
    const char *user_name;       // the current user when absent
    Oid user_oid;
    const char *session_user_name;
    Oid session_user_oid;
    const char *statement;
    ParamListInfo parameters;
    AuditLevel level;
    int32_t result;  // 0 unset, 1 success, 2 failure
    char message[kAuditMessageSize];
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

}  // namespace crvaudit
