// Errors across streams: a received error (from the other node's process or
// from a router) is kept and raised here with its SQLSTATE, texts and where
// it was raised; an error of this backend is turned into the error message
// its peers get when the transaction aborts.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "utils/elog.h"
#include "utils/memutils.h"
CRV_PG_END

#include <cstring>

#include "quillet.hpp"
#include "weft/tracelog.hpp"
#include "weft/message/msgformat_server.hpp"
#include "weft/stream/stream.hpp"

namespace quillet {

namespace {

emit_log_hook_type prev_emit_log_hook = nullptr;
bool hook_installed = false;

void save_last_error(const MpMessage *msg) {
    if (last_error != nullptr) {
        const char *text = reinterpret_cast<const char *>(last_error) + MP_ERROR_FIXED_SIZE;
        ereport(WARNING, (errmsg("last_error was not cleared while new one issued (%s, %s)",
                                 unpack_sql_state(last_error->sqlerrcode), text)));
        pfree(last_error);
        last_error = nullptr;
    }
    void *copy = MemoryContextAlloc(DPGMemoryContext, msg->header.len);
    memcpy(copy, msg, msg->header.len);
    last_error = static_cast<MpErrorMessage *>(copy);
}

bool is_local(const MpErrorView &e) {
    return e.node_ip == WeftIdentityAddress && e.node_port == static_cast<uint16_t>(weft_use_port);
}

void StreamEmitLogHook(ErrorData *edata) {
    if (weft_worker_type == 0 && edata->elevel == ERROR && StreamCount() > 0 &&
        !stream_flags.remote_error_raised) {
        MemoryContext old = MemoryContextSwitchTo(DPGMemoryContext);
        if (last_error != nullptr)
            ereport(FATAL, (errmsg_internal("Failed \"last_error == NULL\": last_error was not "
                                            "cleared; File: \"%s\", Line: %d, PID: %d",
                                            __FILE__, __LINE__, MyProcPid),
                            errbacktrace()));
        const char *message = edata->message != nullptr ? edata->message : "";
        const char *detail = edata->detail != nullptr ? edata->detail : "";
        const char *context = edata->context != nullptr ? edata->context : "";
        size_t size = weftmsg_error_size(message, detail, context);
        if (size > static_cast<size_t>(weft_max_message)) {
            // The peer gets the error's code and message; the rest stays
            // in this server's log.
            detail = context = "";
            size = weftmsg_error_size(message, detail, context);
        }
        auto *err = static_cast<MpErrorMessage *>(palloc0(size));
        err->header.magic = MP_MAGIC;
        err->header.flags = MpFlag_Reuse | MpFlag_Closing | MpFlag_Urgent;
        err->MT_TYPE = MT_ERROR;
        weftmsg_fill_error_body(err, MyProcPid, WeftIdentityAddress,
                                static_cast<uint16_t>(weft_use_port), edata->sqlerrcode, message,
                                detail, context);
        last_error = err;
        WEFT_TRACE(TRACE_STREAMS, "[%s%s%s] DUMP Hook: %s", message);
        MemoryContextSwitchTo(old);
    }
    if (prev_emit_log_hook != nullptr)
        prev_emit_log_hook(edata);
}

}  // namespace

void StreamInstallEmitLogHook() {
    if (hook_installed)
        return;
    prev_emit_log_hook = emit_log_hook;
    emit_log_hook = StreamEmitLogHook;
    hook_installed = true;
}

void StreamRaiseReceivedError(const StreamEntry *s, const MpMessage *msg, bool router_made) {
    MpHeader h = msg->header;
    // Lengths, strings and trace points of every error were checked when the
    // message (or the assembled one) was taken in; checked again here, as
    // nothing may be read past its end.
    weftmsg_raise_check(weftmsg_check_typed(msg, h), msg, h, h.len);
    save_last_error(msg);
    MpErrorView e;
    if (!weftmsg_read_error(last_error, h, &e))
        weftmsg_raise_check(MpCheck::UnterminatedError, last_error, h, h.len);
    stream_flags.remote_error_raised = true;
    bool abort = !router_made && msg->MT_TYPE == MT_ABORT;
    if (abort && weft_worker_type != SW_WK)
        ereport(WARNING, (errmsg("possible protocol violation: got MT_ABORT for non-worker "
                                 "backend")));
    if (!router_made && !abort && weft_worker_type == SW_WK)
        ereport(WARNING, (errmsg("possible protocol violation: got MT_ERROR for a worker")));
    const char *remote_context = e.context[0] != '\0' ? "\nRemote CONTEXT: " : "";
    // Errors keep the SQLSTATE they were raised with on the other node, so
    // the client can act on it as if it had run there; an error without a
    // code of its own is internal.
    int code = e.sqlerrcode != 0 ? e.sqlerrcode : ERRCODE_INTERNAL_ERROR;
    char *where = nullptr;
    if (context_log && router_made)
        where = psprintf(
            "got %s MP error at %u.%u.%u.%u:%u (pid: %d) for stream "
            "%u.%u.%u.%u:%u:%u %s%s",
            is_local(e) ? "local" : "remote", IP_OCTETS(e.node_ip), e.node_port, e.pid,
            IP_OCTETS(s->destination.origin_ip), s->destination.origin_port, s->channel,
            remote_context, e.context);
    else if (context_log)
        where = psprintf(
            "got remote error at %u.%u.%u.%u:%u (pid: %d) for stream "
            "%u.%u.%u.%u:%u:%u %s%s",
            IP_OCTETS(e.node_ip), e.node_port, e.pid, IP_OCTETS(s->destination.origin_ip),
            s->destination.origin_port, s->channel, remote_context, e.context);
    ereport(ERROR, (errcode(code),
                    abort ? errmsg_internal("got ABORT command \"%s\"", e.message)
                          : errmsg_internal("%s", e.message),
                    e.detail[0] != '\0' ? errdetail_internal("%s", e.detail) : 0,
                    where != nullptr ? (errcontext("%s", where)) : 0));
}

}  // namespace quillet
