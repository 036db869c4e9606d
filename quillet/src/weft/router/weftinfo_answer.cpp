// The router's answers to information requests and the message statistics
// they report.  A local process asks through its own queue; the router
// answers at once with one message into the same process's queue.  Payload
// numbers are big-endian (pq_send*), section headers native.  Router process
// only.
#include "host/pg.hpp"

// Builds the router's replies to information requests and keeps the message counters that one of
// them reports. weftinfoAnswer reserves room for the answer header, lets pack_answer append the
// payload for the requested kind, then fills in the header and pushes the buffer as one message.
// Routes, channels and links go out as sections: begin_section writes a header with blanks, the
// rows follow, and end_section patches in length and row count. Statistics and pending jobs carry
// no section header. Route rows and the lists in channel and link rows name a route by the same
// hash, so a reader can join them.
CRV_PG_BEGIN
#include "libpq/pqformat.h"
#include "miscadmin.h"
#include "storage/proc.h"
#include "utils/memutils.h"
CRV_PG_END

#include <cstring>
#include <initializer_list>

#include "quillet.hpp"
#include "weft/tracelog.hpp"
#include "weft/shm/efd_latch.hpp"
#include "weft/router/flow_control.hpp"
#include "weft/router/routes.hpp"
#include "weft/shm/weft_state.hpp"
#include "weft/message/weftinfo.hpp"
#include "weft/router/weftinfo_answer.hpp"

