// The audit stack.
#include "audit_stack.hpp"

CRV_PG_BEGIN
#include "utils/memutils.h"
CRV_PG_END

namespace crvaudit {

CaptureState capture = {false, false, false, InvalidOid, InvalidOid};

namespace {

AuditStackItem *top = nullptr;
uint64_t next_stack_id = 0;

// Runs when the item's context is reset or deleted: the item, and anything
// above it, leaves the stack.
void stack_item_reset(void *arg) {
    // The callback runs before the context's memory is released, so the item's next pointer can
    // still be read here. An item already dropped along with a lower one is not found in the walk,
    // and top stays as it is.
    auto *item = static_cast<AuditStackItem *>(arg);
    for (AuditStackItem *i = top; i; i = i->next) {
        if (i == item) {
            top = item->next;
            break;
        }
    }
    if (!top) {
        capture = CaptureState{false, false, false, InvalidOid, InvalidOid};
        audit_emission_stack_emptied();
    }
}

}  // namespace

AuditStackItem *stack_top() { return top; }

AuditStackItem *stack_push() {
    MemoryContext cxt = AllocSetContextCreate(CurrentMemoryContext, "pg_crvaudit stack context",
                                              ALLOCSET_DEFAULT_SIZES);
    auto *item = static_cast<AuditStackItem *>(MemoryContextAllocZero(cxt, sizeof(AuditStackItem)));
    item->context = cxt;
    item->stack_id = ++next_stack_id;
    item->event.level = AuditLevel::kInfo;
    item->reset_callback.func = stack_item_reset;
    item->reset_callback.arg = item;
    // Everything that can fail on allocation comes before the item is linked, so an error up to
    // here leaves the stack unchanged.
    MemoryContextRegisterResetCallback(cxt, &item->reset_callback);
    item->next = top;
    top = item;
    return item;
}

void stack_pop(uint64_t stack_id) {
    if (!top || top->stack_id != stack_id)
        elog(ERROR, "pg_crvaudit stack item %ld not found on top - cannot pop", long(stack_id));
    // Deleting the context fires stack_item_reset, which moves top down; the item itself lives in
    // that context and is gone afterwards.
    MemoryContextDelete(top->context);
}

char *own_statement_text(const char *query, int location, int length) {
    if (!query)
        return nullptr;
    int total = int(strlen(query));
    // For "SELECT 1; SELECT 2" (18 bytes), location 0 with length 8 gives "SELECT 1", and location
    // 9 with length 0 runs to the end, giving " SELECT 2" with its leading space.
    if (location < 0 || location > total || (location == 0 && (length <= 0 || length >= total)))
        return pstrdup(query);
    int len = length > 0 ? Min(length, total - location) : total - location;
    return pnstrdup(query + location, len);
}

char *item_strdup(AuditStackItem *item, const char *text) {
    return text ? MemoryContextStrdup(item->context, text) : nullptr;
}

char *item_qualified(AuditStackItem *item, const char *schema, const char *name) {
    if (!name)
        return nullptr;
    if (!schema || !*schema)
        return item_strdup(item, name);
    // psprintf allocates in the current context, so the switch makes the result live as long as
    // the item.
    MemoryContext old = MemoryContextSwitchTo(item->context);
    char *out = psprintf("%s.%s", schema, name);
    MemoryContextSwitchTo(old);
    return out;
}

}  // namespace crvaudit
