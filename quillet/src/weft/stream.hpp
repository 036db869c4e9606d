// A stream: one channel of the transport as a backend or an executor worker
// sees it.  Only the fields that filling a message header reads are here so
// far; the stream layer adds its buffers, tuple store and state beside them.
#pragma once

#include <cstdint>

#include "msgformat.hpp"

namespace quillet {

struct StreamEntry {
    uint32_t channel;                // the key; the header's channel_id
    DestinationContext destination;  // copied into every header the stream sends
    bool traced;                     // its messages carry MpFlag_Tracelog
};

}  // namespace quillet
