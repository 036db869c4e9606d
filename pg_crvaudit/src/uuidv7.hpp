// Time-ordered record identifiers (UUID version 7, millisecond timestamp
// plus a 12-bit fraction of the millisecond).
#pragma once

#include <cstdint>

#include "record_format.hpp"

namespace crvaudit {

// Each UUID of one process is at least this far (ns) after the previous
// one: one step of the 12-bit sub-millisecond fraction is 244.14 ns, so the
// fraction always advances and UUIDs of a process strictly increase.
inline constexpr int64_t kUuidMinStepNs = 245;

// `now_ns` is real time in ns since the epoch; `previous_ns` is the
// process's last UUID time and is advanced.  `random` supplies bytes 8..15.
Uuid generate_uuidv7(int64_t now_ns, int64_t &previous_ns, const uint8_t (&random)[8]);

}  // namespace crvaudit
