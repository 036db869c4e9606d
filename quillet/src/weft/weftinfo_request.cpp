// A backend's information request to its router (see weftinfo_request.hpp).
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
CRV_PG_END

#include <cstring>

#include "quillet.hpp"
#include "weft/tracelog.hpp"
#include "weft/shm/attach.hpp"
#include "weft/shm/shm_mqe.hpp"
#include "weft/stream/stream.hpp"
#include "weft/shm/weft_state.hpp"
#include "weft/message/weftinfo.hpp"
#include "weft/weftinfo_request.hpp"

namespace quillet {

void *WaitForWeftInfo(uint32_t channel) {
    StreamEntry *stream = StreamRequire(channel);
    while (!stream->info_ready) {
        RecvIfAny(false);
        stream = StreamRequire(channel);
    }
    stream->info_ready = false;
    void *answer = stream->info_answer;
    stream->info_answer = nullptr;
    return answer;
}

char *WeftInfoRequest(uint32_t kind) {
    ensure_backend_attached();
    uint32_t channel = weft_next_channel_id();
    DestinationContext nowhere{};
    StreamEntry *stream = StreamSubscribeDC(channel, &nowhere);
    // Nothing is owed to anyone on this stream: an abort while waiting must
    // not send an abort message to its all-zero address.
    stream->finished = true;
    char request[WEFT_INFO_REQUEST_SIZE] = {};
    MpHeader h{};
    h.magic = MP_MAGIC;
    h.len = WEFT_INFO_REQUEST_SIZE;
    h.flags = static_cast<uint16_t>(MpFlag_InfoRequest | (weft_tracelog ? MpFlag_Tracelog : 0));
    h.channel_id = channel;
    memcpy(request, &h, sizeof(h));
    memcpy(request + MP_HEADER_SIZE, &kind, sizeof(kind));
    shm_mqe_iovec iov = {request, WEFT_INFO_REQUEST_SIZE};
    forcePushVector(&iov, 1);
    WEFT_TRACE(TRACE_INFOREQ, "[%s%s%s] BK: sent weftinfo request %u on channel_id %u", kind,
               channel);
    char *answer = static_cast<char *>(WaitForWeftInfo(channel));
    StreamUnsubscribe(channel);
    return answer;
}

}  // namespace quillet
