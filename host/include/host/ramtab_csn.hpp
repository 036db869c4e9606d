// The host's shared commit-sequence-number counter, as the in-memory table
// extension uses it.  Stock servers have none: here it is a 64-bit atomic in
// a small shared-memory struct of its own ("ramtab_host_csn"), asked for
// from the extension's own shared-memory hooks.
#pragma once

#include "host/pg.hpp"

namespace crv::host {

// First number handed out; the numbers below are transaction states.
inline constexpr uint64 kFirstCsn = 4;

Size crv_csn_shmem_size();
// Creates or attaches the counter; call under AddinShmemInitLock.
void crv_csn_shmem_init();
// Takes the next commit number: the counter's value before adding 1.
uint64 crv_csn_next();
// The number the next commit will get.
uint64 crv_csn_current();

}  // namespace crv::host
