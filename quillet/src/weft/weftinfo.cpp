// Introspection SQL functions of the transport: each asks the local router
// through this backend's own queue (an information request on a private
// stream), decodes the router's answer (layout in weftinfo_answer.cpp) and
// returns rows; weft_get_state reads the router's activity from shared
// memory without asking it.  Answers list other sessions' routes, queues
// and waiting queries: only roles with the privileges of pg_read_all_stats
// see rows.
#include "host/pg.hpp"

// Turns the router's binary answers into SQL rows. The four listing functions share weft_rbc,
// which takes its bytes from a live request or from a snapshot made by weft_rbc_snap, finds the
// section of the wanted kind and runs a row decoder over it. Decoders read fields from a
// StringInfo cursor and append columns to a Row. The bytes carry no field names or tags, so the
// order of the reads is the format: a read added, dropped or moved shifts whatever follows it.
CRV_PG_BEGIN
#include "catalog/pg_authid.h"
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "funcapi.h"
#include "libpq/pqformat.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/inet.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"

PGDLLEXPORT Datum weft_routes(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_connects(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_backends(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_routing(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_pending_jobs(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_get_statinfo(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_statinfo_reset(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_rbc_snap(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum weft_get_state(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(weft_routes);
PG_FUNCTION_INFO_V1(weft_connects);
PG_FUNCTION_INFO_V1(weft_backends);
PG_FUNCTION_INFO_V1(weft_routing);
PG_FUNCTION_INFO_V1(weft_pending_jobs);
PG_FUNCTION_INFO_V1(weft_get_statinfo);
PG_FUNCTION_INFO_V1(weft_statinfo_reset);
PG_FUNCTION_INFO_V1(weft_rbc_snap);
PG_FUNCTION_INFO_V1(weft_get_state);
CRV_PG_END

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "quillet.hpp"
#include "weft/tracelog.hpp"
#include "weft/shm/attach.hpp"
#include "weft/stream/stream.hpp"
#include "weft/shm/weft_state.hpp"
#include "weft/message/weftinfo.hpp"
#include "weft/weftinfo_request.hpp"
#include "weft/message/xact_state.hpp"

namespace quillet {

namespace {

// Each count must equal both the number of columns its decoder appends and the number the SQL
// function declares; start_result checks the latter. A routing row is a route, a channel and a
// link side by side: 9 + 15 + 14 = 38 columns.
constexpr int kRouteColumns = 9;
constexpr int kLinkColumns = 14;
constexpr int kChannelColumns = 15;
constexpr int kRoutingColumns = kRouteColumns + kChannelColumns + kLinkColumns;
constexpr int kJobColumns = 8;
constexpr int kStatColumns = 16;

// One row being decoded: the next column to fill.
struct Row {
    // Borrowed arrays of the caller; put and null do not check their size.
    Datum *values;
    bool *nulls;
    int n;
    void put(Datum d) {
        values[n] = d;
        // Set explicitly because weft_rbc uses the same arrays for row after row, and the previous
        // row may have had a null here.
        nulls[n] = false;
        n++;
    }
    void null() {
        nulls[n] = true;
        n++;
    }
};

// The pq_getmsg functions read network byte order, move the cursor and raise an error when too few
// bytes are left, so the decoders need no length checks for single fields.
uint32 get_u32(StringInfo b) { return pq_getmsgint(b, 4); }
// The cast brings back the sign: the bytes FF FF FF FF become -1, which the callers use as a mark
// for "none".
int32 get_i32(StringInfo b) { return static_cast<int32>(pq_getmsgint(b, 4)); }
int64 get_i64(StringInfo b) { return pq_getmsgint64(b); }
bool get_bool(StringInfo b) { return pq_getmsgbyte(b) != 0; }

Datum inet_datum(uint32 ip) {
    in_addr a;
    // The number is used as the in-memory form of the address, with no byte swap here. inet_ntoa
    // returns a static buffer, which inet_in reads before anything else can overwrite it.
    a.s_addr = ip;
    return DirectFunctionCall1(inet_in, CStringGetDatum(inet_ntoa(a)));
}

// n int4 values as an array; n is checked against what is left first, so a
// count that lies cannot make the decoder allocate for it.
Datum int4_array(StringInfo b, uint64 n) {
    // Dividing what is left, rather than multiplying n, cannot overflow. With 10 bytes left at
    // most 2 values pass. A negative 64-bit count cast to unsigned becomes huge and fails here
    // too.
    if (n > static_cast<uint64>(b->len - b->cursor) / 4)
        ereport(ERROR,
                (errcode(ERRCODE_PROTOCOL_VIOLATION), errmsg("insufficient data left in message")));
    // At least one item is allocated, so an empty array needs no special case.
    Datum *items = static_cast<Datum *>(palloc(sizeof(Datum) * (n > 0 ? n : 1)));
    for (uint64 i = 0; i < n; i++)
        items[i] = Int32GetDatum(get_i32(b));
    return PointerGetDatum(construct_array_builtin(items, static_cast<int>(n), INT4OID));
}

void put_age(Row &r, int64 us) {
    // Zero stands for "no time recorded" and is shown as NULL rather than as an age of 0.
    if (us == 0)
        r.null();
    else
        r.put(Int64GetDatum(us));
}

void put_blocker(Row &r, int32 index) {
    // A negative index means nothing blocks, shown as NULL; index 0 is a real one and is kept.
    if (index < 0)
        r.null();
    else
        r.put(Int32GetDatum(index));
}

void decode_route(StringInfo b, Row &r) {
    r.put(Int32GetDatum(get_i32(b)));
    r.put(inet_datum(get_u32(b)));
    // Ports are unsigned 16-bit numbers, so 40000 must not come out negative; an int4 column holds
    // the full range.
    r.put(Int32GetDatum(static_cast<uint16>(pq_getmsgint(b, 2))));
    r.put(Int32GetDatum(get_i32(b)));
    r.put(Int32GetDatum(get_i32(b)));
    r.put(Int32GetDatum(get_i32(b)));
    r.put(Int64GetDatum(get_i64(b)));
    // An unsigned 32-bit value goes into an int8 column, as values above 2147483647 do not fit an
    // int4.
    r.put(Int64GetDatum(get_u32(b)));
    // The length is read in its own statement, ahead of the items it belongs to.
    uint32 n = get_u32(b);
    r.put(int4_array(b, n));
}

void decode_link(StringInfo b, Row &r) {
    r.put(Int32GetDatum(get_i32(b)));
    r.put(inet_datum(get_u32(b)));
    r.put(Int32GetDatum(static_cast<uint16>(pq_getmsgint(b, 2))));
    r.put(BoolGetDatum(get_bool(b)));
    r.put(BoolGetDatum(get_bool(b)));
    r.put(BoolGetDatum(get_bool(b)));
    // State codes without a name here become NULL, which still fills the column and keeps the
    // later ones in place.
    switch (pq_getmsgbyte(b)) {
    case 1: r.put(CStringGetTextDatum("connected")); break;
    case 2: r.put(CStringGetTextDatum("in progress")); break;
    case 4: r.put(CStringGetTextDatum("free")); break;
    default: r.null(); break;
    }
    r.put(Int64GetDatum(get_i64(b)));
    r.put(Int64GetDatum(get_u32(b)));
    put_blocker(r, get_i32(b));
    // Both lengths stand before both arrays, so they are read into locals first. Building the
    // first array straight after its own length would take the second length for an item.
    uint32 blocked = get_u32(b);
    uint64 refs = static_cast<uint64>(get_i64(b));
    r.put(int4_array(b, blocked));
    r.put(int4_array(b, refs));
    put_age(r, get_i64(b));
    put_age(r, get_i64(b));
}

void decode_channel(StringInfo b, Row &r) {
    r.put(Int32GetDatum(get_i32(b)));
    r.put(Int32GetDatum(get_i32(b)));
    r.put(BoolGetDatum(get_bool(b)));
    r.put(BoolGetDatum(get_bool(b)));
    r.put(BoolGetDatum(get_bool(b)));
    r.put(BoolGetDatum(get_bool(b)));
    r.put(Int64GetDatum(get_i64(b)));
    r.put(Int64GetDatum(get_u32(b)));
    put_blocker(r, get_i32(b));
    // Same layout as in decode_link: two lengths, then the two arrays. The second length has 64
    // bits.
    uint32 blocked = get_u32(b);
    uint64 routes = static_cast<uint64>(get_i64(b));
    r.put(int4_array(b, blocked));
    r.put(int4_array(b, routes));
    r.put(Int64GetDatum(get_i64(b)));
    r.put(Int64GetDatum(get_i64(b)));
    put_age(r, get_i64(b));
    put_age(r, get_i64(b));
}

// A part of a routing row that the answer marks absent with a negative
// 4-byte integer; otherwise those 4 bytes are its first field.
void decode_or_nulls(StringInfo b, Row &r, int columns, void (*decode)(StringInfo, Row &)) {
    // Remembers the place so that the peek below can be undone. Both decoders passed in begin with
    // a 4-byte integer, which makes the peek possible.
    int at = b->cursor;
    if (get_i32(b) < 0) {
        // The mark has been consumed and nothing else stands for the absent part. An absent
        // channel thus takes 4 bytes and yields 15 NULLs, so the link columns still start at the
        // 25th column.
        for (int i = 0; i < columns; i++)
            r.null();
        return;
    }
    b->cursor = at;
    decode(b, r);
}

void decode_routing(StringInfo b, Row &r) {
    // A route is present in every routing row; just the channel and the link after it can be
    // absent.
    decode_route(b, r);
    decode_or_nulls(b, r, kChannelColumns, decode_channel);
    decode_or_nulls(b, r, kLinkColumns, decode_link);
}

// Non-members get no rows and the router is not asked.
bool may_read_router() { return has_privs_of_role(GetUserId(), ROLE_PG_READ_ALL_STATS); }

Tuplestorestate *start_result(FunctionCallInfo fcinfo, int columns, TupleDesc *desc) {
    // Sets up the tuplestore that rows are added to and the descriptor of the declared result,
    // both found in resultinfo afterwards.
    InitMaterializedSRF(fcinfo, 0);
    auto *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);
    // A declaration with another number of columns would make the tuplestore read past the filled
    // part of the arrays or ignore some of it.
    if (rsinfo->setDesc->natts != columns)
        ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                        errmsg("incorrect number of output arguments")));
    *desc = rsinfo->setDesc;
    return rsinfo->setResult;
}

// The payload of a router answer, or of a snapshot bytea.
StringInfoData payload_of(const char *data, int len) {
    StringInfoData b;
    // The bytes are not copied, so the buffer behind data must outlive the reading. The const is
    // cast away to fit the field; the decoders just read.
    b.data = const_cast<char *>(data);
    b.len = len;
    b.maxlen = len;
    b.cursor = 0;
    return b;
}

uint32 answer_count(const char *answer) {
    uint32 count;
    // The count follows the message header and is copied in this machine's byte order, unlike the
    // row fields. memcpy asks nothing of the alignment of answer.
    memcpy(&count, answer + MP_HEADER_SIZE, sizeof(count));
    return count;
}

uint32 answer_len(const char *answer) {
    MpHeader h;
    memcpy(&h, answer, sizeof(h));
    // This length covers the headers as well, so callers subtract WEFT_INFO_ANSWER_HEADER to get
    // the payload's length.
    return h.len;
}

// Moves the cursor to the rows of the section of `kind`; its row count, or
// -1 when there is none.
int64 find_section(StringInfo b, uint32 kind) {
    // With nothing behind a section header there are no rows to read, so such a last section
    // counts as absent. For the caller both cases give an empty result.
    while (b->len - b->cursor > static_cast<int>(WEFT_INFO_SECTION_HEADER)) {
        uint32 header[3];
        memcpy(header, b->data + b->cursor, sizeof(header));
        b->cursor += WEFT_INFO_SECTION_HEADER;
        // The three header words are the kind, the length of the rows in bytes and the number of
        // rows. The cursor already stands on the first row here.
        if (header[0] == kind)
            return header[2];
        // A section that claims more bytes than are left ends the search, before the cursor could
        // be moved past the end.
        if (header[1] > static_cast<uint32>(b->len - b->cursor))
            return -1;
        b->cursor += static_cast<int>(header[1]);
    }
    return -1;
}

void weft_rbc(FunctionCallInfo fcinfo, uint32 kind, const char *name, int columns,
              void (*decode)(StringInfo, Row &)) {
    TupleDesc desc;
    // The result is set up before the privilege check, so a caller without the privilege gets a
    // proper empty set rather than an error.
    Tuplestorestate *store = start_result(fcinfo, columns, &desc);
    if (!may_read_router())
        return;
    char *answer = nullptr;
    StringInfoData b;
    // Without an argument, or with NULL, the router is asked now; otherwise the given snapshot is
    // decoded and the router is left alone. Several listings of one snapshot therefore show the
    // same moment.
    if (PG_NARGS() == 0 || PG_ARGISNULL(0)) {
        answer = WeftInfoRequest(kind);
        if (answer == nullptr || answer_count(answer) == 0) {
            if (answer != nullptr)
                pfree(answer);
            return;
        }
        b = payload_of(answer + WEFT_INFO_ANSWER_HEADER,
                       static_cast<int>(answer_len(answer) - WEFT_INFO_ANSWER_HEADER));
    } else {
        bytea *snap = PG_GETARG_BYTEA_PP(0);
        b = payload_of(VARDATA_ANY(snap), static_cast<int>(VARSIZE_ANY_EXHDR(snap)));
    }
    // A missing section gives -1, and the loop below then does not run.
    int64 rows = find_section(&b, kind);
    // Sized for the widest row, the 38 columns of weft_routing, so the narrower decoders fit as
    // well.
    Datum values[kRoutingColumns];
    bool nulls[kRoutingColumns];
    for (int64 i = 0; i < rows; i++) {
        CHECK_FOR_INTERRUPTS();
        Row r{values, nulls, 0};
        decode(&b, r);
        // Catches a decoder that no longer agrees with its column count; too few columns would
        // leave values of the previous row in the rest.
        if (r.n != columns)
            ereport(ERROR, (errmsg_internal("Failed \"ncol == ncols\": please, recheck values "
                                            "packing for %s, (ncol = %d); File: \"%s\", Line: "
                                            "%d, PID: %d",
                                            name, r.n, __FILE__, __LINE__, MyProcPid)));
        tuplestore_putvalues(store, desc, values, nulls);
    }
    // b points into answer, so it can go just after the last row is decoded. A snapshot argument
    // is not freed here.
    if (answer != nullptr)
        pfree(answer);
}

// The string at *at, ending before end, and the cursor moved past it; null
// when its terminator is missing.
const char *body_string(const char **at, const char *end) {
    // The search is bounded by end, since the bytes may lack a terminator and strlen would run on
    // past the message.
    const void *nul = memchr(*at, '\0', static_cast<size_t>(end - *at));
    if (nul == nullptr)
        return nullptr;
    const char *s = *at;
    *at = static_cast<const char *>(nul) + 1;
    return s;
}

// What the first message of a waiting job asks for, in words.
char *describe_job_message(const char *msg, uint32 len) {
    // The message type is read from behind the header, so a message too short to hold it raises an
    // error before the reads below.
    if (len < MP_TYPED_SIZE)
        ereport(ERROR, (errmsg_internal("Failed \"MP_PAYLOAD_LEN(header) >= sizeof(MT_TYPE)\": "
                                        "payload length (%zu) is less than the expected minimum "
                                        "packet size (%zu); File: \"%s\", Line: %d, PID: %d",
                                        static_cast<size_t>(len - MP_HEADER_SIZE),
                                        static_cast<size_t>(2), __FILE__, __LINE__, MyProcPid)));
    MpHeader h;
    memcpy(&h, msg, sizeof(h));
    uint16 type;
    memcpy(&type, msg + MP_HEADER_SIZE, sizeof(type));
    // The header's own length is replaced by the number of bytes at hand, so weftmsg_read_error
    // works with the real size of the copy.
    h.len = len;
    // The error flag is looked at before the type, because such a message carries an error report
    // in place of the body its type would have.
    if (h.flags & MpFlag_Error) {
        MpErrorView e;
        if (!weftmsg_read_error(msg, h, &e))
            return pstrdup("Error message: (malformed)");
        return psprintf("Error message: code: %u msg: %s", static_cast<unsigned>(e.sqlerrcode),
                        e.message);
    }
    // For other types the type's name is the whole description and the body is not touched.
    if (type != MT_SPI && type != MT_GET_RELATION_STATS)
        return pstrdup(weftmsg_type_name(type));
    // The body came from another node and waits unchecked: one that does
    // not hold what its type promises is described as such, so it cannot
    // make the whole listing fail.
    char *malformed = psprintf("%s (malformed)", weftmsg_type_name(type));
    // With tracepoints their block sits between the type and the body, so the body starts further
    // on.
    size_t offset = (h.flags & MpFlag_WithTracepoints) ? MP_TRACED_BODY_OFFSET : MP_TYPED_SIZE;
    if (offset > len)
        return malformed;
    const char *at = msg + offset;
    const char *end = msg + len;
    // Follows the layout written by send_query: the packed transaction state, then the query text.
    // The state is unpacked just to learn how many bytes it takes.
    if (type == MT_SPI) {
        RemoteXactState ignored{};
        const unsigned char *data;
        uint64_t n;
        size_t consumed;
        if (xact_state_unpack(reinterpret_cast<const unsigned char *>(at),
                              static_cast<size_t>(end - at), &ignored, &data, &n,
                              &consumed) != XactStateCheck::Ok)
            return malformed;
        at += consumed;
        const char *query = body_string(&at, end);
        return query != nullptr ? pstrdup(query) : malformed;
    }
    // These are the first two strings that WeftGetRelationStats sends. If the schema is cut off,
    // the relation is not looked for; a missing one of either gives the malformed text.
    const char *nsp = body_string(&at, end);
    const char *rel = nsp != nullptr ? body_string(&at, end) : nullptr;
    if (rel == nullptr)
        return malformed;
    return psprintf("getting statistics about \"%s\".\"%s\"", nsp, rel);
}

// Lower-case type names with their non-zero values, as a JSON object.
char *stat_json(const uint64 *values) {
    StringInfoData s;
    initStringInfo(&s);
    appendStringInfoChar(&s, '{');
    bool first = true;
    for (int t = 0; t < WEFT_STAT_TYPES; t++) {
        // Types with no traffic are left out, so with nothing counted the result is "{}".
        if (values[t] == 0)
            continue;
        // Copied because the letters are changed in place and the name returned by
        // weftmsg_type_name is constant text.
        char *name = pstrdup(weftmsg_type_name(static_cast<uint16>(t)));
        for (char *p = name; *p; p++)
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        // The comma goes before an entry and not after it: values 0, 3, 0, 7 give two entries with
        // a single comma between them.
        appendStringInfo(&s, "%s\"%s\":%lu", first ? "" : ",", name,
                         static_cast<unsigned long>(values[t]));
        first = false;
    }
    appendStringInfoChar(&s, '}');
    return s.data;
}

}  // namespace

}  // namespace quillet

using namespace quillet;

Datum weft_routes(PG_FUNCTION_ARGS) {
    weft_rbc(fcinfo, WeftInfo_Routes, "WeftInfo_Routes", kRouteColumns, decode_route);
    // The rows are already in the tuplestore, so the returned value carries nothing.
    return static_cast<Datum>(0);
}

Datum weft_connects(PG_FUNCTION_ARGS) {
    weft_rbc(fcinfo, WeftInfo_Connections, "WeftInfo_Connections", kLinkColumns, decode_link);
    return static_cast<Datum>(0);
}

Datum weft_backends(PG_FUNCTION_ARGS) {
    weft_rbc(fcinfo, WeftInfo_Backends, "WeftInfo_Backends", kChannelColumns, decode_channel);
    return static_cast<Datum>(0);
}

Datum weft_routing(PG_FUNCTION_ARGS) {
    weft_rbc(fcinfo, WeftInfo_Routing, "WeftInfo_Routing", kRoutingColumns, decode_routing);
    return static_cast<Datum>(0);
}

Datum weft_pending_jobs(PG_FUNCTION_ARGS) {
    TupleDesc desc;
    Tuplestorestate *store = start_result(fcinfo, kJobColumns, &desc);
    if (!may_read_router())
        return static_cast<Datum>(0);
    char *answer = WeftInfoRequest(WeftInfo_PendingJobs);
    if (answer == nullptr)
        return static_cast<Datum>(0);
    StringInfoData b = payload_of(answer + WEFT_INFO_ANSWER_HEADER,
                                  static_cast<int>(answer_len(answer) - WEFT_INFO_ANSWER_HEADER));
    // This answer has no sections: the jobs follow the answer header directly, and their number is
    // the count in that header. A count of 0 gives an empty set.
    uint32 jobs = answer_count(answer);
    for (uint32 i = 0; i < jobs; i++) {
        CHECK_FOR_INTERRUPTS();
        Datum values[kJobColumns];
        bool nulls[kJobColumns];
        Row r{values, nulls, 0};
        r.put(Int32GetDatum(get_i32(&b)));
        r.put(inet_datum(get_u32(&b)));
        r.put(Int32GetDatum(static_cast<uint16>(pq_getmsgint(&b, 2))));
        r.put(Int32GetDatum(get_i32(&b)));
        r.put(Int32GetDatum(get_i32(&b)));
        r.put(Int64GetDatum(get_i64(&b)));
        r.put(Int64GetDatum(get_u32(&b)));
        uint32 len = get_u32(&b);
        // Raises when the announced length runs past the answer, so the copy below reads bytes
        // that are really there.
        const char *msg = pq_getmsgbytes(&b, static_cast<int>(len));
        // Fields before it have odd sizes, so the message may start anywhere in the answer; the
        // copy starts at an aligned address.
        char *copy = static_cast<char *>(palloc(len > 0 ? len : 1));
        memcpy(copy, msg, len);
        r.put(CStringGetTextDatum(describe_job_message(copy, len)));
        tuplestore_putvalues(store, desc, values, nulls);
    }
    pfree(answer);
    return static_cast<Datum>(0);
}

Datum weft_get_statinfo(PG_FUNCTION_ARGS) {
    TupleDesc desc;
    Tuplestorestate *store = start_result(fcinfo, kStatColumns, &desc);
    if (!may_read_router())
        return static_cast<Datum>(0);
    char *answer = WeftInfoRequest(WeftInfo_Statinfo);
    if (answer == nullptr)
        return static_cast<Datum>(0);
    // The reads below assume one block of counters, so another count is refused before decoding.
    if (answer_count(answer) != 1)
        ereport(ERROR, (errmsg_internal("Failed \"response->num_entries == 1\": WeftInfo_Statinfo "
                                        "must have only one row; File: \"%s\", Line: %d, PID: %d",
                                        __FILE__, __LINE__, MyProcPid)));
    StringInfoData b = payload_of(answer + WEFT_INFO_ANSWER_HEADER,
                                  static_cast<int>(answer_len(answer) - WEFT_INFO_ANSWER_HEADER));
    Datum values[kStatColumns];
    bool nulls[kStatColumns] = {};
    // Filled by index instead of through a Row, with nulls zeroed above, as no column here can be
    // NULL.
    values[0] = Int32GetDatum(get_i32(&b));
    values[1] = TimestampTzGetDatum(get_i64(&b));
    uint64 bytes[WEFT_STAT_TYPES], count[WEFT_STAT_TYPES], largest[WEFT_STAT_TYPES];
    // The three numbers of a type stand together, type after type, while the result wants one
    // object per kind of number; this loop regroups them. The router must send exactly
    // WEFT_STAT_TYPES triples, or the columns after them shift.
    for (int t = 0; t < WEFT_STAT_TYPES; t++) {
        bytes[t] = static_cast<uint64>(get_i64(&b));
        count[t] = static_cast<uint64>(get_i64(&b));
        largest[t] = static_cast<uint64>(get_i64(&b));
    }
    values[2] = CStringGetTextDatum(stat_json(bytes));
    values[3] = CStringGetTextDatum(stat_json(count));
    values[4] = CStringGetTextDatum(stat_json(largest));
    // The remaining 11 columns, 5 to 15, are plain 64-bit counters in column order.
    for (int i = 5; i < kStatColumns; i++)
        values[i] = Int64GetDatum(get_i64(&b));
    tuplestore_putvalues(store, desc, values, nulls);
    pfree(answer);
    return static_cast<Datum>(0);
}

Datum weft_statinfo_reset(PG_FUNCTION_ARGS) {
    // The reset is a request like the others; its answer holds nothing used here and is just
    // freed.
    char *answer = WeftInfoRequest(WeftInfo_StatReset);
    if (answer != nullptr)
        pfree(answer);
    PG_RETURN_VOID();
}

Datum weft_rbc_snap(PG_FUNCTION_ARGS) {
    if (!may_read_router())
        PG_RETURN_NULL();
    char *answer = WeftInfoRequest(WeftInfo_Snapshot);
    // No answer and an empty answer both give NULL. Passed on to a listing function, that NULL
    // makes it ask the router itself.
    if (answer == nullptr || answer_count(answer) == 0) {
        if (answer != nullptr)
            pfree(answer);
        PG_RETURN_NULL();
    }
    // The answer header is left out, so the bytea begins with the first section, which is where
    // find_section starts looking.
    uint32 len = answer_len(answer) - WEFT_INFO_ANSWER_HEADER;
    bytea *out = static_cast<bytea *>(palloc(VARHDRSZ + len));
    // The stored size includes the length word, so the data part is len bytes long and
    // VARSIZE_ANY_EXHDR gives len back in weft_rbc.
    SET_VARSIZE(out, VARHDRSZ + len);
    memcpy(VARDATA(out), answer + WEFT_INFO_ANSWER_HEADER, len);
    pfree(answer);
    PG_RETURN_BYTEA_P(out);
}

Datum weft_get_state(PG_FUNCTION_ARGS) {
    // Turns the activity value in shared memory into text, so it can be read even while the router
    // is busy and not answering requests.
    PG_RETURN_TEXT_P(cstring_to_text(weft_activity_text(weft_state()->router_activity)));
}
