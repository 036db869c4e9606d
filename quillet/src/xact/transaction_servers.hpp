// The foreign servers whose addresses the current transaction relies on,
// and those whose address changed while it ran.  Both are forgotten at the
// end of every top-level transaction.
#pragma once

#include "host/pg.hpp"

namespace quillet {

// Records that the transaction uses a foreign server; fails when its address
// has changed since the transaction first used it.
void ValidateForeignServer(Oid serverid);

// Pre-commit: the commit fails when a used server's address changed.
void FailIfInvolvedServerChanged();

// Syscache invalidation of a foreign server (hash value of FOREIGNSERVEROID):
// marks the server as changed when the transaction uses it and its host,
// port or weft port differ now.
void NoteForeignServerInvalidation(uint32 hashvalue);

// End of the top-level transaction: both records are gone.
void ForgetTransactionServers();

}  // namespace quillet
