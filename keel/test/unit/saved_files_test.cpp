// Which of the node's files are kept while pg_rewind runs.
#include <gtest/gtest.h>

#include <cstdint>

#include "saved_files.hpp"

namespace {

using keel_helper::segment_ends_after;

// Checks which files are kept during a rewind. The last common checkpoint is read from pg_rewind's
// output, and WAL segments are then judged by whether they end after it. kept_while_rewinding
// applies that to whole paths and also keeps status, map, version and control files, but not
// relation data or configuration.
constexpr uint64_t kSeg = 16 * 1024 * 1024;

TEST(KeelSavedFiles, LastCommonCheckpoint) {
    uint64_t lsn = 0;
    EXPECT_TRUE(keel_helper::last_common_checkpoint(
        "pg_rewind: servers diverged at WAL location 0/462DFC0 on timeline 2\n"
        "pg_rewind: rewinding from last common checkpoint at 1/4000168 on timeline 2\n",
        &lsn));
    // The part before the slash is the high 32 bits, so 1/4000168 is 0x104000168.
    EXPECT_EQ(lsn, (uint64_t{1} << 32) | 0x4000168);
    EXPECT_FALSE(keel_helper::last_common_checkpoint("pg_rewind: no rewind required\n", &lsn));
    EXPECT_FALSE(
        keel_helper::last_common_checkpoint("rewinding from last common checkpoint at x", &lsn));
}

TEST(KeelSavedFiles, SegmentsFromTheCheckpointOn) {
    const uint64_t checkpoint = 0x4000168;  // in segment 4 of log 0
    // With 16 MB segments, segment 3 ends at 0x4000000, just before the checkpoint at 0x4000168,
    // which lies in segment 4.
    EXPECT_FALSE(segment_ends_after("000000020000000000000003", kSeg, checkpoint));
    EXPECT_TRUE(segment_ends_after("000000020000000000000004", kSeg, checkpoint));
    // The timeline in the name plays no part: a later segment of timeline 1 counts as well.
    EXPECT_TRUE(segment_ends_after("000000010000000000000005", kSeg, checkpoint));
    EXPECT_TRUE(segment_ends_after("000000020000000100000000", kSeg, checkpoint));
    EXPECT_TRUE(segment_ends_after("000000020000000000000000", kSeg, 0));
    // Not segments: histories, partial segments, broken copies.
    EXPECT_FALSE(segment_ends_after("00000002.history", 42, 0));
    EXPECT_FALSE(segment_ends_after("000000020000000000000004.partial", kSeg, 0));
    EXPECT_FALSE(segment_ends_after("000000020000000000000004", 0, 0));
    // The second argument is the file's size; a copy one byte short is no whole segment.
    EXPECT_FALSE(segment_ends_after("000000020000000000000004", kSeg - 1, 0));
    EXPECT_FALSE(segment_ends_after("00000002000000000000000g", kSeg, 0));
}

TEST(KeelSavedFiles, KeptWhileRewinding) {
    using keel_helper::kept_while_rewinding;
    const uint64_t checkpoint = 0x4000168;
    for (const char *kept :
         {"pg_xact/0000", "pg_logical/replorigin_checkpoint", "pg_wal/00000002.history",
          "pg_wal/000000020000000000000004", "pg_wal/archive_status/000000020000000000000004.done",
          "base/5/pg_filenode.map", "base/5/PG_VERSION", "global/pg_control"})
        EXPECT_TRUE(kept_while_rewinding(kept, kSeg, checkpoint)) << kept;
    // The WAL segment here ends before the checkpoint, so it is refused although it lies in
    // pg_wal.
    for (const char *not_kept :
         {"postgresql.conf", "pg_keel/keel.state", "base/5/16384", "base/5/16384_vm", "global/1262",
          "pg_tblspc/16400/x", "pg_wal/000000020000000000000003"})
        EXPECT_FALSE(kept_while_rewinding(not_kept, kSeg, checkpoint)) << not_kept;
}

// The name must be exactly eight upper-case hex digits and ".history"; seven digits, a lower-case
// letter or a further suffix rule it out.
TEST(KeelSavedFiles, HistoryFileNames) {
    EXPECT_TRUE(keel_helper::is_history_file_name("00000002.history"));
    EXPECT_TRUE(keel_helper::is_history_file_name("0000000A.history"));
    for (const char *name : {"00000002.history.tmp", "0000002.history", "0000000a.history",
                             "000000020000000000000004", "00000002.partial", ""})
        EXPECT_FALSE(keel_helper::is_history_file_name(name)) << name;
}

}  // namespace
