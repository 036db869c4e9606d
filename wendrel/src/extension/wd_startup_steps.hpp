// The pooler's start-up step table, run and undone by the system thread.
#pragma once

#include <atomic>

// Runs the steps in order; on a failure the steps done are undone in
// reverse and false is returned.
bool wd_startup_steps_execute();
// Undoes every step, from the last back to the first.
void wd_startup_steps_undo_all();

// Polls in 1 ms steps until the flag is clear; also from a coroutine that
// is itself cancelled (its sleeps then return at once, so it yields).
void wd_wait_until_clear(std::atomic<bool> *flag);
