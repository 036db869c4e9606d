// Replication slots kept for the peers and the managed primary_conninfo.
#pragma once

#include "host/pg.hpp"

namespace keel {

void keel_create_replication_slot(int32 id, bool exists_ok);
void keel_drop_replication_slot(int32 id);
// The peer's WAL receiver streams through its slot on this node.
bool keel_replication_slot_active(int32 id);
char *keel_build_primary_conninfo(const char *host, int32 port);
void keel_alter_primary_conninfo(int32 node_id, const char *host, int32 port);
void keel_reset_primary_conninfo();

}  // namespace keel