namespace quillet {

namespace {

// Per message type: bytes, messages and the largest length.
struct MessageStats {
    uint64_t bytes[WEFT_STAT_TYPES];
    uint64_t count[WEFT_STAT_TYPES];
    uint64_t largest[WEFT_STAT_TYPES];
};
// Indexed by message type. It is filled by weft_count_message, read by pack_statistics and zeroed
// by a WeftInfo_StatReset request.
MessageStats message_stats;

// Takes nanoseconds and gives whole microseconds, rounded down: now 5,000,000 and then 2,000,500
// give 2999. A start equal to or later than now gives 0, so the unsigned result cannot wrap.
uint64_t age_us(int64_t now, int64_t then) {
    return now > then ? static_cast<uint64_t>((now - then) / 1000) : 0;
}

void send_u8(StringInfo b, bool v) { pq_sendint8(b, v ? 1 : 0); }

// The hash comes from the key alone, without a lookup, so a key copied into a channel's or link's
// set yields the same number as the route's own row.
uint32_t route_hash(const RouteKey &key) { return get_hash_value(routing_table(), &key); }

// A zeroed head that was never initialised has a null next and counts as empty. An initialised
// empty list points back to its own head, so the loop ends at once.
int32_t count_list(const dlist_head *list) {
    int32_t n = 0;
    // (dlist_foreach is C-only.)
    if (list->head.next == nullptr)
        return 0;
    for (const dlist_node *cur = list->head.next; cur != &list->head; cur = cur->next)
        n++;
    return n;
}

// Starts a section; its byte length is filled by end_section.
int begin_section(StringInfo b, uint32_t kind) {
    // An offset is kept rather than a pointer, because appending rows may move the buffer.
    int at = b->len;
    uint32_t zero = 0;
    appendBinaryStringInfo(b, &kind, sizeof(kind));
    appendBinaryStringInfo(b, &zero, sizeof(zero));
    appendBinaryStringInfo(b, &zero, sizeof(zero));
    return at;
}

// Fills the section's length and row count, or removes it when it has no
// rows (a section is written only with at least one row).
void end_section(StringInfo b, int at, uint32_t rows) {
    if (rows == 0) {
        // Cutting the length back to the start also drops the header that begin_section wrote; the
        // terminator keeps the StringInfo rule that data[len] is zero.
        b->len = at;
        b->data[at] = '\0';
        return;
    }
    // The length counts the rows without the header. Offsets 4 and 8 are the two zero words
    // written after the kind.
    uint32_t length = static_cast<uint32_t>(b->len - at) - WEFT_INFO_SECTION_HEADER;
    memcpy(b->data + at + 4, &length, sizeof(length));
    memcpy(b->data + at + 8, &rows, sizeof(rows));
}

// A row is 38 fixed bytes plus 4 for each link: with cn_refs {2, 5} it is 46 bytes and ends in 2
// and 5. The link count precedes the list, since it is what tells a reader where the row ends.
void pack_route_row(StringInfo b, const RouteEntry *route) {
    pq_sendint32(b, route_hash(route->key));
    pq_sendint32(b, route->key.ip);
    pq_sendint16(b, static_cast<uint16_t>(route->key.port));
    pq_sendint32(b, route->key.channel);
    // Signed fields travel as their 32-bit pattern, so -1 is sent as 0xFFFFFFFF and must be read
    // back as signed.
    pq_sendint32(b, static_cast<uint32_t>(route->key.cn_index));
    pq_sendint32(b, static_cast<uint32_t>(route->backend_id));
    pq_sendint64(b, routePendingBytes(route));
    pq_sendint32(b, routePendingCount(route));
    pq_sendint32(b, static_cast<uint32_t>(bms_num_members(route->cn_refs)));
    int member = -1;
    while ((member = bms_next_member(route->cn_refs, member)) >= 0)
        pq_sendint32(b, static_cast<uint32_t>(member));
}

// Call it only for a channel that passes channel_attached, as the queue is used without a check.
// The sizes of both lists, blocking links and then route hashes, come before either list, and four
// further numbers follow them; a reader has to step over the lists to reach those.
void pack_channel_row(StringInfo b, BkChannel *ch, int64_t now) {
    shm_mqe *in = shm_mqe_get_queue(ch->in_queue);
    PGPROC *sender = shm_mqe_get_sender(in);
    pq_sendint32(b, static_cast<uint32_t>(ch->bk));
    // A pid of 0 means that no sender has registered on the queue.
    pq_sendint32(b, sender != nullptr ? static_cast<uint32_t>(sender->pid) : 0);
    send_u8(b, !shm_mqe_is_detached(ch->in_queue));
    send_u8(b, ev_is_active(ch->read_watcher));
    send_u8(b, ev_is_active(ch->write_watcher));
    send_u8(b, ch->isWorker);
    pq_sendint64(b, ch->backlog_len);
    pq_sendint32(b, static_cast<uint32_t>(count_list(&ch->backlog)));
    pq_sendint32(b, static_cast<uint32_t>(ch->blocked_by));
    pq_sendint32(b, static_cast<uint32_t>(bms_num_members(ch->blocked_links)));
    pq_sendint64(b, static_cast<uint64_t>(hash_get_num_entries(ch->routes)));
    int member = -1;
    while ((member = bms_next_member(ch->blocked_links, member)) >= 0)
        pq_sendint32(b, static_cast<uint32_t>(member));
    HASH_SEQ_STATUS seq;
    hash_seq_init(&seq, ch->routes);
    // The scan runs until it returns null, which also closes it; leaving the loop early would need
    // hash_seq_term.
    for (RouteKey *k; (k = static_cast<RouteKey *>(hash_seq_search(&seq))) != nullptr;)
        pq_sendint32(b, route_hash(*k));
    pq_sendint64(b, shm_mqe_pending_bytes(ch->in_queue));
    pq_sendint64(b, ch->out_queue != nullptr ? shm_mqe_pending_bytes(ch->out_queue) : 0);
    // The ages are sent only while something waits, a held message or a backlog. Otherwise an idle
    // channel would show an ever growing age.
    pq_sendint64(b, ch->held != nullptr ? age_us(now, ch->last_read_time) : 0);
    pq_sendint64(b, ch->backlog_len != 0 ? age_us(now, ch->last_write_time) : 0);
}

// Follows the plan of the channel row: fixed fields with both list sizes, then the blocked
// processes, then the route hashes, then two ages.
void pack_link_row(StringInfo b, WeftConnect *cn, int64_t now) {
    pq_sendint32(b, static_cast<uint32_t>(cn->index));
    pq_sendint32(b, cn->reg_ipn);
    pq_sendint16(b, cn->reg_port);
    send_u8(b, ev_is_active(&cn->read_watcher));
    send_u8(b, ev_is_active(&cn->write_watcher));
    send_u8(b, cn->isOutgoing);
    pq_sendint8(b, static_cast<uint8_t>(cn->connectState));
    pq_sendint64(b, static_cast<uint64_t>(cn->out_len));
    pq_sendint32(b, static_cast<uint32_t>(cn->out_count));
    pq_sendint32(b, static_cast<uint32_t>(cn->blocked_by));
    pq_sendint32(b, static_cast<uint32_t>(bms_num_members(cn->blocks_bk)));
    pq_sendint64(b, static_cast<uint64_t>(hash_get_num_entries(cn->route_refs)));
    int member = -1;
    while ((member = bms_next_member(cn->blocks_bk, member)) >= 0)
        pq_sendint32(b, static_cast<uint32_t>(member));
    HASH_SEQ_STATUS seq;
    hash_seq_init(&seq, cn->route_refs);
    for (RouteKey *k; (k = static_cast<RouteKey *>(hash_seq_search(&seq))) != nullptr;)
        pq_sendint32(b, route_hash(*k));
    // The read age counts only while a message is partly read and the write age only while
    // messages are queued, so a quiet link reports 0 for both.
    pq_sendint64(b, cn->partial_read > 0 ? age_us(now, cn->last_read_time) : 0);
    pq_sendint64(b, cn->out_count > 0 ? age_us(now, cn->last_write_time) : 0);
}

bool channel_attached(const BkChannel *ch) {
    return ch->in_queue != nullptr && shm_mqe_get_queue(ch->in_queue) != nullptr;
}

// For WeftInfo_Routing each route row is followed by the row of its channel and the row of one
// link, so a single answer shows the whole path of a stream. The returned count is that of routes,
// not of the rows nested behind them.
uint32_t pack_routes(StringInfo b, uint32_t kind, int64_t now) {
    int at = begin_section(b, kind);
    uint32_t rows = 0;
    HASH_SEQ_STATUS seq;
    hash_seq_init(&seq, routing_table());
    for (RouteEntry *r; (r = static_cast<RouteEntry *>(hash_seq_search(&seq))) != nullptr;) {
        pack_route_row(b, r);
        rows++;
        if (kind != WeftInfo_Routing)
            continue;
        // A job still waiting for a worker has backend_id -1, fails the range check and gets no
        // channel row.
        BkChannel *ch = r->backend_id >= 0 && r->backend_id < router_channel_count()
                            ? router_channel(r->backend_id)
                            : nullptr;
        // A channel row begins with its bk number, so a lone -1 in that place tells the reader
        // that no channel row follows. The link part below uses -1 in the same way in place of the
        // link's index.
        if (ch != nullptr && channel_attached(ch))
            pack_channel_row(b, ch, now);
        else
            pq_sendint32(b, static_cast<uint32_t>(-1));
        // Only the lowest numbered link is shown: cn_refs {3, 7} gives link 3. Without references
        // the index in the route's key is used, which is -1 for a local stream.
        int32_t index =
            bms_is_empty(r->cn_refs) ? r->key.cn_index : bms_next_member(r->cn_refs, -1);
        WeftConnect *cn = getConnectByIndex(index);
        if (cn != nullptr && cn->connectState != C_FREE)
            pack_link_row(b, cn, now);
        else
            pq_sendint32(b, static_cast<uint32_t>(-1));
    }
    end_section(b, at, rows);
    return rows;
}

uint32_t pack_channels(StringInfo b, int64_t now) {
    int at = begin_section(b, WeftInfo_Backends);
    uint32_t rows = 0;
    for (int32_t i = 0; i < router_channel_count(); i++) {
        BkChannel *ch = router_channel(i);
        // Channels without a queue are left out, so the row count can be smaller than
        // router_channel_count() and is known only after the loop.
        if (!channel_attached(ch))
            continue;
        pack_channel_row(b, ch, now);
        rows++;
    }
    end_section(b, at, rows);
    return rows;
}

// One row of fixed layout: process id, registration time, three numbers for each message type, two
// memory totals and nine timings. The values carry no labels, so their order is the format and
// both sides must change together.
uint32_t pack_statistics(StringInfo b) {
    pq_sendint32(b, static_cast<uint32_t>(MyProcPid));
    pq_sendint64(b, static_cast<uint64_t>(weft_registration_time()));
    for (int t = 0; t < WEFT_STAT_TYPES; t++) {
        pq_sendint64(b, message_stats.bytes[t]);
        pq_sendint64(b, message_stats.count[t]);
        pq_sendint64(b, message_stats.largest[t]);
    }
    // The true argument adds the child contexts to each total. The first total is 0 as long as its
    // context does not exist.
    pq_sendint64(
        b, DPGMemoryContext != nullptr ? MemoryContextMemAllocated(DPGMemoryContext, true) : 0);
    pq_sendint64(b, MemoryContextMemAllocated(TopMemoryContext, true));
    const EfdLatchTiming &l = efd_latch_timing;
    for (uint64_t v : {l.wait_max, l.set_max, l.wait_total, l.set_total, l.wait_count, l.set_count,
                       flow_sort_timing.max_us, flow_sort_timing.total_us, flow_sort_timing.count})
        pq_sendint64(b, v);
    return 1;
}

// The payload of one kind; the count is returned.
uint32_t pack_answer(StringInfo b, uint32_t kind, BkChannel *ch) {
    // The clock is read once, so the ages in one answer share the same reference and can be
    // compared, across the parts of a snapshot too.
    int64_t now = flow_now_ns();
    switch (kind) {
    case WeftInfo_Routes: return pack_routes(b, WeftInfo_Routes, now);
    case WeftInfo_Connections: return weftinfoPackConnects(b, now);
    case WeftInfo_Backends: return pack_channels(b, now);
    case WeftInfo_PendingJobs: return weftinfoPackPendingJobs(b);
    case WeftInfo_Statinfo: return pack_statistics(b);
    // A reset still gets an answer, with a count of 0 and no payload, which tells the requester
    // that it was done.
    case WeftInfo_StatReset:
        memset(&message_stats, 0, sizeof(message_stats));
        memset(&efd_latch_timing, 0, sizeof(efd_latch_timing));
        memset(&flow_sort_timing, 0, sizeof(flow_sort_timing));
        return 0;
    case WeftInfo_Routing: return pack_routes(b, WeftInfo_Routing, now);
    // The count is the sum over the sections: 5 routes, 3 channels and 2 links give 10. A section
    // without rows is absent, so a reader must go by each section's kind and not by its position.
    case WeftInfo_Snapshot: {
        uint32_t rows = pack_routes(b, WeftInfo_Routes, now);
        rows += pack_channels(b, now);
        return rows + weftinfoPackConnects(b, now);
    }
    default:
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION),
                        errmsg("unexpected weftinfo request %d from bk %d", static_cast<int>(kind),
                               ch->bk)));
    }
    return 0;
}

}  // namespace

