// Trace lines of the weft transport.  Any process of the library writes them:
// the line carries the kind of process, its number and the category, and is
// written only when its category is selected and tracing is on.
#pragma once

#include "host/pg.hpp"

namespace quillet {

// Category bits of quillet.weft_tracelog_categories.
enum TraceCategory : uint32 {
    TRACE_STREAMS = 0x01,
    TRACE_ROUTING = 0x02,
    TRACE_EVENTS = 0x04,
    TRACE_SHMEM = 0x08,
    TRACE_INFOREQ = 0x10,
    TRACE_TUPLEBUF = 0x20,
    TRACE_IO = 0x40,
    TRACE_QUERY = 0x80,
    TRACE_ALL = 0xFFFF,
};

// Kind of the current process for the transport: set first thing by the
// router and by each executor worker, 0 everywhere else.
inline constexpr int SW_MP = 1;
inline constexpr int SW_WK = 2;
extern int weft_worker_type;

// Mask set by the assign hook of quillet.weft_tracelog_categories.
extern uint32 TracelogCategories;
// Routes (router) or requests (executor worker) marked for tracing that this
// process currently serves; they switch tracing on without the setting.
extern int TracedRoutesCount;

bool WeftTraceEnabled(uint32 category);
const char *WeftTraceProcessTag();
const char *WeftTraceProcessNumber();
const char *WeftTraceCategoryText(uint32 category);

}  // namespace quillet

// The format must begin with "[%s%s%s] ": tag, process number and category.
#define WEFT_TRACE(category, fmt, ...)                                                           \
    do {                                                                                         \
        if (quillet::WeftTraceEnabled(category))                                                 \
            ereport(LOG,                                                                         \
                    (errhidestmt(true), errhidecontext(true),                                    \
                     errmsg_internal(                                                            \
                         fmt, quillet::WeftTraceProcessTag(), quillet::WeftTraceProcessNumber(), \
                         quillet::WeftTraceCategoryText(category) __VA_OPT__(, ) __VA_ARGS__))); \
    } while (0)
