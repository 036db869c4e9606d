// Chaining a library's shared-memory request and start-up functions into the
// server's hooks.  Every library that owns shared memory needs the same two
// wrappers that call the previously installed hooks first; this is the one
// copy of them.
#pragma once

#include "host/pg.hpp"

namespace crv::host {

using ShmemFunction = void (*)();

// Installs `request` into shmem_request_hook and `startup` into
// shmem_startup_hook (either may be null), each run after the hook that was
// installed before it.  Call once, from _PG_init while the library is
// preloaded.  The state is static, and this library is linked into each
// extension with hidden symbols, so every extension keeps its own chain.
void install_shmem_hooks(ShmemFunction request, ShmemFunction startup);

}  // namespace crv::host
