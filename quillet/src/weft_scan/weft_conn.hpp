// A transport connection of a remote scan: one per user mapping of a scan,
// carrying one query at a time over a weft stream to the node of the
// mapping's server, and the batches of rows read back from it.
#pragma once

#include <cstdint>

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/htup.h"
#include "access/tupdesc.h"
#include "foreign/foreign.h"
#include "nodes/pg_list.h"
CRV_PG_END

namespace quillet {

struct WeftConnState {
    Oid serverid;
    Oid userid;
    uint32_t ip;       // transport address of the server's node
    uint16_t port;     // transport port of that node
    uint32_t channel;  // stream of the query in flight
    bool active;       // between a send and its close
};

struct FetchBatch {
    HeapTuple *tuples;  // room for the batch size, in the caller's context
    uint64_t ntuples;
    bool eof;  // the stream has ended
};

// quillet.query_engine_mode lets remote scans use the transport.
bool weftIsEnabled();
// A connection record for the mapping's server and user, in the current
// memory context; nothing is sent yet.
WeftConnState *weftOpenConnection(UserMapping *user);
// Opens a new stream (its tuple store lives in stream_cxt) and sends the
// query with its binary parameters and the transaction state; the worker
// answers only with columns of the types of stream_desc, batch_rows rows at
// a time, and an error it meets is raised when the reader gets past the rows
// before it.
void weftSendQuery(WeftConnState *conn, const char *query, int nparams, const char *const *values,
                   const int *lengths, bool cache, TupleDesc stream_desc, MemoryContext stream_cxt,
                   int batch_rows);
// The query in flight was refused by the serving node before its first row
// for a reason libpq does not share (error not yet flushed): for want of a
// free executor worker (53400 "no available workers"), or because a remote
// column's type is not the one the rows would be read as (42804, a table
// altered on that node only: libpq reads such a value through its text and
// the local type's input).  Returns why the scan goes to libpq, with the
// error forgotten and the stream closed; null for any other error.
const char *weftTakeWorkerRefusal(WeftConnState *conn, const ErrorData *error);
// Ends the stream of the query in flight: the peer is told to stop unless it
// already finished.  Nothing when no query is in flight.
void weftCloseConnection(WeftConnState *conn);
// Up to batch_size rows of the stream, formed for target from rows of
// stream_desc: the i-th received column goes to attribute retrieved[i] (-1:
// the row's ctid).  casts (or null) gives each received column's type
// modifier to apply (weft_typmod.hpp).  With wait, waits for the first row or the end; the rest
// of the batch is what has already arrived.
void weftFetchResult(WeftConnState *conn, FetchBatch *batch, TupleDesc target,
                     TupleDesc stream_desc, const List *retrieved, const FmgrInfo *casts,
                     MemoryContext batch_cxt, int batch_size, bool wait);

}  // namespace quillet
