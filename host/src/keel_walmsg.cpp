// Heartbeats read from the WAL: the logical-message redo routine of the stock
// resource-manager table is wrapped so that the start-up process hands every
// replayed logical message to keel_hb_callback.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xlog_internal.h"
#include "access/xlogreader.h"
#include "replication/message.h"
CRV_PG_END

#include "host/keel_ha.hpp"

namespace crv::host {

namespace {

void (*stock_logicalmsg_redo)(XLogReaderState *record) = nullptr;

void keel_logicalmsg_redo(XLogReaderState *record) {
    stock_logicalmsg_redo(record);
    if (keel_hb_callback == nullptr ||
        (XLogRecGetInfo(record) & ~XLR_INFO_MASK) != XLOG_LOGICAL_MESSAGE)
        return;
    auto *xlrec = reinterpret_cast<xl_logical_message *>(XLogRecGetData(record));
    keel_hb_callback(xlrec->message, xlrec->prefix_size, xlrec->message_size);
}

}  // namespace

void keel_install_walmsg_redo() {
    // The table is writable since custom resource managers exist; the
    // postmaster changes it before any process that replays WAL is forked.
    if (stock_logicalmsg_redo == nullptr) {
        stock_logicalmsg_redo = RmgrTable[RM_LOGICALMSG_ID].rm_redo;
        RmgrTable[RM_LOGICALMSG_ID].rm_redo = keel_logicalmsg_redo;
    }
}

}  // namespace crv::host
