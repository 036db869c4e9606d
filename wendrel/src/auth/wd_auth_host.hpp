// The host's side of client authentication.  Only the pooler's system
// thread may call the server, so the pooler worker installs these steps and
// the system thread's scheduler; wd_auth moves the client's coroutine there
// for each step and back.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct wd_auth_context;
struct wd_scheduler;

constexpr size_t WD_AUTH_MOCK_NONCE_LENGTH = 32;

struct wd_auth_host {
    // Fill role_exists, database_exists and method.
    void (*lookup_method)(wd_auth_context *context);
    // Fills stored_secret, stored_secret_type and log_detail.
    void (*lookup_role_password)(wd_auth_context *context);
    // Each sets done to the verdict (1 accepted) and may set log_detail.
    void (*verify_clear_password)(wd_auth_context *context);
    void (*verify_md5_password)(wd_auth_context *context);
    // The server's mock authentication nonce, fixed when the server started.
    uint8_t mock_nonce[WD_AUTH_MOCK_NONCE_LENGTH];
    // A client that has not finished authenticating after this many seconds
    // is dropped.
    double deadline_seconds;
};

// `host` must stay valid while installed; NULL uninstalls.  `system` NULL
// runs the steps on the calling thread (tests).
void wd_auth_host_install(const wd_auth_host *host, wd_scheduler *system);
const wd_auth_host *wd_auth_host_get();
