// Replication slots kept for the peers and the managed primary_conninfo.
#pragma once

#include "host/pg.hpp"

namespace keel {

void keel_create_replication_slot(int32 id, bool exists_ok);
// Drops the slot unless a process holds it; true when it is gone.
bool keel_drop_replication_slot(int32 id);
// Restart position of a valid slot, else 0.
uint64 keel_get_replication_slot_pos(int32 id);
void keel_advance_replication_slot(int32 id, uint64 lsn);
bool keel_is_wal_sender_active(int32 id);

char *keel_build_primary_conninfo(const char *host, int32 port);
void keel_alter_primary_conninfo(int32 node_id, const char *host, int32 port);
void keel_reset_primary_conninfo();

// The postgres controller's slot lists (desired: node controller).
void pgc_request_slot_creation(int32 id, uint32 flags);
void pgc_request_slot_removal(int32 id);
void pgc_request_slot_advancement(int32 id, uint64 lsn);
// Brings the server's slots in line with the desired list (worker pass).
void pgc_process_slots();

}  // namespace keel
