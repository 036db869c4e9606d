// The router's side of information requests (weftinfo_answer.cpp).
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "lib/stringinfo.h"
CRV_PG_END

#include <cstdint>

#include "weft/message/msgformat.hpp"
#include "weft/router/router.hpp"

namespace quillet {

// Answers one request read from a process's queue (08P01 for an unknown
// kind; the caller unlinks the channel then).
void weftinfoAnswer(BkChannel *ch, const void *request, const MpHeader &h);
// Counts a message in the per-type statistics (not errors, control
// messages or information requests).
void weft_count_message(const void *msg, const MpHeader &h);
// Appends the links section; returns the number of link rows.
uint32_t weftinfoPackConnects(StringInfo b, int64_t now);
// Appends one row per pending job, oldest first; returns their number.
uint32_t weftinfoPackPendingJobs(StringInfo b);

}  // namespace quillet
