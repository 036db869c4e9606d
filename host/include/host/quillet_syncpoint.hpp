// Stand-in for the host's syncpoint records: the host writes them through its
// SQL function pg_write_syncpoint with a resource manager of its own (id 25),
// which stock PostgreSQL 17 does not have.  Here a custom WAL resource manager
// carries the same main data; see docs/host-stand-ins.md.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/rmgr.h"
#include "access/xlogdefs.h"
#include "datatype/timestamp.h"
CRV_PG_END

#include <cstddef>

namespace crv::host {

// Stock servers take custom ids only from 128 up; 128 is the experimental id
// that ramtab uses, so both libraries can be preloaded together.  Pick a
// registered id before production use.
inline constexpr RmgrId kSyncpointRmgrId = 129;
// The record has one kind: the type bits of the info byte stay 0.
inline constexpr uint8 kSyncpointInfo = 0x00;

// Main data of a syncpoint record, native byte order.  Entries follow the
// header; their count is also (length - header) / entry size.
struct SyncpointRecordHeader {
    uint64 csn;
    TimestampTz timestamp;
    int32 num_repgroups;
    int32 padding;
};
struct SyncpointRecordEntry {
    int32 rgid;
    int32 padding;
    uint64 lsn;
};
static_assert(sizeof(SyncpointRecordHeader) == 24 && offsetof(SyncpointRecordHeader, csn) == 0 &&
              offsetof(SyncpointRecordHeader, timestamp) == 8 &&
              offsetof(SyncpointRecordHeader, num_repgroups) == 16);
static_assert(sizeof(SyncpointRecordEntry) == 16 && offsetof(SyncpointRecordEntry, rgid) == 0 &&
              offsetof(SyncpointRecordEntry, lsn) == 8);

// Registers the resource manager; only from _PG_init of a preloaded library.
void RegisterSyncpointRmgr();

// Writes and flushes one syncpoint record; returns where it starts.  The
// caller has checked that WAL may be written.
XLogRecPtr WriteSyncpointRecord(uint64 csn, TimestampTz timestamp,
                                const SyncpointRecordEntry *entries, int count);

}  // namespace crv::host
