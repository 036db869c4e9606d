// The plan-cache record codec (see mpcache_record.hpp).
#include "mpcache/mpcache_record.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace quillet {

namespace {

// Copied with memcpy because the target need not be aligned for a 32-bit store.
void put32(char *at, uint32_t value) {
    value = htonl(value);
    memcpy(at, &value, 4);
}

// High half first: 4294967298, which is 2^32 + 2, is written as the words 1 and 2. Shifting the
// unsigned form keeps negative values well defined.
void put64(char *at, int64_t value) {
    auto u = static_cast<uint64_t>(value);
    put32(at, static_cast<uint32_t>(u >> 32));
    put32(at + 4, static_cast<uint32_t>(u));
}

uint32_t get32(const char *at) {
    uint32_t value;
    memcpy(&value, at, 4);
    return ntohl(value);
}

int64_t get64(const char *at) {
    return static_cast<int64_t>((static_cast<uint64_t>(get32(at)) << 32) | get32(at + 4));
}

}  // namespace

size_t plc_record_encode(char *body, size_t room, const PlanCacheRecord &record) {
    size_t length = record.text_len;
    // With room 100 and a text of 80 bytes, 60 are kept and 100 is returned. A room below the
    // fixed part would wrap the subtraction.
    if (length > room - PLC_RECORD_FIXED)
        length = room - PLC_RECORD_FIXED;
    put32(body, static_cast<uint32_t>(record.worker));
    put64(body + 4, record.generic_plans);
    put64(body + 12, record.generic_replans);
    put64(body + 20, record.custom_plans);
    put64(body + 28, record.plan_bytes);
    // The length after cutting, not record.text_len, since the decoder compares it with the bytes
    // received.
    put32(body + 36, static_cast<uint32_t>(length));
    memcpy(body + PLC_RECORD_FIXED, record.text, length);
    return PLC_RECORD_FIXED + length;
}

bool plc_record_decode(const char *body, size_t length, PlanCacheRecord *record) {
    // The size test comes first, so the subtraction cannot wrap and offset 36 is readable. A
    // 45-byte body must announce a text of exactly 5.
    if (length < PLC_RECORD_FIXED || length - PLC_RECORD_FIXED != get32(body + 36))
        return false;
    record->worker = static_cast<int32_t>(get32(body));
    record->generic_plans = get64(body + 4);
    record->generic_replans = get64(body + 12);
    record->custom_plans = get64(body + 20);
    record->plan_bytes = get64(body + 28);
    record->text_len = get32(body + 36);
    record->text = body + PLC_RECORD_FIXED;
    return true;
}

}  // namespace quillet