void weft_count_message(const void *msg, const MpHeader &h) {
    if (h.flags & (MpFlag_Error | MpFlag_FlowControl | MpFlag_InfoRequest))
        return;
    // Shorter messages have no room for the type field that is read next.
    if (h.len < MP_TYPED_SIZE)
        return;
    uint16_t type;
    memcpy(&type, static_cast<const char *>(msg) + MP_HEADER_SIZE, sizeof(type));
    // The type comes from the message and is used directly as an array index, so values above
    // MT_LAST are left uncounted.
    if (type > MT_LAST)
        return;
    // Messages of 100, 300 and 200 bytes of one type leave bytes at 600, count at 3 and largest at
    // 300.
    message_stats.bytes[type] += h.len;
    message_stats.count[type]++;
    if (h.len > message_stats.largest[type])
        message_stats.largest[type] = h.len;
}

uint32_t weftinfoPackPendingJobs(StringInfo b) {
    struct Packing {
        StringInfo b;
        uint32_t rows;
    } packing{b, 0};
    // The visitor is a plain function pointer, so the lambda captures nothing and reaches the
    // buffer and the row counter through arg.
    forEachPendingJob(
        [](const RouteEntry *route, void *arg) {
            auto *p = static_cast<Packing *>(arg);
            pq_sendint32(p->b, route_hash(route->key));
            pq_sendint32(p->b, route->key.ip);
            pq_sendint16(p->b, static_cast<uint16_t>(route->key.port));
            pq_sendint32(p->b, route->key.channel);
            pq_sendint32(p->b, static_cast<uint32_t>(route->key.cn_index));
            pq_sendint64(p->b, routePendingBytes(route));
            pq_sendint32(p->b, routePendingCount(route));
            // The whole first message, so that the waiting query can be shown.
            const dlist_node *first = route->pending.head.next;
            // A null next or one that points back to the head both mean that no message waits; a
            // length of 0 then stands in place of the message.
            if (first == nullptr || first == &route->pending.head) {
                pq_sendint32(p->b, 0);
            } else {
                // The cast holds only while the list node is the first member of QueuedMessage.
                auto *m = reinterpret_cast<const QueuedMessage *>(first);
                pq_sendint32(p->b, m->len);
                pq_sendbytes(p->b, m->data, static_cast<int>(m->len));
            }
            p->rows++;
        },
        &packing);
    return packing.rows;
}

