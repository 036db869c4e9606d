// Cutting a message longer than quillet.weft_max_message into
// MT_BIG_VECTOR_FIRST / MT_BIG_VECTOR_NEXT chunks.  No server code: the
// stream layer writes each chunk (or queues a flat copy of it) through the
// emit callback, and the unit tests collect them.
//
// First chunk: the message's header (and trace-point block) with type
// MT_BIG_VECTOR_FIRST, flags without MpFlag_Closing; body u32 payload size,
// u16 the message's type, then payload.  Next chunks: type
// MT_BIG_VECTOR_NEXT with MpFlag_Reuse, body u32 chunk number (1, 2, ...),
// then payload.  The last chunk carries the message's own flags with
// MpFlag_Reuse (its MpFlag_Closing returns there).  Every chunk but the
// last is exactly max_message bytes long.
#pragma once

#include <cstddef>
#include <cstdint>

#include "weft/message/msgformat.hpp"
#include "weft/shm/shm_mqe.hpp"

namespace quillet {

enum class BigVectorResult { Ok, LengthMismatch, TooLarge };

// Called once per chunk with its gather list; len is the chunk's length.
using BigChunkEmit = void (*)(const shm_mqe_iovec *iov, int count, uint32_t len, uint32_t number,
                              void *arg);

// The message is given as a gather list of size bytes whose first 34 bytes
// are the header and type.  Checks first, then emits every chunk.
BigVectorResult weft_split_big_vector(const shm_mqe_iovec *iov, int count, size_t size,
                                      uint32_t max_message, BigChunkEmit emit, void *arg);

}  // namespace quillet
