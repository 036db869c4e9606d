// Per-transaction record of the foreign servers a transaction relies on.
#include "quillet.hpp"
#include "transaction_servers.hpp"

namespace quillet {

void ValidateForeignServer(Oid) {}
void FailIfInvolvedServerChanged() {}
void NoteForeignServerInvalidation(uint32) {}

void ForgetTransactionServers() {
    if (TransactionServersCacheContext != nullptr)
        MemoryContextReset(TransactionServersCacheContext);
}

}  // namespace quillet
