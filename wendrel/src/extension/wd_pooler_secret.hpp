// The secret that admits the pooler's own sessions to this server: random
// per postmaster start, kept in shared memory, carried by the pooler in its
// startup packets over the server's UNIX socket and checked at login.
#pragma once

#include "backend/wd_local_backend.hpp"

// In _PG_init: shared memory for the secret and the login check.
void wd_pooler_secret_install_hooks();
// Its part of the library's shared-memory request and start-up hooks.
void wd_pooler_secret_shmem_request();
void wd_pooler_secret_shmem_startup();

// Set in a server backend whose session the pooler opened.
extern bool wd_session_opened_by_pooler;

// Finds the secret in shared memory for a copy of this code that the
// postmaster did not run (false when the server has none).
bool wd_pooler_secret_attach();

// The pooler's side: where its local backends connect (the first UNIX
// socket directory and the server's port) and the secret as hex.  Runs on
// a thread that may call the server.  False when the server has no UNIX
// socket or no secret.
bool wd_pooler_secret_fill_target(wd_local_backend_target *target);
