// The endpoint's accept loop: each connection becomes a client with its
// reader and writer coroutines on the system thread.
#include <errno.h>
#include <new>
#include <stdio.h>
#include <string.h>

#include "stream/wd_coroutine_stream.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "utils/wd_current.hpp"
#include "coroutines/wd_io.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "services/wd_services_state.hpp"
#include "utils/wd_string.hpp"

namespace {

constexpr double k_out_of_descriptors_pause = 0.1;

// Builds the client and starts its coroutines; on any failure what was
// built is undone and the socket closed.
void internal__client(wd_services_state *state, wd_io *io) {
    auto *client = static_cast<wd_services_client *>(wd_calloc(sizeof(wd_services_client)));
    if (!client) {
        wd_io_free(io);
        return;
    }
    new (client) wd_services_client();
    wd_list_init(&client->link);
    client->io = io;
    snprintf(client->peer, sizeof client->peer, "<unknown>");
    if (io->peer_address)
        wd_sockaddr_to_text(client->peer, sizeof client->peer,
                            reinterpret_cast<const sockaddr *>(&io->peer_address->address), true);
    bool queue = false;
    client->stream = wd_coroutine_stream_new(io);
    if (client->stream)
        queue = wd_mpsc_queue_init(&client->send_queue) == WD_MPSC_OK;
    if (queue)
        client->reader.coroutine =
            wd_services_coroutine_new("services-client-read", wd_services_client_read_main, client);
    if (client->reader.coroutine)
        client->writer.coroutine = wd_services_coroutine_new("services-client-write",
                                                             wd_services_client_write_main, client);
    if (!client->writer.coroutine) {
        if (client->reader.coroutine)
            wd_coroutine_delete(client->reader.coroutine);
        if (queue)
            wd_services_queue_drain_and_free(&client->send_queue);
        if (client->stream)
            wd_coroutine_stream_delete(client->stream);
        wd_io_free(io);
        client->~wd_services_client();
        wd_free(client);
        return;
    }
    wd_log_info("[services] client connection accepted from %s", client->peer);
    // Listed before its coroutines first run: the reader may close the
    // connection (and free the client) as soon as it runs, so nothing here
    // touches the client after they are made active.
    wd_list_push_back(&state->clients, &client->link);
    state->clients_count.fetch_add(1);
    wd_scheduler *scheduler = wd_scheduler_current();
    wd_scheduler_set_state(scheduler, client->writer.coroutine, WD_COROUTINE_ACTIVE);
    wd_scheduler_set_state(scheduler, client->reader.coroutine, WD_COROUTINE_ACTIVE);
}

}  // namespace

void wd_services_accept_main(void *argument) {
    auto *state = static_cast<wd_services_state *>(argument);
    state->accept.started.store(true);
    for (;;) {
        wd_coroutine_set_errno(0);
        wd_io *io = wd_coroutine_accept(state->listener);
        if (io) {
            internal__client(state, io);
            continue;
        }
        if (wd_coroutine_is_canceled())
            break;
        int error = wd_coroutine_errno();
        char text[256];
        const char *message = wd_strerror(error, text, sizeof text);
        if (message)
            wd_log_error("[services] cannot accept new connection: (errno: %i) %s", error, message);
        else
            wd_log_error(
                "[services] cannot accept new connection: failed to get error message description");
        if (error == EMFILE)
            wd_coroutine_sleep(k_out_of_descriptors_pause);
    }
    wd_log_info("[services] connection accepting coroutine stopped");
    state->accept.finished.store(true);
}
