// State and helpers of the weft trace lines (see tracelog.hpp).
#include "host/pg.hpp"
#include "quillet.hpp"
#include "weft/tracelog.hpp"

// Keeps the per-process trace state and answers whether a line of a category is to be written.
// WEFT_TRACE asks WeftTraceEnabled first and calls the three text helpers for the prefix when the
// answer is yes.
CRV_PG_BEGIN
#include "storage/procnumber.h"
CRV_PG_END

#include <cstdio>

namespace quillet {

int weft_worker_type = 0;
uint32 TracelogCategories = TRACE_STREAMS | TRACE_ROUTING | TRACE_EVENTS;
int TracedRoutesCount = 0;

bool WeftTraceEnabled(uint32 category) {
    // The mask must match in both cases: with the initial mask 0x07, TRACE_IO (0x40) stays silent
    // even while a traced route is served.
    return (TracelogCategories & category) != 0 && (weft_tracelog || TracedRoutesCount != 0);
}

const char *WeftTraceProcessTag() {
    switch (weft_worker_type) {
    case SW_MP: return "SR";
    case SW_WK: return "WK:";
    default: return "BK:";
    }
}

const char *WeftTraceProcessNumber() {
    // The router is alone of its kind and carries no number.
    if (weft_worker_type == SW_MP)
        return "";
    // The next call overwrites this buffer, so use the text at once.
    static char buf[16];
    snprintf(buf, sizeof(buf), "%d", MyProcNumber);
    return buf;
}

const char *WeftTraceCategoryText(uint32 category) {
    switch (category) {
    case TRACE_STREAMS: return " streams";
    case TRACE_ROUTING: return " routing";
    case TRACE_EVENTS: return " events";
    case TRACE_SHMEM: return " shmem";
    case TRACE_INFOREQ: return " inforeq";
    case TRACE_TUPLEBUF: return " tuplebuf";
    case TRACE_IO: return " IO";
    case TRACE_QUERY: return " query";
    default: return "";
    }
}

}  // namespace quillet
