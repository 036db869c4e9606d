// The transaction state a remote query travels with: the sender's CSN towards
// the target server, its isolation level and the host's exported transaction
// state, packed into the block that opens every MT_SPI body.  The packing
// itself has no server code (the unit tests compile it alone); the capture
// and the cursor reads are in xact_state_server.cpp.
//
// Block layout, native byte order:
//   0  u64 total size of the block (32 + n)
//   8  u64 csn
//  16  i32 isolation level
//  20  i32 the requesting database's encoding + 1 (0: not told); once
//      reserved, so an older sender leaves it 0
//  24  u64 n: data bytes of the exported state (0: none)
//  32  n data bytes of the exported state, without its 4-byte length word
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillet {

inline constexpr size_t XACT_STATE_FIXED_SIZE = 32;

struct RemoteXactState {
    uint64_t csn;               // 0 when not captured
    int32_t xact_iso_level;     // the host's XactIsoLevel numbering
    int32_t encoding_plus_one;  // requesting database's encoding + 1, 0: not told
    void *xact_state;           // a value with the host's 4-byte length word, or null
};

// Data bytes of an exported state: its total size (from the length word)
// minus the word itself; 0 for null.
uint64_t xact_state_data_size(const void *xact_state);
size_t xact_state_packed_size(const RemoteXactState &state);
// Writes the block into out (xact_state_packed_size bytes).
void xact_state_pack(const RemoteXactState &state, unsigned char *out);

enum class XactStateCheck { Ok, Truncated, SizeMismatch, TooLarge };

// Reads the fixed part of a block at buf with avail bytes after it.  Nothing
// is read past avail: a block whose sizes disagree with each other or with
// what arrived is refused before any data byte is used.  On Ok, *data points
// at the n data bytes and *consumed is 32 + n.
XactStateCheck xact_state_unpack(const unsigned char *buf, size_t avail, RemoteXactState *state,
                                 const unsigned char **data, uint64_t *data_size, size_t *consumed);

}  // namespace quillet
