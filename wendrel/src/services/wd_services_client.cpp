// One client of the services endpoint: the reader that answers its
// requests and the writer that sends its queue.  A broken connection or a
// malformed frame closes this client only; a failing service call gets an
// error reply and the connection stays open.
#include <stdio.h>

#include "stream/wd_coroutine_stream.hpp"
#include "collections/wd_buffer.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_io.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "services/wd_services.hpp"
#include "services/wd_services_state.hpp"

namespace {

// Second byte of a request to service 0. The two subscription commands take the target service as
// a third byte, so the payload 0, 0, 2 subscribes to service 2 and 0, 1, 2 ends that subscription.
enum : uint8_t {
    k_subscribe = 0,
    k_unsubscribe = 1,
    k_close = 2,
};

// A close reply waits this many passes at most for the writer to send it.
constexpr int k_close_flush_passes = 1000;

// The reply goes through the client's send queue, behind frames already waiting, so the reader
// never writes to the stream itself. When no payload can be built the client gets no reply, but
// the connection stays open. The result of the send needs no check for cleanup: a payload that
// could not be queued is already freed.
void internal__error(wd_services_client *client, uint8_t service, uint8_t command,
                     const char *text) {
    wd_log_error("[services] error notification for client: %s", text);
    wd_buffer *payload = wd_services_protocol_create_error(service, command, text);
    if (payload)
        wd_services_client_send(client, service, payload);
}

void internal__success(wd_services_client *client, uint8_t service, uint8_t command) {
    wd_buffer *payload = wd_buffer_create(16);
    const uint8_t reply[] = {service, command, 0};
    // Once handed to the send call the payload is no longer ours, whatever that call returns; the
    // branch below frees it only when the append failed.
    if (payload && wd_buffer_append(payload, wd_memref{reply, sizeof reply}))
        wd_services_client_send(client, service, payload);
    else if (payload)
        wd_buffer_destroy(payload);
}

// Service 0; false when the connection is to be closed.
bool internal__control(wd_services_client *client, const wd_buffer *request) {
    // In bounds without a check here, because a frame shorter than two bytes is refused when it is
    // read.
    uint8_t command = (uint8_t)request->ptr[1];
    switch (command) {
    case k_subscribe:
    case k_unsubscribe: {
        // Exactly three bytes: service, command, target. A wrong size costs the client an error
        // reply, not its connection.
        if (request->size != 3) {
            internal__error(client, WD_SERVICE_CONTROL, command,
                            "Failed to change subscription: Incorrect request size.");
            return true;
        }
        uint8_t target = (uint8_t)request->ptr[2];
        // Must come before the target is used as an index into the subscription flags.
        if (target > WD_SERVICE_MAX) {
            internal__error(client, WD_SERVICE_CONTROL, command,
                            "Failed to change subscription: Incorrect service number.");
            return true;
        }
        // Only a flag is set, so repeating a subscription, or ending one that was not there, also
        // gets a success reply. The notification coroutine reads this flag for each notification
        // it hands out.
        client->subscribed[target] = command == k_subscribe;
        internal__success(client, WD_SERVICE_CONTROL, command);
        return true;
    }
    case k_close:
        internal__success(client, WD_SERVICE_CONTROL, command);
        // Let the writer send the reply before the connection goes.
        wd_coroutine_yield();
        // Each pass gives the writer a turn. The wait ends early when the queue is empty, or when
        // the writer has finished, since then nobody would take the reply off the queue. The pass
        // limit keeps a peer that does not read from holding the reader here.
        for (int pass = 0;
             pass < k_close_flush_passes && wd_mpsc_queue_has_items(&client->send_queue) &&
             !client->writer.finished.load();
             ++pass)
            wd_coroutine_yield();
        return false;
    default:
        internal__error(client, WD_SERVICE_CONTROL, command,
                        "Failed to process control command: Unexpected command requested.");
        return true;
    }
}

void internal__service(wd_services_state *state, wd_services_client *client,
                       const wd_buffer *request) {
    uint8_t id = (uint8_t)request->ptr[0], command = (uint8_t)request->ptr[1];
    // The caller has already sorted out id 0 and ids above the maximum, so the index is in range.
    // An empty slot means the service does not answer requests at the moment.
    wd_base_service *service = state->active_services[id];
    if (!service) {
        internal__error(client, id, command, "Service not started");
        return;
    }
    wd_buffer *response = nullptr;
    // A service may set a response and still fail; that response is destroyed below and an error
    // reply takes its place. Success with no response sends nothing at all.
    int status = service->process_request(request, &response);
    if (status != WD_OBJECT_OK) {
        if (response)
            wd_buffer_destroy(response);
        char text[256];
        int n = snprintf(text, sizeof text,
                         "Failed to process command (service = %u, command = %u): status = (%u) %s",
                         id, command, (unsigned)status, wd_object_status_name(status));
        // The formatter returns the length the full text needs, so a result of 256 or more means
        // it was cut and a negative one that it failed; both fall back to the fixed text.
        internal__error(client, id, command,
                        n > 0 && (size_t)n < sizeof text
                            ? text
                            : "Failed to process command: Failed to format error message.");
        return;
    }
    if (!response)
        return;
    if (!wd_services_client_send(client, id, response))
        wd_log_error("[services] failed to send response for service command: out of memory");
}

// One request; false when the connection is to be closed.
bool internal__request(wd_services_state *state, wd_services_client *client) {
    // The request belongs to this function: the handlers only read it, and it is destroyed after
    // they return, whichever branch ran.
    wd_buffer *request = wd_services_protocol_read_message(client->stream);
    if (!request)
        return false;
    bool keep = true;
    uint8_t id = (uint8_t)request->ptr[0];
    if (id > WD_SERVICE_MAX)
        internal__error(client, id, (uint8_t)request->ptr[1], "Incorrect service requested");
    else if (id == WD_SERVICE_CONTROL)
        keep = internal__control(client, request);
    else
        internal__service(state, client, request);
    wd_buffer_destroy(request);
    // Checked after the request is handled, so that a client which keeps asking without reading is
    // cut off once its queue reaches the limit, instead of having later replies silently dropped.
    if (keep && wd_services_client_queue_full(client)) {
        wd_log_error("[services] client %s does not read its replies, connection closed",
                     client->peer);
        return false;
    }
    return keep;
}

// Runs at the end of the reader coroutine, which is the one that frees the client. The writer uses
// the same queue and stream, so it has to be finished before either is torn down.
void internal__close(wd_services_state *state, wd_services_client *client) {
    if (!client->writer.finished.load()) {
        wd_coroutine_cancel(client->writer.coroutine);
        while (!client->writer.finished.load())
            wd_coroutine_yield();
    }
    // Unlinked before its queue is drained and freed, so the notification coroutine no longer
    // finds this client when it walks the list.
    wd_list_pop(&client->link);
    state->clients_count.fetch_sub(1);
    wd_log_info("[services] client connection from %s closed", client->peer);
    wd_services_queue_drain_and_free(&client->send_queue);
    wd_coroutine_stream_delete(client->stream);
    wd_io_free(client->io);
    // The client was built with placement new in memory from the pooler's allocator, so the
    // destructor is called by hand before the memory is given back.
    client->~wd_services_client();
    wd_free(client);
}

}  // namespace

