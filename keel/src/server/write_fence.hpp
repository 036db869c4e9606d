// The write fence as every backend sees it.  A leader whose own loop stood
// still longer than the heartbeat loss time may have been replaced
// meanwhile: while the worker keeps the fence up (controller/write_fence),
// or while the worker has not run for that long, no backend commits a write.
#pragma once

#include "host/pg.hpp"

namespace keel {

// Postmaster: every backend refuses to commit a write while the node is
// fenced, or while its worker has not run for longer than the loss time.
void keel_install_write_fence();
// COMMIT PREPARED commits another transaction's writes from a transaction
// that has none of its own, which the commit check never sees: keel's
// utility hook asks this for it.
void keel_refuse_commit_prepared_if_fenced();
// The worker itself is never refused: it writes while it fences.
void keel_exempt_from_write_fence();
// How long a node may go unheard before it counts as lost.
inline int64 keel_loss_time_ms(int32 period, int32 max_lost) {
    return static_cast<int64>(period) * static_cast<int64>(max_lost);
}

}  // namespace keel
