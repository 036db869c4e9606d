// Step tables with undo in reverse order.
#include "utils/wd_code_transaction.hpp"

#include <stddef.h>

#include "utils/wd_assert.hpp"

// A step table is walked forwards until a do function fails or the entry without one is reached;
// after a failure the undos of the completed steps run backwards.
static void internal__undo_before(const wd_code_transaction_step *steps, size_t end, void *arg) {
    while (end > 0) {
        --end;
        if (steps[end].undo_fn)
            steps[end].undo_fn(arg);
    }
}

bool wd_code_transaction_execute(const wd_code_transaction_step *steps, void *arg) {
    wd_assert(steps != NULL);
    for (size_t i = 0; steps[i].do_fn; ++i) {
        if (!steps[i].do_fn(arg)) {
            internal__undo_before(steps, i, arg);
            return false;
        }
    }
    return true;
}

void wd_code_transaction_rollback(const wd_code_transaction_step *steps, void *arg) {
    wd_assert(steps != NULL);
    size_t n = 0;
    while (steps[n].do_fn)
        ++n;
    // All n steps count as completed here, so the table must have executed with success before
    // this call.
    internal__undo_before(steps, n, arg);
}
