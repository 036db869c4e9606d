#include "frontend/wd_relay_rules.hpp"

#include "backend/wd_base_backend.hpp"
#include "backend/wd_be_events.hpp"

void wd_relay_note_client_message(wd_base_backend *backend, uint8_t type) {
    switch (type) {
    case 'S':
        if (backend->client_in_copy)
            break;  // the server reading COPY data ignores it
        backend->copy_window_syncs += backend->copy_window_open;
        [[fallthrough]];
    case 'F':
    case 'Q':
        // Answered by a ReadyForQuery that also closes whatever went before.
        backend->rfq_pending_count++;
        backend->unsynced = 0;
        if (type == 'Q')
            wd_be_event_open_copy_window(backend, false);
        break;
    case 'E': wd_be_event_open_copy_window(backend, true); [[fallthrough]];
    case 'P':
    case 'B':
    case 'D':
    case 'C': backend->unsynced = 1; break;
    case 'c':
    case 'f':
        backend->copy_window_open = 0;
        backend->client_in_copy = 0;
        break;
    default: break;  // Flush and COPY data change nothing the release looks at
    }
}

bool wd_relay_backend_releasable(const wd_base_backend *backend) {
    return backend->sync_state == WD_BACKEND_SYNC_RELAY && !backend->dedicated &&
           backend->rfq_pending_count == 0 && backend->rfq_status == 'I' && !backend->unsynced;
}
