// The router's information answers: what a local process may ask the router
// about itself (routes, links, process channels, pending jobs, message
// statistics), the kinds of request and the byte layout of the answers that
// the introspection functions decode.
#pragma once

#include <cstdint>

#include "weft/message/msgformat.hpp"

namespace quillet {

enum WeftInfoKind : uint32_t {
    WeftInfo_Routes = 0,
    WeftInfo_Connections = 1,
    WeftInfo_Backends = 2,
    WeftInfo_PendingJobs = 3,
    WeftInfo_Statinfo = 4,
    WeftInfo_StatReset = 5,
    WeftInfo_Routing = 6,
    WeftInfo_Snapshot = 7,  // routes, channels and links
};

// Request: the header with MpFlag_InfoRequest and the kind at byte 32.
inline constexpr uint32_t WEFT_INFO_REQUEST_SIZE = 36;
// Answer: the header, the count at byte 32, the payload from byte 36.
inline constexpr uint32_t WEFT_INFO_ANSWER_HEADER = 36;
inline constexpr uint16_t WEFT_INFO_ANSWER_FLAGS =
    MpFlag_Reuse | MpFlag_Closing | MpFlag_Urgent | MpFlag_InfoRequest;
// A section: {kind, byte length of the rows, row count}, native order.
inline constexpr uint32_t WEFT_INFO_SECTION_HEADER = 12;
// Per-type message statistics cover the types 0 to MT_LAST.
inline constexpr int WEFT_STAT_TYPES = MT_LAST + 1;

}  // namespace quillet
