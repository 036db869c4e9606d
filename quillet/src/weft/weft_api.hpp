// Requests a backend sends to an executor worker of another node: a query
// with its transaction state and parameters, and an opaque statistics
// payload.
#pragma once

#include <cstdint>

#include "host/pg.hpp"

namespace quillet {

// MT_SPI on an open stream.  values[i] null (with lengths[i] -1) is SQL NULL;
// otherwise lengths[i] bytes of the type's binary send format.  With
// result_types (ntypes of them) the request is a remote scan's: the worker
// runs the query in a session set up as postgres_fdw's remote sessions are
// and refuses to answer with columns whose binary form is not that of these
// types.
void send_query(uint32_t channel, const char *query, int nparams, const char *const *values,
                const int *lengths, uint32_t server, uint32_t user, bool cache,
                const uint32_t *result_types = nullptr, int ntypes = -1);

// Sends payload as MT_CRV_STATS to the node of a replication group; no
// answer is awaited.  WeftSendCrvStats is its exported name for other
// extensions.
void send_crv_stats(int rgid, const char *payload, int payload_len);

}  // namespace quillet

extern "C" {
PGDLLEXPORT void WeftSendCrvStats(int rgid, const char *payload, int payload_len);
}
