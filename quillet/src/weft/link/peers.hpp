// The nodes a router accepts links from: the transport addresses of the
// replication groups' servers in quillet's catalog.  The router has no
// database connection: the executor workers read the catalog into the
// transport's shared block when they start, and a short-lived worker
// connected to quillet.dbname reads it again when the router asks.  The
// workers' read does not wait for a free background-worker slot, so a
// node restarted with every slot taken (another library's workers) still
// knows its peers.
#pragma once

#include <cstdint>

namespace quillet {

// Router: asks for a fresh read of the catalog; at most one reader runs, and
// a request within a second of the last one is ignored.
void weft_request_peer_refresh();
bool weft_peer_is_known(uint32_t ip, uint16_t port);
// Reads the catalog's peers into the shared block; a process connected to
// quillet.dbname, outside a transaction.
void weft_read_peers();

// The transport address of a foreign server's node: its host option (or
// quillet.weft_use_ip) resolved, and its weft_port option (else 8000).
void get_weft_address(uint32_t srvid, uint32_t *ipn, uint16_t *port);

}  // namespace quillet
