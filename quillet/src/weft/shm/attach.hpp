// A backend's or executor worker's attachment to the router: its two queue
// handles, its wake-up latch and its transport id.
#pragma once

#include "weft/shm/efd_latch.hpp"
#include "weft/shm/shm_mqe.hpp"

namespace quillet {

struct WeftAttachment {
    shm_mqe_handle *incoming;  // the router writes, this process reads
    shm_mqe_handle *outgoing;  // this process writes, the router reads
    efd_latch *wakeup_latch;   // latch 2
    efd_latch *space_latch;    // latch 3
    int backend_id;
};
extern WeftAttachment weft_attachment;

// Cheap when attached; otherwise asks the router again.  Raises on failure,
// leaving the process unattached.
void ensure_backend_attached();
efd_latch *get_backend_latch();

}  // namespace quillet
