// The local server's timeline history, as the replication gate compares it.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xlogdefs.h"
CRV_PG_END

#include "core/protocol_codec.hpp"

namespace keel {

// Entries {timeline, begin, end} newest first, from the newest timeline the
// data directory knows down to one entry before the timeline holding lsn
// (0: all).  palloc'd in the current context; *count gets their number.
KcpTimelineEntry *keel_get_history_file(XLogRecPtr lsn, int *count);

}  // namespace keel
