// The body of an MT_PLANCACHE_RECORD: one cached plan of an executor
// worker.  Integers in network byte order: worker (4), generic plans (8),
// generic re-plans (8), custom plans (8), plan bytes (8), text length (4),
// then the statement text without its terminating zero.  No server code:
// the unit tests compile it on their own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillet {

inline constexpr size_t PLC_RECORD_FIXED = 40;

struct PlanCacheRecord {
    int32_t worker;
    int64_t generic_plans;
    int64_t generic_replans;
    int64_t custom_plans;
    int64_t plan_bytes;
    uint32_t text_len;
    const char *text;  // not terminated
};

// Writes the record into body, its text cut to what room leaves; returns the
// body's length.  room must be at least PLC_RECORD_FIXED.
size_t plc_record_encode(char *body, size_t room, const PlanCacheRecord &record);
// Reads a body; false when its length does not match the text length it
// gives.  The text points into body.
bool plc_record_decode(const char *body, size_t length, PlanCacheRecord *record);

}  // namespace quillet