void wd_services_client_read_main(void *argument) {
    auto *client = static_cast<wd_services_client *>(argument);
    wd_services_state *state = wd_services_state_ptr.load();
    client->reader.started.store(true);
    while (!wd_coroutine_is_canceled() && internal__request(state, client)) {
    }
    // Has to be set before the close, which frees the client that holds the mark.
    client->reader.finished.store(true);
    internal__close(state, client);
}

void wd_services_client_write_main(void *argument) {
    auto *client = static_cast<wd_services_client *>(argument);
    client->writer.started.store(true);
    wd_mpsc_item item;
    // Ends on cancellation, a closed queue or a failed write. It frees nothing of the client; that
    // is left to the reader.
    while (!wd_coroutine_is_canceled() && !wd_mpsc_queue_is_closed(&client->send_queue) &&
           wd_mpsc_queue_pop(&client->send_queue, &item) == WD_MPSC_OK) {
        auto *notification = static_cast<wd_services_notification *>(item.data);
        bool written = wd_services_protocol_write_message(client->stream, notification->payload);
        // Released before the result is looked at, so a failed write does not leak the
        // notification.
        wd_services_notification_release(notification);
        if (!written)
            break;
    }
    // The last touch of the client: once the mark is set, the reader may free it.
    client->writer.finished.store(true);
}
