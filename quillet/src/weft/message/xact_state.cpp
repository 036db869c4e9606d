// Packing of the transaction-state block (see xact_state.hpp).
#include "weft/message/xact_state.hpp"

#include <cstring>

namespace quillet {

namespace {

// The host's largest single value: an exported state never exceeds it, and
// a block that says otherwise is a lie.
constexpr uint64_t kMaxValueSize = 0x3FFFFFFF;

}  // namespace

uint64_t xact_state_data_size(const void *xact_state) {
    if (xact_state == nullptr)
        return 0;
    uint32_t word;
    // The copy avoids a direct load, so the value may sit at an unaligned address.
    memcpy(&word, xact_state, sizeof(word));
    // The upper 30 bits count the whole value, its own 4 bytes included: a word of 80 gives 20,
    // hence 16 data bytes.
    uint64_t total = (word >> 2) & 0x3FFFFFFF;
    // A total under 4 would wrap around in unsigned arithmetic, so it counts as no data.
    return total >= 4 ? total - 4 : 0;
}

size_t xact_state_packed_size(const RemoteXactState &state) {
    return XACT_STATE_FIXED_SIZE + xact_state_data_size(state.xact_state);
}

void xact_state_pack(const RemoteXactState &state, unsigned char *out) {
    uint64_t n = xact_state_data_size(state.xact_state);
    uint64_t total = XACT_STATE_FIXED_SIZE + n;
    // The receiver refuses a block whose total is not 32 + n, so both sizes come from the same n:
    // 16 data bytes give a total of 48.
    memcpy(out, &total, 8);
    memcpy(out + 8, &state.csn, 8);
    memcpy(out + 16, &state.xact_iso_level, 4);
    memcpy(out + 20, &state.encoding_plus_one, 4);
    memcpy(out + 24, &n, 8);
    if (n > 0)
        memcpy(out + 32, static_cast<const unsigned char *>(state.xact_state) + 4, n);
}

XactStateCheck xact_state_unpack(const unsigned char *buf, size_t avail, RemoteXactState *state,
                                 const unsigned char **data, uint64_t *data_size,
                                 size_t *consumed) {
    if (avail < XACT_STATE_FIXED_SIZE)
        return XactStateCheck::Truncated;
    uint64_t total;
    uint64_t n;
    memcpy(&total, buf, 8);
    memcpy(&n, buf + 24, 8);
    // With n bounded first, 32 + n below cannot overflow.
    if (n > kMaxValueSize)
        return XactStateCheck::TooLarge;
    if (total != XACT_STATE_FIXED_SIZE + n)
        return XactStateCheck::SizeMismatch;
    // Subtracting is sound because avail is at least 32 here; 40 bytes with n = 16 leave 8, which
    // is too few.
    if (avail - XACT_STATE_FIXED_SIZE < n)
        return XactStateCheck::Truncated;
    memcpy(&state->csn, buf + 8, 8);
    memcpy(&state->xact_iso_level, buf + 16, 4);
    memcpy(&state->encoding_plus_one, buf + 20, 4);
    // The data in the buffer has no length word, so the caller has to build the value from *data.
    state->xact_state = nullptr;
    *data = buf + XACT_STATE_FIXED_SIZE;
    *data_size = n;
    *consumed = static_cast<size_t>(total);
    return XactStateCheck::Ok;
}

}  // namespace quillet
