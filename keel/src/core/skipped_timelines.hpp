// The history files a promotion writes for the timeline numbers it skips
// (controller/timeline_numbers.cpp), and their removal before a start.  A
// server that died between those files and its own history file would take
// the newest of them as its recovery target: a timeline without parent,
// which is no child of its own history, so it would never start again.
// Shared by the server's start and keel_pg_restart; POSIX calls only.
#pragma once

#include <cstdint>

namespace keel {

// The whole text of such a file: comment lines are all a history reader skips.
inline constexpr char kNcSkippedHistory[] =
    "# This number was skipped: the next timeline is numbered after the node's term.\n";

// A history file's timeline: its name is eight hexadecimal digits and ".history".
bool nc_history_file_tli(const char *name, uint32_t *tli) noexcept;

// Told each removal (err 0) and each failure (err an errno value).
using NcSkippedReport = void (*)(const char *path, int err, void *arg);

// Removes from DATADIR/pg_wal the skipped-number files numbered above own_tli
// and above every timeline the WAL in pg_wal reached: a timeline no WAL of
// this node began.  Other history files are never touched, nor anything
// while a backup label names the checkpoint recovery starts from.  False
// when pg_wal could not be read or a file not removed.
bool nc_remove_skipped_histories(const char *datadir, uint32_t own_tli, NcSkippedReport report,
                                 void *arg) noexcept;

}  // namespace keel