uint32_t weftinfoPackConnects(StringInfo b, int64_t now) {
    int32_t n = weft_link_count();
    // Returning before begin_section leaves the buffer untouched when there are no links.
    if (n == 0)
        return 0;
    int at = begin_section(b, WeftInfo_Connections);
    // Each index below n gives one row, free links included, so n is the row count; connectState
    // tells the reader which links are in use.
    for (int32_t i = 0; i < n; i++)
        pack_link_row(b, getConnectByIndex(i), now);
    end_section(b, at, static_cast<uint32_t>(n));
    return static_cast<uint32_t>(n);
}

void weftinfoAnswer(BkChannel *ch, const void *request, const MpHeader &h) {
    weft_state()->router_activity = RA_WEFTINFO;
    uint32_t kind;
    memcpy(&kind, static_cast<const char *>(request) + MP_HEADER_SIZE, sizeof(kind));
    WEFT_TRACE(TRACE_INFOREQ, "[%s%s%s] MP: got weftinfo request %d (channel_id %d, backend_id %d)",
               static_cast<int>(kind), static_cast<int>(h.channel_id), ch->bk);
    if (h.len < WEFT_INFO_REQUEST_SIZE)
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION),
                        errmsg("unexpected weftinfo request length %u from bk %d", h.len, ch->bk)));
    // Built in a context of its own, dropped whatever happens: an error
    // while packing must not leave the buffer behind in the router.
    MemoryContext work =
        AllocSetContextCreate(CurrentMemoryContext, "weftinfo answer", ALLOCSET_DEFAULT_SIZES);
    MemoryContext old = MemoryContextSwitchTo(work);
    PG_TRY();
    {
        StringInfoData b;
        initStringInfo(&b);
        // Reserves the header's place, as length and count are known only after packing. The
        // payload then starts at its final offset and needs no move.
        appendStringInfoSpaces(&b, WEFT_INFO_ANSWER_HEADER);
        uint32_t count = pack_answer(&b, kind, ch);
        MpHeader answer{};
        answer.magic = MP_MAGIC;
        answer.len = static_cast<uint32_t>(b.len);
        // The request's trace flag and channel id are carried over, so the requester can match the
        // answer to its question.
        answer.flags = static_cast<uint16_t>(WEFT_INFO_ANSWER_FLAGS | (h.flags & MpFlag_Tracelog));
        answer.channel_id = h.channel_id;
        // The reserved bytes hold spaces until now; clearing them leaves zeros in whatever the two
        // copies below do not cover.
        memset(b.data, 0, WEFT_INFO_ANSWER_HEADER);
        memcpy(b.data, &answer, sizeof(answer));
        memcpy(b.data + MP_HEADER_SIZE, &count, sizeof(count));
        pushAsync(ch, b.data, answer.len);
        WEFT_TRACE(TRACE_INFOREQ,
                   "[%s%s%s] MP: pushed weftinfo response to channel_id %d, "
                   "backend_id %d",
                   static_cast<int>(h.channel_id), ch->bk);
    }
    PG_FINALLY();
    {
        // Runs on success and on error alike, and an error is then thrown on to the caller. The
        // switch back comes first because the current context must not be the one being deleted.
        MemoryContextSwitchTo(old);
        MemoryContextDelete(work);
    }
    PG_END_TRY();
}

}  // namespace quillet
