// The relay hooks of a client on a client port: its bytes come from the
// client's stream, its backends from a request with its login's defaults,
// and a client that gets none is told why.
#include "backend/wd_base_backend.hpp"
#include "frontend/wd_frontend_relay.hpp"
#include "frontend/wd_local_frontend.hpp"
#include "logger/wd_log.hpp"
#include "stream/wd_i_stream.hpp"

namespace {

wd_local_frontend *internal__frontend(void *frontend) {
    return static_cast<wd_local_frontend *>(frontend);
}

// Before the client read would wait: send what the backend holds.
bool internal__idle(void *argument) {
    wd_local_frontend *frontend = internal__frontend(argument);
    return !frontend->backend || frontend->backend->flush() == WD_OBJECT_OK;
}

// One buffer for every read of the session: the parser passes each message
// on (or keeps what it buffers) before the next read.
bool internal__read(wd_relay_session *relay, wd_relay_input *input) {
    wd_local_frontend *frontend = internal__frontend(relay->frontend);
    auto *data = static_cast<wd_buffer *>(input->held);
    if (!data && !(input->held = data = wd_buffer_create(WD_LOCAL_FRONTEND_INPUT_SIZE))) {
        wd_log_error("%s: failed to create packet, out of memory", relay->kind->read_tag);
        return false;
    }
    wd_io_read_hook idle{internal__idle, frontend};
    size_t count = 0;
    int status = frontend->stream->read(data->ptr, data->capacity, 1, &idle, &count);
    input->data = data->ptr;
    input->size = count;
    return status == WD_OBJECT_OK;
}

void internal__read_end(wd_relay_session *, wd_relay_input *input) {
    if (input->held)
        wd_buffer_destroy(static_cast<wd_buffer *>(input->held));
    input->held = nullptr;
}

bool internal__pool_request(wd_base_frontend *frontend, wd_backend_pool_request *request) {
    return wd_local_frontend_pool_request(internal__frontend(frontend), request);
}

wd_varcache *internal__varcache(wd_base_frontend *frontend) {
    return internal__frontend(frontend)->client_varcache;
}

void internal__send_refusal(wd_base_frontend *frontend) {
    wd_local_frontend_send_no_backend_error(internal__frontend(frontend));
}

}  // namespace

const wd_relay_kind wd_local_frontend_relay_kind = {
    .name = "local frontend",
    .read_tag = "local frontend (read)",
    .write_tag = "local frontend (write)",
    .read = internal__read,
    .read_end = internal__read_end,
    .pool_request = internal__pool_request,
    .varcache = internal__varcache,
    .send_refusal = internal__send_refusal,
    .measures_hold = true,
};

void wd_local_frontend_write_main(void *frontend) {
    wd_relay_write_main(&internal__frontend(frontend)->relay);
}
