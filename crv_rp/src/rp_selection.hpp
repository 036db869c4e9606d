// The plan selection function: a function without arguments that returns the
// plan id for the session (0: no plan).  It is kept in crv_rp_options by OID.
#pragma once

#include "host/pg.hpp"

#include <optional>

namespace crv::rp {

// Resolves a possibly qualified name to a function without arguments that
// returns an integer (the server's errors otherwise).
Oid selection_function_oid(const char *name);

// The stored value as the function's qualified name (the value itself when
// it names no function).
char *selection_function_display(const char *stored);

// Calls the stored function with `collation`; nothing (after a NOTICE
// "failed to find function") when it no longer exists or does not fit.
std::optional<int64> call_selection_function(const char *stored, Oid collation);

}  // namespace crv::rp
