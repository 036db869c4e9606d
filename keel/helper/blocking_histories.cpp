// Removal of timeline history files that would keep a server from starting
// (see blocking_histories.hpp).
#include "blocking_histories.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/skipped_timelines.hpp"

namespace keel_helper {

namespace {

// Finds the timeline history files in pg_wal that contradict the server's control file and deletes
// them. The output of pg_controldata is captured from a child process and parsed into two points,
// the last checkpoint and the minimum recovery point. Each history file of a timeline newer than
// the checkpoint's is then asked which timeline held those points, and a file whose answer differs
// from the control file is marked for removal. Both points must be known before anything is
// deleted. They are read once, so the server has to stay stopped throughout.
constexpr const char *kProgram = "keel_pg_restart";

// The standard output of a program (no shell, C locale), or false when it
// could not run or failed.
bool capture(const std::vector<std::string> &args, std::string *out) {
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        setenv("LC_ALL", "C", 1);  // the labels parsed below are untranslated
        unsetenv("LANGUAGE");
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // _exit leaves the stdio buffers and exit handlers inherited from the parent alone. The
        // non-zero code makes the parent's capture return false.
        _exit(127);
    }
    // The parent gives up its write end before reading: while any write end is open, read would
    // never report end of file and the loop would hang.
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        out->append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An LSN is printed as two hexadecimal halves: "1/5000028" gives hi = 1 and lo = 0x5000028, joined
// to 0x105000028. The high half is widened before the shift, since shifting a 32-bit value by 32
// is undefined.
bool parse_lsn(const std::string &text, uint64_t *lsn) {
    unsigned hi = 0, lo = 0;
    if (sscanf(text.c_str(), "%X/%X", &hi, &lo) != 2)
        return false;
    *lsn = (static_cast<uint64_t>(hi) << 32) | lo;
    return true;
}

// The value after "label:" in pg_controldata's output.
bool field(const std::string &controldata, const std::string &label, std::string *value) {
    std::istringstream lines(controldata);
    std::string line;
    while (std::getline(lines, line)) {
        // The colon must follow the label directly, so a label that merely begins a longer one
        // does not match. The length test comes first to keep the index inside the line.
        if (line.compare(0, label.size(), label) != 0 || line.size() <= label.size() ||
            line[label.size()] != ':')
            continue;
        size_t start = line.find_first_not_of(' ', label.size() + 1);
        *value = start == std::string::npos ? "" : line.substr(start);
        return true;
    }
    return false;
}

bool control_points(const std::string &controldata, TimelinePoint *checkpoint,
                    TimelinePoint *min_recovery) {
    std::string loc, tli, min_loc, min_tli;
    if (!field(controldata, "Latest checkpoint location", &loc) ||
        !field(controldata, "Latest checkpoint's TimeLineID", &tli) ||
        !field(controldata, "Minimum recovery ending location", &min_loc) ||
        !field(controldata, "Min recovery ending loc's timeline", &min_tli))
        return false;
    // A minimum recovery point of 0/0 parses like any other and means that none is set; the caller
    // tests for it.
    if (!parse_lsn(loc, &checkpoint->lsn) || !parse_lsn(min_loc, &min_recovery->lsn))
        return false;
    checkpoint->tli = static_cast<uint32_t>(strtoul(tli.c_str(), nullptr, 10));
    min_recovery->tli = static_cast<uint32_t>(strtoul(min_tli.c_str(), nullptr, 10));
    // Timeline numbers start at 1, so 0 means that no number was read. Only the checkpoint's is
    // checked, because the minimum recovery timeline is 0 when no such point is set.
    return checkpoint->tli != 0;
}

// The skipped-number files of a promotion that did not happen are removed
// above every timeline this node reached, whatever the checkpoint's.
void report_skipped_removal(const char *path, int err, void *) {
    if (err == 0)
        fprintf(stderr,
                "%s: removed \"%s\": a timeline number skipped by a promotion that did "
                "not happen\n",
                kProgram, path);
    else
        fprintf(stderr, "%s: could not remove \"%s\": %s\n", kProgram, path, strerror(err));
}

}  // namespace

uint32_t timeline_of_point(const std::string &history, uint32_t newest, uint64_t lsn) {
    std::istringstream lines(history);
    std::string line;
    uint64_t begin = 0;
    while (std::getline(lines, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        unsigned parent = 0, hi = 0, lo = 0;
        // 0 is no timeline's number, so a caller comparing the result with the checkpoint's
        // timeline sees a mismatch.
        if (sscanf(line.c_str() + start, "%u %X/%X", &parent, &hi, &lo) != 3)
            return 0;
        uint64_t end = (static_cast<uint64_t>(hi) << 32) | lo;
        // Each line closes the half-open range that the previous switchpoint opened. With "1
        // 0/3000000" and "2 0/5000000" in the history of timeline 3, 0/4000000 is on timeline 2,
        // while 0/5000000 is already on 3.
        if (begin <= lsn && lsn < end)
            return parent;
        begin = end;
    }
    // Past the last switchpoint, or in a history without entries, the point belongs to the newest
    // timeline itself.
    return lsn >= begin ? newest : 0;
}

bool remove_blocking_histories(const std::string &datadir, const std::string &bindir) {
    namespace fs = std::filesystem;
    std::error_code exists_ec;
    // A backup label names the checkpoint recovery starts from instead.
    if (fs::exists(fs::path(datadir) / "backup_label", exists_ec))
        return true;
    std::string controldata;
    TimelinePoint checkpoint{0, 0}, min_recovery{0, 0};
    if (!capture({bindir + "/pg_controldata", "-D", datadir}, &controldata) ||
        !control_points(controldata, &checkpoint, &min_recovery)) {
        fprintf(stderr, "%s: could not read the control data of \"%s\"\n", kProgram,
                datadir.c_str());
        return false;
    }
    // Minimum recovery may have moved to a newer timeline than the checkpoint's: with 2 and 3,
    // only numbers above 3 may count as skipped. A failure here is kept for the return value and
    // does not stop the check below.
    bool ok = keel::nc_remove_skipped_histories(datadir.c_str(),
                                                std::max(checkpoint.tli, min_recovery.tli),
                                                report_skipped_removal, nullptr);
    const fs::path wal = fs::path(datadir) / "pg_wal";
    std::error_code ec;
    std::vector<fs::path> blocking;
    for (const fs::directory_entry &entry : fs::directory_iterator(wal, ec)) {
        uint32_t tli = 0;
        if (!keel::nc_history_file_tli(entry.path().filename().c_str(), &tli) ||
            tli <= checkpoint.tli)
            continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        // A switchpoint belongs to the newer timeline, but WAL ending exactly there was written on
        // the older one. With a switch from 2 to 3 at 0/5000000 and that same minimum recovery
        // point on timeline 2, looking up 0/4FFFFFF gives 2, where 0/5000000 would give 3 and
        // condemn a good file. The test for zero also keeps the subtraction from wrapping around.
        bool holds_checkpoint =
            timeline_of_point(text.str(), tli, checkpoint.lsn) == checkpoint.tli;
        // Recovery looks for the record that ends just before the point.
        bool holds_min_recovery =
            min_recovery.lsn == 0 ||
            timeline_of_point(text.str(), tli, min_recovery.lsn - 1) == min_recovery.tli;
        // One mismatch is enough. Paths are only collected here, so the folder does not change
        // while it is being listed.
        if (!holds_checkpoint || !holds_min_recovery)
            blocking.push_back(entry.path());
    }
    if (ec) {
        fprintf(stderr, "%s: could not list \"%s\": %s\n", kProgram, wal.c_str(),
                ec.message().c_str());
        return false;
    }
    for (const fs::path &path : blocking) {
        fs::remove(path, ec);
        if (ec) {
            fprintf(stderr, "%s: could not remove \"%s\": %s\n", kProgram, path.c_str(),
                    ec.message().c_str());
            // The first failure ends the run; files removed before it stay removed.
            return false;
        }
        fprintf(stderr,
                "%s: removed \"%s\": that timeline does not hold this server's checkpoint "
                "%X/%X on timeline %u and minimum recovery point %X/%X on timeline %u\n",
                kProgram, path.c_str(), static_cast<unsigned>(checkpoint.lsn >> 32),
                static_cast<unsigned>(checkpoint.lsn), checkpoint.tli,
                static_cast<unsigned>(min_recovery.lsn >> 32),
                static_cast<unsigned>(min_recovery.lsn), min_recovery.tli);
    }
    return ok;
}

}  // namespace keel_helper
