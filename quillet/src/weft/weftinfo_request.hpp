// Asking the local router for an information answer from a backend.
#pragma once

#include <cstdint>

namespace quillet {

// Sends a request of `kind` on a private stream and waits for the answer:
// the whole answer message, allocated in DPGMemoryContext (the caller frees
// it), or none.
char *WeftInfoRequest(uint32_t kind);
// Waits until the stream of `channel` holds its information answer and
// takes it (the caller frees it).
void *WaitForWeftInfo(uint32_t channel);

}  // namespace quillet
