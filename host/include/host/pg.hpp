// Server headers for C++ translation units.
//
// PostgreSQL's headers are C: they must be seen with C linkage, and postgres.h
// must come first.  Include this header before any other server header, then
// wrap further server headers in CRV_PG_BEGIN / CRV_PG_END.
#pragma once

#define CRV_PG_BEGIN extern "C" {
#define CRV_PG_END }

CRV_PG_BEGIN
#include "postgres.h"
#include "fmgr.h"
CRV_PG_END

// LSN_FORMAT_ARGS for C++: the server's macro asserts the argument's type
// with a C-only builtin.
#define CRV_LSN_ARGS(lsn) static_cast<uint32>((lsn) >> 32), static_cast<uint32>(lsn)
