// Long-lived memory contexts made at start-up and the weft addresses
// resolved with them; every child process inherits both.
#include "quillet.hpp"

namespace quillet {

MemoryContext TransactionServersCacheContext = nullptr;
MemoryContext DPGMemoryContext = nullptr;
uint32 WeftIdentityAddress = 0;
uint32 WeftListenAddress = 0;

void CreateTransactionServersCacheContext() {
    TransactionServersCacheContext = AllocSetContextCreate(
        TopMemoryContext, "TransactionServersCacheContext", ALLOCSET_DEFAULT_SIZES);
}

void CreateExchangeMemoryContext() {
    DPGMemoryContext = AllocSetContextCreate(TopMemoryContext, "EXCHANGE_MEMCONTEXT", 0, 8 * 1024,
                                             64 * 1024 * 1024);
}

}  // namespace quillet
