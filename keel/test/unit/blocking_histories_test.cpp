// The timeline a history file puts a WAL position on, as recovery reads it:
// a switchpoint belongs to the newer timeline.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "blocking_histories.hpp"
#include "core/skipped_timelines.hpp"

namespace {

using keel_helper::timeline_of_point;

// Packs a position from the two halves PostgreSQL prints around the slash: lsn(1, 0x5000000) is
// 1/5000000, or 0x105000000. The cast has to come before the shift, since shifting a 32-bit value
// by 32 is undefined.
constexpr uint64_t lsn(uint32_t hi, uint32_t lo) { return (static_cast<uint64_t>(hi) << 32) | lo; }

TEST(BlockingHistories, TimelineOfAPoint) {
    // Timeline 1 ends at 0/3000000 and timeline 2 at 1/5000000; timeline 3, passed as the
    // history's own, takes the positions from there on. The blank and the comment line must not
    // disturb the reading.
    const std::string three =
        "1\t0/3000000\tno recovery target specified\n"
        "\n"
        "# a comment\n"
        "2\t1/5000000\tno recovery target specified\n";
    struct Case {
        uint64_t point;
        uint32_t tli;
    } cases[] = {
        {lsn(0, 0x1000000), 1}, {lsn(0, 0x2FFFFFF), 1}, {lsn(0, 0x3000000), 2},
        {lsn(1, 0x4FFFFFF), 2}, {lsn(1, 0x5000000), 3}, {lsn(7, 0), 3},
    };
    // The points sit on both sides of a switch: 0/2FFFFFF is still on timeline 1, 0/3000000
    // already on 2.
    for (const Case &c : cases)
        EXPECT_EQ(timeline_of_point(three, 3, c.point), c.tli) << std::hex << c.point;
}

TEST(BlockingHistories, EmptyAndMalformedHistories) {
    EXPECT_EQ(timeline_of_point("", 1, lsn(0, 0x5000000)), 1u);
    // 0 reports a history that cannot be read; real timelines are numbered from 1, so it cannot be
    // mistaken for one.
    EXPECT_EQ(timeline_of_point("1\tnot an lsn\treason\n", 2, lsn(0, 1)), 0u);
    EXPECT_EQ(timeline_of_point("garbage\n", 2, lsn(0, 1)), 0u);
}

// A promotion's skipped numbers go only above every timeline the node
// reached (pg_control's or its WAL's); other history files stay.
TEST(BlockingHistories, SkippedNumbersAboveTheNodesTimelines) {
    namespace fs = std::filesystem;
    const std::string skipped = keel::kNcSkippedHistory;
    struct Case {
        const char *what;
        // The timeline handed in as the control file's. WAL segment names can raise the limit:
        // their first eight hex digits are a timeline, so 000000050000000000000002 protects
        // 00000005.history although own is 3.
        uint32_t own;
        std::set<std::string> files;
        std::set<std::string> kept;
    } cases[] = {
        {"above the control file's timeline",
         3,
         {"00000003000000000000000A", "00000004.history", "00000005.history"},
         {"00000003000000000000000A"}},
        {"the WAL reached timeline 5",
         3,
         {"000000050000000000000002", "00000005.history", "00000006.history"},
         {"000000050000000000000002", "00000005.history"}},
        {"a partial segment counts",
         3,
         {"000000040000000000000002.partial", "00000004.history", "00000005.history"},
         {"000000040000000000000002.partial", "00000004.history"}},
        {"at the own timeline", 4, {"00000004.history"}, {"00000004.history"}},
        {"a backup label",
         1,
         {"00000002.history", "backup_label"},
         {"00000002.history", "backup_label"}},
    };
    for (const Case &c : cases) {
        // The process id keeps test programs running side by side apart, and clearing first drops
        // what an aborted run with the same id left.
        fs::path dir = fs::temp_directory_path() / ("skipped-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "pg_wal");
        // A backup_label belongs in the data directory itself, the rest in pg_wal. Segments are
        // written empty, so their names alone carry the timeline.
        for (const std::string &name : c.files)
            std::ofstream(name == "backup_label" ? dir / name : dir / "pg_wal" / name)
                << (name.ends_with(".history") ? skipped : "");
        // Someone's history, however like the controller's text, is never removed.
        std::ofstream(dir / "pg_wal" / "00000009.history") << skipped << "# kept\n";
        int removed = 0;
        // The lambda captures nothing, so that it can be passed as a plain function; the counter
        // reaches it through the void pointer, and a file counts when its error number is 0.
        EXPECT_TRUE(keel::nc_remove_skipped_histories(
            dir.c_str(), c.own,
            [](const char *, int err, void *n) { *static_cast<int *>(n) += err == 0; }, &removed))
            << c.what;
        std::set<std::string> left;
        for (const auto &entry : fs::directory_iterator(dir / "pg_wal"))
            left.insert(entry.path().filename().string());
        if (fs::exists(dir / "backup_label"))
            left.insert("backup_label");
        std::set<std::string> kept = c.kept;
        kept.insert("00000009.history");
        EXPECT_EQ(left, kept) << c.what;
        // Holds because kept is a subset of files: the first case creates three, keeps one and
        // expects two removals.
        EXPECT_EQ(removed, static_cast<int>(c.files.size() - c.kept.size())) << c.what;
        fs::remove_all(dir);
    }
}

}  // namespace
