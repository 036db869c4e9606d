// Timeline history files that would keep a stopped server from starting.
// A standby's WAL receiver fetches the history of every newer timeline of
// its source; when the server's own WAL went past the point where such a
// timeline left its own, recovery picks that newest timeline and refuses to
// start ("requested timeline ... does not contain minimum recovery point",
// "... is not a child of this server's history").  Such files describe the
// source's timelines only, which the source keeps: pg_rewind and a later
// WAL receiver fetch them again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keel_helper {

struct TimelinePoint {
    uint32_t tli;
    uint64_t lsn;
};

// The timeline that holds lsn in the history file text of timeline `newest`
// ("parent<TAB>switchpoint<TAB>reason" lines, oldest first).  0 when the
// text is malformed.
uint32_t timeline_of_point(const std::string &history, uint32_t newest, uint64_t lsn);

// Removes from DATADIR/pg_wal every history file of a timeline newer than
// the last checkpoint's that holds the checkpoint or the minimum recovery
// point on another timeline than the control file names.  The control data
// come from pg_controldata in BINDIR; nothing is removed while a backup label
// names the checkpoint to start from.  Each removal is reported on standard
// error; false when the control data could not be read or a file could not
// be removed.  First, the history files of timeline numbers a promotion
// skipped are removed above the timelines this node reached
// (core/skipped_timelines.hpp).
bool remove_blocking_histories(const std::string &datadir, const std::string &bindir);

}  // namespace keel_helper
