// Client ports: the listener, the accept loop and the retries of a port
// that was busy at start.  Everything here runs on the system thread.
#include "extension/wd_client_port.hpp"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "coroutines/wd_coroutine.hpp"
#include "utils/wd_current.hpp"
#include "coroutines/wd_io.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "extension/wd_startup_steps.hpp"
#include "frontend/wd_local_frontend.hpp"
#include "guc/wd_guc.hpp"
#include "logger/wd_log.hpp"
#include "memory/wd_allocator.hpp"

namespace {

constexpr int k_listen_backlog = 1024;
constexpr double k_first_delay = 0.5;
constexpr double k_longest_delay = 10.0;

// One try; the OS error in `error` when it fails.
wd_io *internal__listen(wd_client_port *port, int *error) {
    char *address = wd_guc_dup_s(*port->address);
    if (address == nullptr) {
        *error = ENOMEM;
        return nullptr;
    }
    wd_io *listener =
        wd_coroutine_listen(address, (uint16_t)wd_guc_get_i(*port->port), k_listen_backlog);
    *error = listener ? 0 : wd_coroutine_errno();
    wd_free(address);
    return listener;
}

// The address text itself is wrong: no retry makes it right.
bool internal__hopeless(int error) { return error == EINVAL || error == EAFNOSUPPORT; }

void internal__log_failure(wd_client_port *port, int error, const char *what) {
    char *address = wd_guc_dup_s(*port->address);
    wd_log_warning("cannot listen on %s port %s:%d: %s; %s", port->name,
                   address ? address : "(unknown)", (int)wd_guc_get_i(*port->port), strerror(error),
                   what);
    wd_free(address);
}

void internal__retry_main(void *argument) {
    auto *port = static_cast<wd_client_port *>(argument);
    for (int attempt = 1;; ++attempt) {
        if (!wd_coroutine_sleep(wd_client_port_retry_delay(attempt)) || wd_coroutine_is_canceled())
            break;
        int error = 0;
        wd_io *listener = internal__listen(port, &error);
        if (listener) {
            port->listener = listener;
            wd_log_info("listening on %s port %d after %d retries", port->name,
                        (int)wd_guc_get_i(*port->port), attempt);
            if (port->accept_wanted &&
                !wd_accept_start(listener, port->kind, &port->accept, &port->accept_running))
                wd_log_error("failed to start the %s accept loop", port->name);
            break;
        }
        // Once per kind of failure, not once per attempt.
        if (error != port->last_error)
            internal__log_failure(port, error, "still retrying");
        port->last_error = error;
    }
    port->retry = nullptr;
    port->retry_running.store(false);
}

// Connections the kernel completed on the listener that no accept took
// yet.  Closing the listener would reset them, which a client reads as a
// server that died during its login; each is told instead that the pooler
// shuts down (FATAL 57P03), which a client with other hosts to try takes as
// "try the next one".
void internal__refuse_waiting(wd_client_port *port) {
    int refused = 0;
    for (;;) {
        int fd =
            accept4(port->listener->descriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        wd_local_frontend_refuse_unserved(fd);
        close(fd);
        ++refused;
    }
    if (refused > 0)
        wd_log_info("%s port: %d connections not yet accepted refused at the close", port->name,
                    refused);
}

}  // namespace

double wd_client_port_retry_delay(int attempt) {
    double delay = k_first_delay;
    for (int i = 1; i < attempt && delay < k_longest_delay; ++i)
        delay *= 2;
    return delay < k_longest_delay ? delay : k_longest_delay;
}

bool wd_client_port_open(wd_client_port *port, const char *failure) {
    int error = 0;
    port->listener = internal__listen(port, &error);
    if (port->listener)
        return true;
    if (internal__hopeless(error)) {
        internal__log_failure(port, error, "not retried");
        wd_log_error("%s", failure);
        return false;
    }
    internal__log_failure(port, error, "retrying with a growing delay");
    port->last_error = error;
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.name = "client-port-retry";
    params.main = internal__retry_main;
    params.argument = port;
    port->retry_running.store(true);
    if (!(port->retry = wd_coroutine_new(&params))) {
        port->retry_running.store(false);
        wd_log_error("%s", failure);
        return false;
    }
    return true;
}

void wd_client_port_close(wd_client_port *port) {
    if (port->retry)
        wd_coroutine_cancel(port->retry);
    wd_wait_until_clear(&port->retry_running);
    if (port->listener) {
        internal__refuse_waiting(port);
        wd_io_free(port->listener);
    }
    port->listener = nullptr;
}

bool wd_client_port_start_accept(wd_client_port *port, const char *failure) {
    port->accept_wanted = true;
    if (port->listener == nullptr)
        return true;  // the retry starts it
    if (!wd_accept_start(port->listener, port->kind, &port->accept, &port->accept_running)) {
        wd_log_error("%s", failure);
        return false;
    }
    return true;
}

// The port closes with its accept loop, not at the end of the stop: until
// then the kernel would complete connections that nobody serves.  A client
// refused at connect tries its next host at once.
void wd_client_port_stop_accept(wd_client_port *port) {
    port->accept_wanted = false;
    wd_accept_stop(&port->accept, &port->accept_running);
    wd_client_port_close(port);
}
