// Server entry points of the message format: filling a stream's header,
// reading integers from a request body, and the protocol errors (08P01) of
// received messages.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "lib/stringinfo.h"
CRV_PG_END

#include "weft/message/msgformat.hpp"
#include "weft/stream/stream.hpp"

namespace quillet {

void StreamFillMessageHeader(const StreamEntry *stream, MpMessage *msg, uint16 type,
                             uint32 payload_len, uint16 flags);
uint32 weftmsg_copyint(StringInfo msg, int size);

// Checks one whole message as a queue handed it over (header, size against
// max_message, by default quillet.weft_max_message, typed-message rules) and
// raises 08P01 for the first fault; returns the header.
MpHeader weftmsg_check_received(const void *buf, size_t size, uint32 max_message = 0);
// Raises the 08P01 error of a failed check (nothing for MpCheck::Ok or
// NeedMore); buf is the message the check read, size what arrived of it.
void weftmsg_raise_check(MpCheck check, const void *buf, const MpHeader &header, size_t size);

}  // namespace quillet
