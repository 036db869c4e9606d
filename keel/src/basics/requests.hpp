// The request slots between SQL backends and the keel worker: the
// requester's side (the worker's is worker/external_events).
#pragma once

#include "host/pg.hpp"
#include "basics/shmem.hpp"
#include "core/node_error.hpp"

namespace keel {

// Requester side: claims the slot, lets fill write the arguments, marks the
// request pending (waking the worker when wake is set) and waits for the
// answer.  Cancellable; a worker that does not answer in time is an ERROR.
bool keel_slot_request(KeelSlotState *slot, void (*fill)(void *arg), void *arg, bool wake);

// Posts a node error as a waiting event for the worker.
void keel_post_node_error(const KsNodeError &error);
// The worker's own record of the error it acts on (no event).
void keel_post_node_error_local(const KsNodeError &error);

}  // namespace keel
