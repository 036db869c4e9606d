// Notifications: the hand-over from any thread, and the coroutine that
// fans each one out to the subscribed clients.
#include "collections/wd_buffer.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "services/wd_services.hpp"
#include "services/wd_services_state.hpp"

// Detached, so its end is followed through the started and finished marks kept beside the
// coroutine pointer, not by joining it.
wd_coroutine *wd_services_coroutine_new(const char *name, void (*main)(void *), void *argument) {
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.name = name;
    params.main = main;
    params.argument = argument;
    params.detached = true;
    return wd_coroutine_new(&params);
}

// The single starting reference belongs to the caller. On NULL the payload has not been taken and
// the caller still has to free it.
wd_services_notification *wd_services_notification_new(int32_t service, wd_buffer *payload) {
    auto *notification =
        static_cast<wd_services_notification *>(wd_calloc(sizeof(wd_services_notification)));
    if (notification)
        *notification = wd_services_notification{service, payload, 1};
    return notification;
}

void wd_services_notification_release(wd_services_notification *notification) {
    // For a notification queued to two clients the count goes from 1 to 3; the distributor's
    // release makes it 2, and the second writer to finish brings it to 0 and frees it with its
    // payload.
    if (--notification->ref_count > 0)
        return;
    if (notification->payload)
        wd_buffer_destroy(notification->payload);
    wd_free(notification);
}

void wd_services_queue_drain_and_free(wd_mpsc_queue *queue) {
    // Closed before it is emptied, so that no new item lands behind the last pop.
    wd_mpsc_queue_close(queue);
    wd_mpsc_item item;
    while (wd_mpsc_queue_try_pop(queue, &item))
        wd_services_notification_release(static_cast<wd_services_notification *>(item.data));
    wd_mpsc_queue_deinit(queue);
}

// With 1024 items in flight the counter holds 2048, or 2049 once closed; both shift down to 1024,
// which counts as full. With 1023 items it is 2046 or 2047, which does not.
bool wd_services_client_queue_full(wd_services_client *client) {
    // Two per item in flight; bit 0 is the closed mark.
    return (client->send_queue.mpsc_inflight.load() >> 1) >= WD_SERVICES_CLIENT_QUEUE_LIMIT;
}

bool wd_services_client_send(wd_services_client *client, int32_t service, wd_buffer *payload) {
    // A full queue and a failed allocation take the same path below: the payload is still loose
    // there and is destroyed directly.
    wd_services_notification *notification = wd_services_client_queue_full(client)
                                                 ? nullptr
                                                 : wd_services_notification_new(service, payload);
    if (!notification) {
        wd_buffer_destroy(payload);
        return false;
    }
    // After a successful push the reference belongs to the queue. After a failed one the release
    // frees the notification together with its payload.
    if (wd_mpsc_queue_push(&client->send_queue, 0, notification) != WD_MPSC_OK) {
        wd_services_notification_release(notification);
        return false;
    }
    return true;
}

void wd_services_send_notification(uint32_t service, wd_buffer *payload) {
    wd_services_state *state = wd_services_state_ptr.load();
    wd_services_notification *notification =
        state && service <= WD_SERVICE_MAX ? wd_services_notification_new((int32_t)service, payload)
                                           : nullptr;
    // Reached when the endpoint has no state, the service number is too high or memory ran out. No
    // notification took the payload, so it is freed here.
    if (!notification) {
        if (payload)
            wd_buffer_destroy(payload);
        return;
    }
    bool pushed = false;
    // Under the lock the check that the distributor runs and the push are one
    // step for start and stop: stop closes the queue only once it has taken
    // the lock and the distributor has finished.
    wd_mutex_lock_ex(&state->lock);
    // Before the distributor starts, or after it has finished, an item would have nobody to pop
    // it.
    if (state->notifier.started.load() && !state->notifier.finished.load())
        pushed = wd_mpsc_queue_push(&state->notifications, 0, notification) == WD_MPSC_OK;
    wd_mutex_unlock_ex(&state->lock);
    // Freed outside the lock to keep the locked section short; nobody else has seen a notification
    // that was not pushed.
    if (!pushed)
        wd_services_notification_release(notification);
}

void wd_services_notification_main(void *argument) {
    auto *state = static_cast<wd_services_state *>(argument);
    state->notifier.started.store(true);
    wd_log_info("[services] notification coroutine started");
    wd_mpsc_item item;
    while (!wd_coroutine_is_canceled() &&
           wd_mpsc_queue_pop(&state->notifications, &item) == WD_MPSC_OK) {
        auto *notification = static_cast<wd_services_notification *>(item.data);
        // The list is circular with its head inside the state, so with no clients the head points
        // to itself and the loop does not run.
        for (wd_list *at = state->clients.next; at != &state->clients; at = at->next) {
            wd_services_client *client = wd_container_of(at, wd_services_client, link);
            // A subscriber that stopped reading misses notifications
            // rather than holding them all.
            if (!client->subscribed[notification->service] || wd_services_client_queue_full(client))
                continue;
            // Counted before the push, so the reference exists by the time a writer can pop it. If
            // the push fails a plain decrement is enough: the distributor's own reference keeps
            // the count at 1 or more.
            ++notification->ref_count;
            if (wd_mpsc_queue_push(&client->send_queue, 0, notification) != WD_MPSC_OK)
                --notification->ref_count;
        }
        // Gives up the reference the notification was created with; when no client took it, this
        // frees it.
        wd_services_notification_release(notification);
    }
    wd_log_info("[services] notification coroutine stopped");
    state->notifier.finished.store(true);
}
