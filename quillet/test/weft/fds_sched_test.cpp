// Names of the descriptor hand-over socket and the CPU masks of pinned
// transport processes.
#include <gtest/gtest.h>

#include <string>

#include "weft/shm/fds_path.hpp"
#include "weft/sched.hpp"

namespace quillet {
namespace {

// One row of the table. socket_dirs and tmpdir may each be null, and directory is the complete
// expected directory path, from which the test derives the expected socket path.
struct PathCase {
    const char *name;
    const char *socket_dirs;
    const char *tmpdir;
    const char *directory;
};

class FdsPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(FdsPathTest, DirectoryAndSocketFollowTheSettingThenTheEnvironment) {
    const PathCase &c = GetParam();
    // The number 4242 must turn up in both names.
    FdsPaths paths = fds_paths(c.socket_dirs, c.tmpdir, 4242);
    EXPECT_EQ(paths.directory, c.directory);
    // The socket lies inside the directory, so the first row expects
    // "/tmp/.weftroad-fds-4242.d/.weftroad-fds-4242.sock".
    EXPECT_EQ(paths.socket, std::string(c.directory) + "/.weftroad-fds-4242.sock");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FdsPathTest,
    ::testing::Values(PathCase{"empty_setting", "", nullptr, "/tmp/.weftroad-fds-4242.d"},
                      PathCase{"no_setting", nullptr, nullptr, "/tmp/.weftroad-fds-4242.d"},
                      PathCase{"tmpdir", "", "/var/tmp", "/var/tmp/.weftroad-fds-4242.d"},
                      PathCase{"setting_first", "/run/pg", "/var/tmp",
                               "/run/pg/.weftroad-fds-4242.d"},
                      // A list is one (missing) directory: binding then fails plainly.
                      PathCase{"list", "/a,/b", nullptr, "/a,/b/.weftroad-fds-4242.d"}),
    [](const ::testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });

// A 200-character directory is too long, so both results stop at FDS_PATH_SIZE - 1 characters,
// which leaves one byte for a terminating NUL.
TEST(FdsPath, LongPathsAreCutToASocketAddress) {
    std::string dir(200, 'x');
    FdsPaths paths = fds_paths(dir.c_str(), nullptr, 1);
    EXPECT_EQ(paths.socket.size(), FDS_PATH_SIZE - 1);
    EXPECT_EQ(paths.directory.size(), FDS_PATH_SIZE - 1);
}

cpu_set_t mask_of(std::initializer_list<int> cpus) {
    cpu_set_t mask;
    // CPU_SET only adds bits and a local cpu_set_t starts out uninitialised, so the mask is
    // cleared first. An empty list therefore gives an empty mask.
    CPU_ZERO(&mask);
    for (int cpu : cpus)
        CPU_SET(cpu, &mask);
    return mask;
}

TEST(AffinityMask, RouterTakesTheFirstCpuAndWorkersTheRest) {
    // The gap at 4 shows that the split follows the bits that are set, not a range of numbers.
    cpu_set_t old_mask = mask_of({2, 3, 5}), router, worker;
    int first;
    ASSERT_TRUE(weft_affinity_mask(old_mask, true, &router, &first));
    EXPECT_EQ(first, 2);
    cpu_set_t expected = mask_of({2});
    EXPECT_TRUE(CPU_EQUAL(&router, &expected));
    // Workers get the old mask without its first CPU: {2, 3, 5} less 2 leaves {3, 5}.
    ASSERT_TRUE(weft_affinity_mask(old_mask, false, &worker, &first));
    expected = mask_of({3, 5});
    EXPECT_TRUE(CPU_EQUAL(&worker, &expected));
}

TEST(AffinityMask, OneCpuPinsTheRouterOnlyAndNoneNothing) {
    cpu_set_t out;
    int first;
    cpu_set_t one = mask_of({7});
    EXPECT_TRUE(weft_affinity_mask(one, true, &out, &first));
    // With 7 given to the router nothing is left for workers, so the call returns false, yet first
    // still reports 7.
    EXPECT_FALSE(weft_affinity_mask(one, false, &out, &first));
    EXPECT_EQ(first, 7);
    cpu_set_t none = mask_of({});
    EXPECT_FALSE(weft_affinity_mask(none, true, &out, &first));
    // An empty mask has no first CPU, which is reported as -1.
    EXPECT_EQ(first, -1);
    // The highest CPU a cpu_set_t can hold: the search has to reach the very last bit.
    cpu_set_t last = mask_of({CPU_SETSIZE - 1});
    EXPECT_TRUE(weft_affinity_mask(last, true, &out, &first));
    EXPECT_EQ(first, CPU_SETSIZE - 1);
}

}  // namespace
}  // namespace quillet
