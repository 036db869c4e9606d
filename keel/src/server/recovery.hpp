// Recovery control from the keel worker: the signal file that keeps a keel
// node in recovery until keel promotes it, the worker's stop signal, and the
// pause of WAL replay while the node is out of service.
#pragma once

#include "host/pg.hpp"

namespace keel {

void pg_create_signal_file();
void pg_start_pg_as_replica();
// Refuses to start a data directory whose rewind was cut short.
void keel_check_interrupted_rewind();
// Refuses socket folders inside the data directory (rewinds would fail).
void keel_check_socket_directories();

// Keeps the redo position of each finished checkpoint outside recovery.
void keel_install_checkpoint_hook();

// SIGTERM of the keel worker.
void keel_die_handler(SIGNAL_ARGS);

// WAL replay of a node taken out of service stops where it is (in recovery,
// unless a promotion was triggered); leaving the error lets it go on.
void keel_pause_replay();
void keel_resume_replay();
// Worker pass: makes a pause asked for before the server was consistent.
void keel_apply_replay_pause();

}  // namespace keel
