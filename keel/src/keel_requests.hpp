// The request slots between SQL backends and the keel worker.
#pragma once

#include "host/pg.hpp"
#include "keel_shmem.hpp"

namespace keel {

struct NodeController;

// Requester side: claims the slot, lets fill write the arguments, marks the
// request pending (waking the worker when wake is set) and waits for the
// answer.  Cancellable; a worker that does not answer in time is an ERROR.
bool keel_slot_request(KeelSlotState *slot, void (*fill)(void *arg), void *arg, bool wake);

// Worker side: one pass over every waiting request and event.
void check_external_events(NodeController *nc);

}  // namespace keel
