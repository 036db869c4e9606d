// The endpoint's process-wide state, its clients and its notifications:
// shared by the files of this folder only.
#pragma once

#include <atomic>
#include <stdint.h>

#include "collections/wd_list.hpp"
#include "coroutines/wd_mpsc_queue.hpp"
#include "coroutines/wd_mutex.hpp"
#include "services/wd_base_service.hpp"

struct wd_buffer;
struct wd_coroutine;
struct wd_io;
class wd_coroutine_stream;

// A coroutine of the endpoint with the marks its stopper waits on.
struct wd_services_coroutine {
    wd_coroutine *coroutine;
    std::atomic<bool> started;
    std::atomic<bool> finished;
};

struct wd_services_state {
    wd_mutex lock;  // start, stop and the hand-over of notifications
    bool started;
    wd_base_service *services[3];         // by id; 0 none (owned)
    wd_base_service *active_services[3];  // those that answer requests
    wd_services_coroutine accept;         // "services-accept"
    wd_mpsc_queue notifications;          // waiting to be distributed
    wd_services_coroutine notifier;       // "services-notification"
    wd_io *listener;
    wd_list clients;  // wd_services_client::link
    std::atomic<int32_t> clients_count;
};

struct wd_services_client {
    wd_list link;  // first: the list node maps back to the client
    wd_io *io;
    wd_coroutine_stream *stream;
    bool subscribed[3];
    wd_services_coroutine reader;  // "services-client-read"
    wd_mpsc_queue send_queue;      // of wd_services_notification
    wd_services_coroutine writer;  // "services-client-write"
    char peer[64];
};

// Retained once per client queue it is on; freed with its payload at 0.
// Only system-thread coroutines change the count.
struct wd_services_notification {
    int32_t service;
    wd_buffer *payload;
    int32_t ref_count;
};

extern std::atomic<wd_services_state *> wd_services_state_ptr;

wd_services_notification *wd_services_notification_new(int32_t service, wd_buffer *payload);
void wd_services_notification_release(wd_services_notification *notification);
// Closes a queue nobody pops any more and drops what it still holds.
void wd_services_queue_drain_and_free(wd_mpsc_queue *queue);

// Frames a client may have waiting: one that does not read its replies or
// notifications is not allowed to grow the pooler's memory without end.
constexpr uint64_t WD_SERVICES_CLIENT_QUEUE_LIMIT = 1024;
bool wd_services_client_queue_full(wd_services_client *client);

// Queues a payload for one client only; false when it could not be queued
// (the payload is then freed).
bool wd_services_client_send(wd_services_client *client, int32_t service, wd_buffer *payload);

// A detached coroutine of the endpoint (made active by its starter, once
// what it uses is in place); NULL when it cannot be created.
wd_coroutine *wd_services_coroutine_new(const char *name, void (*main)(void *), void *argument);

void wd_services_accept_main(void *argument);
void wd_services_notification_main(void *argument);
void wd_services_client_read_main(void *argument);
void wd_services_client_write_main(void *argument);
