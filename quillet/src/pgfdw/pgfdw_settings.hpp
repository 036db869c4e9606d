// The cluster-settings sync of the connection layer.
#pragma once

#include "host/pg.hpp"

namespace quillet::pgfdw {

// The session's settings to copy into remote sessions, one "name\tvalue\n"
// line each: those the session set (client or SET) unless blacklisted, and
// every forcelisted one; nothing with quillet.sync_cluster_settings off.
char *SyncedSettings();

// The commands that turn a remote session holding `sent` (nullptr: unknown)
// into one holding `wanted`; empty when nothing changes.
char *SettingsCommand(const char *sent, const char *wanted);

}  // namespace quillet::pgfdw
