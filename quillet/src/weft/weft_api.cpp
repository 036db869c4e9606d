// The MT_SPI and MT_CRV_STATS requests (see weft_api.hpp).
#include "host/pg.hpp"

// Builds request messages as lists of memory pieces and pushes them towards the node of a foreign
// server. send_query works on a stream the caller has already opened and leaves it open for the
// answer; send_crv_stats opens a stream of its own, marks its single message as closing and drops
// the stream at once. In both, the header is filled from the stream's entry, so the stream must
// exist before the message is built.
CRV_PG_BEGIN
#include "miscadmin.h"
#include "storage/procnumber.h"
#include "utils/timestamp.h"
CRV_PG_END

#include <cstring>

#include "foreign_servers/foreign.hpp"
#include "catalog/meta.hpp"
#include "quillet.hpp"
#include "weft/tracelog.hpp"
#include "weft/shm/attach.hpp"
#include "weft/message/msgformat_server.hpp"
#include "weft/stream/stream.hpp"
#include "weft/weft_api.hpp"
#include "weft/shm/weft_state.hpp"
#include "weft/message/xact_state_server.hpp"

namespace quillet {

namespace {

// Sent in place of a length for SQL NULL. It needs an address because the message pieces refer to
// memory, not to values.
const int NullParamLength = -1;

// Wall-clock time in microseconds; the part below one is cut off, so 12 s and 345678 ns give
// 12000345.
int64 now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

void send_query(uint32_t channel, const char *query, int nparams, const char *const *values,
                const int *lengths, uint32_t server, uint32_t user, bool cache,
                const uint32_t *result_types, int ntypes, uint32_t batch_rows) {
    ensure_backend_attached();
    StreamEntry *stream = StreamRequire(channel);
    // The count travels in 16 bits, so a larger one would be cut by the cast to count16 below and
    // the reader would lose its place in the parameters.
    if (nparams < 0 || nparams > PG_UINT16_MAX)
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("a remote query takes at most %d parameters", PG_UINT16_MAX)));
    if (ntypes > PG_UINT16_MAX)
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("a remote query returns at most %d columns", PG_UINT16_MAX)));
    // The transaction state goes ahead of the query text. It is packed on every call, since it
    // describes the transaction as it stands now.
    RemoteXactState state{};
    GetTransactionState(&state, server, user);
    uint64 ts_size = 0;
    char *packed = SerializeTransactionState(&state, &ts_size);
    if (ts_size == 0)
        ereport(ERROR, (errmsg_internal("Failed \"ts_size > 0\": cannot pack transaction state "
                                        "while sending query (\"%s\"), ts_size = %zu; File: "
                                        "\"%s\", Line: %d, PID: %d",
                                        query, static_cast<size_t>(ts_size), __FILE__, __LINE__,
                                        MyProcPid)));
    // Read once into a local, so that the extra tracepoint piece and the header flag that
    // announces it cannot disagree.
    bool tracepoints = weft_tracepoints;
    MpMessage head{};
    MpTracepoints tp{};
    uint16 count16 = static_cast<uint16>(nparams);
    uint16 types16 = static_cast<uint16>(ntypes);
    uint32 cache_word = cache ? 1 : 0;
    static const char terminator = 0;
    auto *iov = static_cast<shm_mqe_iovec *>(
        palloc(sizeof(shm_mqe_iovec) * (2 * static_cast<size_t>(nparams) + 10)));
    int n = 0;
    // The header is listed first but filled in last. This works because the piece holds the
    // address of head, and head is complete before the push.
    iov[n++] = {reinterpret_cast<const char *>(&head), MP_TYPED_SIZE};
    if (tracepoints) {
        tp.slots[0] = now_us();
        iov[n++] = {reinterpret_cast<const char *>(&tp), MP_TRACEPOINTS_SIZE};
    }
    iov[n++] = {packed, static_cast<size_t>(ts_size)};
    iov[n++] = {query, strlen(query) + 1};
    iov[n++] = {reinterpret_cast<const char *>(&count16), sizeof(count16)};
    iov[n++] = {reinterpret_cast<const char *>(&cache_word), sizeof(cache_word)};
    // A parameter is a 4-byte length followed by its bytes. NULL sends -1 and an empty value sends
    // 0, both with no bytes after them: the values "ab", NULL and "" give 2, a, b, then -1, then
    // 0.
    for (int i = 0; i < nparams; i++) {
        bool isnull = values[i] == nullptr;
        const int *length = isnull ? &NullParamLength : &lengths[i];
        if (!isnull && lengths[i] < 0)
            ereport(ERROR, (errmsg_internal("parameter %d has a value but a length of %d", i + 1,
                                            lengths[i])));
        iov[n++] = {reinterpret_cast<const char *>(length), sizeof(int32)};
        if (!isnull && lengths[i] > 0)
            iov[n++] = {values[i], static_cast<size_t>(lengths[i])};
    }
    iov[n++] = {&terminator, 1};
    // The role the query runs as there: the one this user's mapping names.
    char *role = RemoteUserNameOf(user, server, true);
    iov[n++] = {role, strlen(role) + 1};
    // The trailing part is present just for a remote scan. With the default arguments nothing
    // follows the role name. A scan with ntypes 0 still sends the count and batch_rows, but no
    // type list.
    if (result_types != nullptr && ntypes >= 0) {
        iov[n++] = {reinterpret_cast<const char *>(&types16), sizeof(types16)};
        if (ntypes > 0)
            iov[n++] = {reinterpret_cast<const char *>(result_types),
                        sizeof(uint32_t) * static_cast<size_t>(ntypes)};
        iov[n++] = {reinterpret_cast<const char *>(&batch_rows), sizeof(batch_rows)};
    }
    StreamFillMessageHeader(stream, &head, MT_SPI, 0, tracepoints ? MpFlag_WithTracepoints : 0);
    // Summed in 64 bits and checked against the limit before the cast to the header's 32-bit
    // length. The sum includes the header piece itself, and it replaces the length that was filled
    // in for a payload of 0.
    uint64 total = 0;
    for (int i = 0; i < n; i++)
        total += iov[i].len;
    if (total > BIG_MESSAGE_MAX_PAYLOAD)
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("remote query with its parameters is too large (%llu bytes)",
                               static_cast<unsigned long long>(total))));
    head.header.len = static_cast<uint32>(total);
    WEFT_TRACE(TRACE_QUERY, "[%s%s%s] exec SPI query: [try] bk_id: %d", MyProcNumber);
    forcePushVector(iov, n);
    WEFT_TRACE(TRACE_QUERY,
               "[%s%s%s] send query [%u.%u.%u.%u:%u:%u] to [%u.%u.%u.%u:%u]: [sent] bk_id: %u",
               IP_OCTETS(stream->destination.origin_ip), stream->destination.origin_port, channel,
               IP_OCTETS(stream->destination.target_ip), stream->destination.target_port,
               static_cast<unsigned>(MyProcNumber));
    // The pieces point into these buffers and into locals, so nothing may be released before the
    // push has returned.
    pfree(iov);
    pfree(packed);
    pfree(role);
}

void send_crv_stats(int rgid, const char *payload, int payload_len) {
    bool found = false;
    // The group is resolved before a channel is taken, so an unknown group raises an error with no
    // stream left behind.
    Oid server = ServerIdByRgid(rgid, &found);
    if (!found)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                        errmsg("replication group %d does not exist", rgid)));
    uint32_t channel = weft_next_channel_id();
    StreamEntry *stream = StreamSubscribeServer(channel, server);
    MpMessage head{};
    StreamFillMessageHeader(stream, &head, MT_CRV_STATS, static_cast<uint32>(payload_len),
                            MpFlag_Closing);
    ensure_backend_attached();
    shm_mqe_iovec iov[2] = {{reinterpret_cast<const char *>(&head), MP_TYPED_SIZE},
                            {payload, static_cast<size_t>(payload_len)}};
    // An empty payload sends the header piece alone, and payload is then not read.
    forcePushVector(iov, payload_len > 0 ? 2 : 1);
    StreamUnsubscribe(channel);
}

}  // namespace quillet

void WeftSendCrvStats(int rgid, const char *payload, int payload_len) {
    quillet::send_crv_stats(rgid, payload, payload_len);
}
