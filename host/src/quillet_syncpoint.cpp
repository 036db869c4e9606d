// The syncpoint resource manager and writer (see quillet_syncpoint.hpp).
// Replay has nothing to apply: the record only marks a cut that a server in
// recovery looks for by reading its WAL.
#include "host/quillet_syncpoint.hpp"

CRV_PG_BEGIN
#include "access/xlog.h"
#include "access/xlog_internal.h"
#include "access/xloginsert.h"
#include "access/xlogreader.h"
#include "lib/stringinfo.h"
CRV_PG_END

namespace crv::host {

namespace {

void syncpoint_redo(XLogReaderState *) {}

void syncpoint_desc(StringInfo buf, XLogReaderState *record) {
    if (XLogRecGetDataLen(record) < sizeof(SyncpointRecordHeader))
        return;
    SyncpointRecordHeader header;
    memcpy(&header, XLogRecGetData(record), sizeof header);
    appendStringInfo(buf, "csn %llu, %d replication groups",
                     static_cast<unsigned long long>(header.csn), header.num_repgroups);
}

const char *syncpoint_identify(uint8 info) {
    return (info & XLR_RMGR_INFO_MASK) == kSyncpointInfo ? "SYNCPOINT" : nullptr;
}

const RmgrData syncpoint_rmgr = {
    .rm_name = "quillet_syncpoint",
    .rm_redo = syncpoint_redo,
    .rm_desc = syncpoint_desc,
    .rm_identify = syncpoint_identify,
    .rm_startup = nullptr,
    .rm_cleanup = nullptr,
    .rm_mask = nullptr,
    .rm_decode = nullptr,
};

}  // namespace

void RegisterSyncpointRmgr() { RegisterCustomRmgr(kSyncpointRmgrId, &syncpoint_rmgr); }

XLogRecPtr WriteSyncpointRecord(uint64 csn, TimestampTz timestamp,
                                const SyncpointRecordEntry *entries, int count) {
    SyncpointRecordHeader header{};
    header.csn = csn;
    header.timestamp = timestamp;
    header.num_repgroups = count;
    XLogBeginInsert();
    XLogRegisterData(reinterpret_cast<char *>(&header), sizeof header);
    if (count > 0)
        XLogRegisterData(const_cast<char *>(reinterpret_cast<const char *>(entries)),
                         static_cast<uint32>(sizeof(SyncpointRecordEntry) * count));
    XLogRecPtr end = XLogInsert(kSyncpointRmgrId, kSyncpointInfo);
    // Streaming sends only flushed WAL: a standby must see the cut now.
    XLogFlush(end);
    return ProcLastRecPtr;
}

}  // namespace crv::host
