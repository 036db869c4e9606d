// Log lines: prefixes, levels, the long-line cut, assertions and panic.
#include <gtest/gtest.h>

#include <string>

#include "logger/wd_log.hpp"
#include "utils/wd_assert.hpp"
#include "wd_test_support.hpp"

namespace {

class LoggerTest : public ::testing::Test {
protected:
    // The level outlives the fixture, so a test that changes it would otherwise change what later
    // tests log.
    void TearDown() override { wd_log_set_level(WD_LOG_INFO); }
    wd_captured_log log;
};

}  // namespace

TEST_F(LoggerTest, LevelLettersAndPrefixOutsidePoolerThreads) {
    // Lowers the threshold so that the debug line gets through too. Verbose and info share the
    // letter I.
    wd_log_set_level(WD_LOG_DEBUG);
    wd_log_impl(WD_LOG_DEBUG, "a %d", 1);
    wd_log_impl(WD_LOG_VERBOSE, "b");
    wd_log_impl(WD_LOG_INFO, "c");
    wd_log_impl(WD_LOG_WARNING, "d");
    wd_log_impl(WD_LOG_ERROR, "e");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[WENDREL:d] <0.0> a 1", "[WENDREL:I] <0.0> b",
                                                     "[WENDREL:I] <0.0> c", "[WENDREL:!] <0.0> d",
                                                     "[WENDREL:E] <0.0> e"}));
}

TEST_F(LoggerTest, ThresholdFiltersLowerLevels) {
    wd_log_set_level(WD_LOG_WARNING);
    wd_log_info("hidden");
    wd_log_warning("shown");
    // Called directly, this shows that wd_log_impl checks the level itself.
    wd_log_impl(WD_LOG_INFO, "also hidden");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[WENDREL:!] <0.0> shown"}));
}

TEST_F(LoggerTest, LongMessageIsCutToTheLineBuffer) {
    // Longer than a line can be. The prefix counts towards the limit, so the cut takes even more
    // of the message.
    std::string message(2000, 'm');
    wd_log_error("%s", message.c_str());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), WD_LOG_LINE_SIZE - 1);
    // A search backwards from position 0 can only match at the start, so this tests the prefix.
    EXPECT_EQ(lines[0].rfind("[WENDREL:E] <0.0> mmm", 0), 0u);
    // The buffer is free again for the next line.
    wd_log_error("next");
    EXPECT_EQ(log.lines().back(), "[WENDREL:E] <0.0> next");
}

TEST(LogLevelMapping, SettingTexts) {
    struct {
        const char *text;
        int level;
    } cases[] = {{"debug", 0}, {"verbose", 1}, {"info", 2}, {"warning", 3}, {"error", 4},
                 {"Debug", 2}, {"", 2},        {"warn", 2}, {nullptr, 2}};
    // Only the exact lower-case words count; other texts, an empty one and NULL give info, level
    // 2.
    for (auto &c : cases)
        EXPECT_EQ(wd_log_level_from_text(c.text), c.level) << (c.text ? c.text : "NULL");
    wd_log_level_changed("error");
    EXPECT_EQ(wd_log_level(), WD_LOG_ERROR);
    // Also puts the level back, as this test has no fixture to do it.
    wd_log_level_changed("info");
    EXPECT_EQ(wd_log_level(), WD_LOG_INFO);
}

TEST(AssertDeathTest, FailedAssertionLogsExpressionFileAndLine) {
    int x = 1;
    // The pattern is matched against the stderr of the dying child process, so no capture is set
    // up here.
    EXPECT_DEATH(wd_assert(x == 2),
                 "\\[WENDREL:E\\] <0\\.0> wd_assert\\(x == 2\\) @ .*logger_test\\.cpp:[0-9]+");
}

TEST(AssertDeathTest, PanicLogsAndAborts) {
    EXPECT_DEATH(wd_panic("broken state"), "\\[WENDREL:E\\] <0\\.0> PANIC: broken state");
}
