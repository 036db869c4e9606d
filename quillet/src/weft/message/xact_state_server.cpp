// Capture and cursor reads of the transaction-state block (see
// xact_state_server.hpp).
#include "weft/message/xact_state_server.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "varatt.h"
CRV_PG_END

#include <cstring>

#include "host/quillet_host.hpp"
#include "weft_scan/weft_snapshot.hpp"

namespace quillet {

namespace {

const unsigned char *read_block(StringInfo msg, RemoteXactState *state, uint64_t *n) {
    const unsigned char *data;
    size_t consumed;
    const auto *at = reinterpret_cast<const unsigned char *>(msg->data + msg->cursor);
    size_t avail = static_cast<size_t>(msg->len - msg->cursor);
    XactStateCheck check = xact_state_unpack(at, avail, state, &data, n, &consumed);
    if (check != XactStateCheck::Ok)
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION),
                        errmsg("malformed transaction state in a request"),
                        errdetail("The block %s (%zu bytes left in the message).",
                                  check == XactStateCheck::Truncated ? "runs past the message"
                                  : check == XactStateCheck::TooLarge
                                      ? "announces more than one value can hold"
                                      : "has a total size that disagrees with its data size",
                                  avail)));
    msg->cursor += static_cast<int>(consumed);
    return data;
}

}  // namespace

void GetTransactionState(RemoteXactState *state, Oid server, Oid user) {
    // Only a CSN snapshot at repeatable read or above carries a CSN and an
    // exported state; without CSN snapshots (the only mode this server has)
    // the isolation level alone travels.
    if (crv::host::enable_csn_snapshot && XactIsoLevel > XACT_READ_COMMITTED) {
        if (server == InvalidOid)
            ereport(ERROR, (errmsg_internal("Failed \"server != InvalidOid\": invalid argument; "
                                            "File: \"%s\", Line: %d, PID: %d",
                                            __FILE__, __LINE__, MyProcPid)));
    }
    state->xact_iso_level = XactIsoLevel;
    // The serving node refuses to run the query in a database of another
    // encoding: nothing of the query, its parameters or its rows would be
    // converted.
    state->encoding_plus_one = GetDatabaseEncoding() + 1;
    // The exported state: the snapshot the transaction's other reads of
    // this server see, when they share one (its identifier, without the
    // terminating zero).
    const char *snapshot = WeftScanSnapshotOf(server, user);
    if (snapshot != nullptr) {
        size_t length = strlen(snapshot);
        auto *value = static_cast<char *>(palloc(length + VARHDRSZ));
        SET_VARSIZE(value, length + VARHDRSZ);
        memcpy(VARDATA(value), snapshot, length);
        state->xact_state = value;
    }
}

char *SerializeTransactionState(const RemoteXactState *state, uint64 *size) {
    size_t total = xact_state_packed_size(*state);
    char *block = static_cast<char *>(palloc(total));
    xact_state_pack(*state, reinterpret_cast<unsigned char *>(block));
    *size = total;
    return block;
}

void DeserializeTransactionState(RemoteXactState *state, StringInfo msg) {
    uint64_t n;
    const unsigned char *data = read_block(msg, state, &n);
    if (n == 0)
        return;
    char *value = static_cast<char *>(palloc0(n + VARHDRSZ));
    SET_VARSIZE(value, n + VARHDRSZ);
    memcpy(value + VARHDRSZ, data, n);
    state->xact_state = value;
}

void SkipTransactionState(StringInfo msg) {
    RemoteXactState ignored{};
    uint64_t n;
    read_block(msg, &ignored, &n);
}

}  // namespace quillet
