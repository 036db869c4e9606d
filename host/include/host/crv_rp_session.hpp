// Stand-ins for the host's session weights and its backend configuration
// function, used by crv_rp.
//
// The host has three integer settings that weight a session's share of CPU,
// IO reads and IO writes, with assign functions, and a function that sets
// settings in another running backend.  Stock PostgreSQL 17 has neither: the
// weights are settings of this layer under the "crv_rp." prefix (recorded;
// nothing in stock throttles CPU or IO by them), and another backend's
// settings travel through a shared mailbox that the target applies when its
// next statement starts.
#pragma once

#include "host/pg.hpp"

namespace crv::host {

// The three weights, in the order of their settings.
enum class SessionWeight { Cpu, IoRead, IoWrite };

inline constexpr int kSessionWeightCount = 3;

// "session_cpu_weight", "session_ioread_weight", "session_iowrite_weight".
const char *session_weight_name(SessionWeight weight);

// The settings' current values (the host's session_*_weight variables).
extern int session_cpu_weight;
extern int session_ioread_weight;
extern int session_iowrite_weight;

// Assign functions of the three settings (the host's assign_session_*_weight).
void assign_session_cpu_weight(int newval, void *extra);
void assign_session_ioread_weight(int newval, void *extra);
void assign_session_iowrite_weight(int newval, void *extra);

// Sets the current session's weight as its setting, for the whole session:
// RESET ALL and DISCARD ALL keep it.
void set_session_weight(SessionWeight weight, int value);

// Defines the settings and installs the statement-start check of the
// mailbox.  From _PG_init of a preloaded library.
void session_weights_init();

// Shared memory of the mailbox: its size, and its creation from the
// shared-memory start-up hook (under AddinShmemInitLock).
Size backend_config_shmem_size();
void backend_config_shmem_init();

// pg_backend_set_config: hands `lines` ("name=value\n" each; only the weight
// settings are accepted) to backend `pid`, which applies them when its next
// statement starts.  False, with a WARNING, when pid names no backend.
bool pg_backend_set_config(int pid, const char *lines, bool reserved);

}  // namespace crv::host
