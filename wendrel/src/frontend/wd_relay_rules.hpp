// When a relayed server session may go to another client: the bookkeeping
// of the client's messages and the release rule, the same for a client on
// a client port and for a session that arrives from another node.
#pragma once

#include <stdint.h>

struct wd_base_backend;

// Notes the client message of that type that begins now on the backend.
void wd_relay_note_client_message(wd_base_backend *backend, uint8_t type);

// A server session goes to another client only once it is idle: every
// message sent was answered by ReadyForQuery, the last one said idle ('I'),
// no extended-protocol message waits for its Sync and the server did not
// mark the session dedicated.  Counting answers alone would hand on a
// session in the middle of a transaction opened by Parse/Bind/Execute
// without Sync, or one that skips everything until a Sync after an error.
bool wd_relay_backend_releasable(const wd_base_backend *backend);
