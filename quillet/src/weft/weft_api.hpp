// Requests a backend sends to an executor worker of another node: a query
// with its transaction state and parameters, and an opaque statistics
// payload.
#pragma once

#include <cstdint>

#include "host/pg.hpp"

namespace quillet {

// The most rows a remote scan reads at once: the requester holds a batch
// whole, and the serving worker holds the batch it fetches, so a huge
// fetch_size is read in batches of this many at both ends.
inline constexpr uint32_t WEFT_MAX_BATCH_ROWS = 10000;

// MT_SPI on an open stream.  values[i] null (with lengths[i] -1) is SQL NULL;
// otherwise lengths[i] bytes of the type's binary send format.  With
// result_types (ntypes of them) the request is a remote scan's: the worker
// runs the query in a session set up as postgres_fdw's remote sessions are,
// plans it as a cursor, refuses to answer with columns whose binary form is
// not that of these types and produces rows batch_rows at a time (the
// scan's fetch size), so that an error reaches the scan after the rows of
// the batches before the failing one, as over a libpq cursor.
void send_query(uint32_t channel, const char *query, int nparams, const char *const *values,
                const int *lengths, uint32_t server, uint32_t user, bool cache,
                const uint32_t *result_types = nullptr, int ntypes = -1, uint32_t batch_rows = 0);

// Sends payload as MT_CRV_STATS to the node of a replication group; no
// answer is awaited.  WeftSendCrvStats is its exported name for other
// extensions.
void send_crv_stats(int rgid, const char *payload, int payload_len);

}  // namespace quillet

extern "C" {
PGDLLEXPORT void WeftSendCrvStats(int rgid, const char *payload, int payload_len);
}
