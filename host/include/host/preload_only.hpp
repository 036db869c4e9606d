// The start-up guard of libraries that work only when the postmaster loads
// them from shared_preload_libraries (shared memory, background workers or
// hooks that every backend must have).  Each library keeps its own words for
// the refusal, which users and tests read; this is the one copy of the check.
#pragma once

#include "host/pg.hpp"

namespace crv::host {

// The error a library raises when it is loaded any later than at preload.
// `detail` and `hint` may be null.
struct PreloadRefusal {
    int sqlstate;
    const char *message;
    const char *detail;
    const char *hint;
};

// Raises `refusal` as an ERROR unless the library is being preloaded.
void require_preload(const PreloadRefusal &refusal);

// Whether the library is being preloaded: a library that stays inert when it
// is loaded later (e.g. by CREATE EXTENSION alone) returns from _PG_init when
// this is false.
bool loading_at_preload();

}  // namespace crv::host
