// Heartbeats through the WAL: the leader writes its heartbeat as the logical
// message "H"; the start-up process of a follower copies each one it replays
// into the shared heartbeat buffer for the worker.
#pragma once

#include "host/pg.hpp"

namespace keel {

void keel_hb_receive(const char *data, Size prefix_size, Size message_size);
void keel_write_wal_heartbeat(const char *message, size_t size);
// Worker side: takes a waiting heartbeat; false when none waits.  buf holds
// kKeelHbBufferSize bytes.
bool keel_hb_take(char *buf, size_t *len);

}  // namespace keel
