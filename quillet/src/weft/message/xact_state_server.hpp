// The server side of the transaction-state block: capturing the sending
// transaction's state and reading a block from a request body.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "lib/stringinfo.h"
CRV_PG_END

#include "weft/message/xact_state.hpp"

namespace quillet {

// Fills a zeroed record for a query about to go to a foreign server.
void GetTransactionState(RemoteXactState *state, Oid server, Oid user);
// A new block in the current memory context; its size through *size.
char *SerializeTransactionState(const RemoteXactState *state, uint64 *size);
// Reads one block at the cursor and moves past it; the exported state (when
// any) is allocated in the current memory context.  A block that does not
// fit what arrived is 08P01.
void DeserializeTransactionState(RemoteXactState *state, StringInfo msg);
void SkipTransactionState(StringInfo msg);

}  // namespace quillet
