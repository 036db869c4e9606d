// Step tables: a list of {do, undo} pairs run in order, with the completed
// steps undone in reverse when one fails.  The system thread builds and tears
// down the pooler with one.
#pragma once

struct wd_code_transaction_step {
    bool (*do_fn)(void *arg);
    void (*undo_fn)(void *arg);  // may be NULL
};

// Runs the steps up to the terminating {NULL, ...} pair.  When step k fails,
// the undos of steps k-1 .. 0 run (not step k's own) and false is returned.
bool wd_code_transaction_execute(const wd_code_transaction_step *steps, void *arg);

// Runs every undo from the last step back to the first.
void wd_code_transaction_rollback(const wd_code_transaction_step *steps, void *arg);
