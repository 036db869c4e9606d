// What a rewind's verdict leaves a node as: a run that failed before it
// could write leaves the node what it was; one that may have written, or
// left no verdict, holds it out of service.
#include <gtest/gtest.h>

#include <string>

#include "core/rewind_end.hpp"

namespace {

using keel::NcRewindEnd;

// Checks two steps that follow a rewind: nc_rewind_end turns the verdict text into one of three
// ends, and nc_out_of_service_after_rewind combines that end with the node's earlier error state.
// The rule throughout is that doubt counts against the node. Only an exact "ok" line means
// rewound, and only the exact mark on the second line, after a reason, means that nothing was
// changed. Anything else, an empty verdict included, counts as a run that may have written.
TEST(NcRewindEnd, VerdictTellsWhetherTheRunWrote) {
    // The leading newline ends the reason to which this is appended, so the mark becomes the whole
    // second line; the closing newline shows that it was not cut short.
    const std::string unchanged = std::string("\n") + keel::kNcRewindUnchanged + "\n";
    struct Case {
        const char *what;
        std::string verdict;
        NcRewindEnd want;
    } const cases[] = {
        {"rewound", "ok\n", NcRewindEnd::kRewound},
        {"rewound, no newline", "ok", NcRewindEnd::kRewound},
        {"failed dry run (source refused)", "pg_rewind --dry-run ended with code 1" + unchanged,
         NcRewindEnd::kFailedUnchanged},
        {"source unreachable (dry run ended by a signal or could not run)",
         "pg_rewind --dry-run was ended by a signal or could not run" + unchanged,
         NcRewindEnd::kFailedUnchanged},
        {"keel's files could not be set aside",
         "could not set keel's files aside: Permission denied" + unchanged,
         NcRewindEnd::kFailedUnchanged},
        {"failure after writing", "pg_rewind ended with code 1\n",
         NcRewindEnd::kFailedMayHaveWritten},
        {"failure after writing, not started",
         "pg_rewind ended with code 1; could not restore; the data directory was not started\n",
         NcRewindEnd::kFailedMayHaveWritten},
        {"no verdict", "", NcRewindEnd::kFailedMayHaveWritten},
        {"a line that only begins like the mark", "pg_rewind ended with code 1\nunchangedX\n",
         NcRewindEnd::kFailedMayHaveWritten},
        {"the mark as the reason, not after it", std::string(keel::kNcRewindUnchanged) + "\n",
         NcRewindEnd::kFailedMayHaveWritten},
        {"\"ok\" only begins the line", "okay\n", NcRewindEnd::kFailedMayHaveWritten},
        // A damaged or foreign file never reads as a run that changed nothing.
        {"the mark with trailing spaces", "pg_rewind --dry-run ended with code 1\nunchanged  \n",
         NcRewindEnd::kFailedMayHaveWritten},
        {"the mark ended by CRLF", "pg_rewind --dry-run ended with code 1\r\nunchanged\r\n",
         NcRewindEnd::kFailedMayHaveWritten},
        {"the mark cut short", "pg_rewind --dry-run ended with code 1\nunchan",
         NcRewindEnd::kFailedMayHaveWritten},
        {"the mark on a third line", "pg_rewind ended with code 1\nsomething\nunchanged\n",
         NcRewindEnd::kFailedMayHaveWritten},
        {"the mark indented", "pg_rewind --dry-run ended with code 1\n unchanged\n",
         NcRewindEnd::kFailedMayHaveWritten},
    };
    // The case name is printed on failure, since the verdicts differ by as little as a space or a
    // carriage return.
    for (const auto &c : cases)
        EXPECT_EQ(keel::nc_rewind_end(c.verdict.c_str()), c.want) << c.what;
}

// A successful rewind clears an earlier error and a run that may have written always holds the
// node back. The earlier state decides only when nothing was changed: false keeps the node in
// service, true leaves it out.
TEST(NcRewindEnd, OnlyARunThatChangedNothingKeepsTheNodeInService) {
    struct Case {
        const char *what;
        NcRewindEnd end;
        bool in_error_before, out_of_service;
    } const cases[] = {
        {"rewound", NcRewindEnd::kRewound, false, false},
        {"rewound on a retry from NODE_ERROR", NcRewindEnd::kRewound, true, false},
        {"changed nothing: the follower it was", NcRewindEnd::kFailedUnchanged, false, false},
        // An earlier run may have changed the data directory.
        {"changed nothing on a retry", NcRewindEnd::kFailedUnchanged, true, true},
        {"may have written", NcRewindEnd::kFailedMayHaveWritten, false, true},
        {"may have written on a retry", NcRewindEnd::kFailedMayHaveWritten, true, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(keel::nc_out_of_service_after_rewind(c.end, c.in_error_before), c.out_of_service)
            << c.what;
}

}  // namespace
