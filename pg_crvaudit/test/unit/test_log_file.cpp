// The logger's audit file: whole lines only, whatever the writes do.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "log_file.hpp"

using namespace crvaudit;

namespace {

// The tests run the audit file's open, append, size and close calls on a real temporary file and
// read it back through a separate stream. TempFile owns the file and deletes it at scope end;
// SizeLimit makes a write fail midway by lowering a limit of the whole process.
struct TempFile {
    std::string path;
    TempFile() {
        char name[] = "/tmp/crvaudit-log-XXXXXX";
        int fd = mkstemp(name);
        close(fd);
        path = name;
    }
    ~TempFile() { unlink(path.c_str()); }
    void put(const std::string &text) const { std::ofstream(path, std::ios::binary) << text; }
    std::string text() const {
        std::ostringstream out;
        out << std::ifstream(path, std::ios::binary).rdbuf();
        return out.str();
    }
};

// Holds the process's file size limit for one scope.
struct SizeLimit {
    rlimit saved{};
    explicit SizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit lim = saved;
        // Only the soft limit changes: an unprivileged process could not raise a lowered hard
        // limit again.
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~SizeLimit() { setrlimit(RLIMIT_FSIZE, &saved); }
};

}  // namespace

// The record is passed without a line feed; append supplies it.
TEST(LogFile, ExistingFileEndingInACutLineGetsANewLineFirst) {
    struct Case {
        const char *before, *after;
    } cases[] = {
        {"", "rec\n"},
        {"old\n", "old\nrec\n"},
        {"old,\"cut", "old,\"cut\nrec\n"},
    };
    for (const Case &c : cases) {
        TempFile f;
        f.put(c.before);
        AuditLogFile file;
        ASSERT_TRUE(log_file_open(file, f.path.c_str(), false));
        ASSERT_TRUE(log_file_append(file, "rec", 3));
        log_file_close(file);
        EXPECT_EQ(f.text(), c.after) << "before: " << c.before;
    }
}

TEST(LogFile, WriteCutByTheSizeLimitIsTakenBackAndTheNextStartsClean) {
    // By default this signal ends the process. Ignored, it lets the write fail with EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
    TempFile f;
    f.put("first\n");
    AuditLogFile file;
    ASSERT_TRUE(log_file_open(file, f.path.c_str(), false));
    std::string big(100, 'x');
    {
        // The file holds 6 bytes, so 34 more fit, while the record needs 101 with its line feed.
        // After the failure the size must be 6 again.
        SizeLimit limit(40);  // room for part of the record only
        errno = 0;
        EXPECT_FALSE(log_file_append(file, big.data(), big.size()));
        EXPECT_EQ(errno, EFBIG);
        EXPECT_EQ(f.text(), "first\n");
        EXPECT_EQ(log_file_size(file), 6);
    }
    ASSERT_TRUE(log_file_append(file, "next", 4));
    log_file_close(file);
    EXPECT_EQ(f.text(), "first\nnext\n");
}
