// The per-backend audit stack: one item per observed statement, execution
// or event, each in its own memory context so that it leaves the stack when
// the memory its statement ran in is freed.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/params.h"
#include "utils/palloc.h"
CRV_PG_END

#include <cstdint>

#include "audit_event.hpp"

namespace crvaudit {

struct AuditStackItem {
    AuditStackItem *next;
    AuditEvent event;
    uint64_t stack_id;
    bool executor;   // an execution's item (from executor start)
    Oid copy_relid;  // a COPY's item: the relation it names
    MemoryContext context;
    MemoryContextCallback reset_callback;
};

// Per-backend capture state.  Cleared whenever the stack becomes empty.
struct CaptureState {
    bool in_executor_start;
    bool in_create_extension;    // CREATE EXTENSION pg_crvaudit is running
    bool suppress_perm_records;  // an event-trigger function runs its query
    Oid saved_user;              // before SET ROLE / SET SESSION AUTHORIZATION
    Oid saved_session_user;
};
extern CaptureState capture;

AuditStackItem *stack_top();
// A new item on top, in a fresh context under the current one.
AuditStackItem *stack_push();
// Frees the top item, which must carry `stack_id`.
void stack_pop(uint64_t stack_id);

// A statement's own text (palloc'd): the whole query text, or its own part
// of it when the text holds several statements, so that no record carries
// another statement's text, which may hold a secret.
char *own_statement_text(const char *query, int location, int length);

// Copies of texts into the item's memory.
char *item_strdup(AuditStackItem *item, const char *text);
// "schema.name", or the name alone without a schema.
char *item_qualified(AuditStackItem *item, const char *schema, const char *name);

}  // namespace crvaudit
