// keel_pg_restart: restarts a keel node's server from outside it.  The keel
// worker cannot restart the server it runs in, so it starts this program in a
// session of its own and is ended by the stop.
//
//   keel_pg_restart restart DATADIR BINDIR   fast stop, start
//   keel_pg_restart demote DATADIR BINDIR    fast stop, standby.signal, start
//   keel_pg_restart rewind DATADIR BINDIR SOURCE
//       fast stop, pg_rewind from the server SOURCE (a dry run first),
//       standby.signal, start.  keel's own files (pg_keel/) and the node's
//       top-level files (configuration) are kept as they were: pg_rewind
//       would copy the source's.  The verdict goes to
//       pg_keel/keel.rewind_result: "ok" or the reason, and the line
//       "unchanged" when the run failed before pg_rewind could write and no
//       earlier run had broken off (core/rewind_end.hpp).  The server starts
//       after a failed run too: its keel worker keeps a node that nothing
//       changed as it was (a follower, rewound by the next leader) and holds
//       any other in NODE_ERROR, rewinding it again once a node leads
//       read-write.  A run that broke off changed files: the node's other
//       files and WAL are put back (saved_files.hpp) and the relation files
//       it wrote are removed (touched_relations.hpp), so that the server
//       starts, and the next run reads the node's WAL again and fetches
//       those relation files whole; until one does, the verdict holds the
//       node out of service, whatever mode the helper that puts it back
//       runs in.  A helper killed after pg_rewind had finished left the
//       node rewound whole: the next helper keeps it.
//
// Before every start but the one after a rewind, history files of newer
// timelines that the server's own WAL went past the start of are removed
// (blocking_histories.hpp): the server could not start while they are
// there, nor be rewound later.
//
// BINDIR is the folder of the server's programs, where pg_ctl is.  The
// server started again writes to this program's standard error, which is the
// one the stopped server had.
//
// For tests only: KEEL_PG_RESTART_KILL_AT=STEP kills the program (SIGKILL)
// at that step of a rewind: "set-aside", "run-marked", "rewound" or
// "mark-cleared" (each after the step of that name).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "blocking_histories.hpp"
#include "core/rewind_end.hpp"
#include "saved_files.hpp"
#include "touched_relations.hpp"

namespace {

constexpr const char *kProgram = "keel_pg_restart";
constexpr const char *kWaitSeconds = "300";

// Runs a program with these arguments (no shell) and returns its exit code,
// or -1 when it could not run or ended by a signal.
int run(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "%s: could not fork: %s\n", kProgram, strerror(errno));
        return -1;
    }
    if (pid == 0) {
        execv(argv[0], argv.data());
        fprintf(stderr, "%s: could not run \"%s\": %s\n", kProgram, argv[0], strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// As run, also keeping what the program wrote (passed on to stderr).
int run_capturing(const std::vector<std::string> &args, std::string *output) {
    int fds[2];
    if (pipe(fds) != 0) {
        fprintf(stderr, "%s: could not make a pipe: %s\n", kProgram, strerror(errno));
        return -1;
    }
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "%s: could not fork: %s\n", kProgram, strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        execv(argv[0], argv.data());
        fprintf(stderr, "%s: could not run \"%s\": %s\n", kProgram, argv[0], strerror(errno));
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output->append(buf, static_cast<size_t>(n));
        fwrite(buf, 1, static_cast<size_t>(n), stderr);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A kill -9 at a chosen step, for the tests of what the next start finds.
void test_kill_point(const char *step) {
    const char *at = getenv("KEEL_PG_RESTART_KILL_AT");
    if (at != nullptr && strcmp(at, step) == 0)
        raise(SIGKILL);
}

bool write_standby_signal(const std::string &folder) {
    std::string path = folder + "/standby.signal";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0 || fsync(fd) != 0) {
        fprintf(stderr, "%s: could not create \"%s\": %s\n", kProgram, path.c_str(),
                strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    close(fd);
    return true;
}

namespace fs = std::filesystem;

// pg_rewind writes these top-level files for the recovery after it.
bool written_by_rewind(const fs::path &name) {
    return name == "backup_label" || name == "tablespace_map";
}

// Names of the regular files directly in a folder; listed before any change.
std::vector<fs::path> top_level_files(const fs::path &folder, std::error_code *ec) {
    std::vector<fs::path> names;
    if (*ec)
        return names;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder, *ec))
        if (entry.is_regular_file())
            names.push_back(entry.path().filename());
    return names;
}

// pg_keel/ and the node's own top-level files (its configuration, included
// files among them) wait in a folder of their own while pg_rewind runs, which
// would copy the source's.  The folder is beside the data directory, not in
// it: pg_rewind removes what the source does not have.  A folder left by an
// interrupted run is put back first.
//
// Nothing of the data directory is removed on the strength of a copy that
// may be partial: the top-level files are copied into top.partial/, which
// becomes top/ by one rename once every file is in it, and pg_keel/ moves
// by one rename after that.  A folder without top/ (a set-aside that failed
// or was cut short, or one left by an earlier version) holds no copy to put
// back: the data directory's top-level files stay as they are.
class KeptFiles {
public:
    explicit KeptFiles(const std::string &datadir)
        : datadir_(datadir), aside_(datadir + ".keel-rewind") {}

    // On failure the data directory is as it was and no new folder is left.
    bool set_aside(std::string *error) {
        if (fs::exists(aside_) && !put_back(error))
            return false;
        std::error_code ec;
        const bool made = fs::create_directory(aside_, ec);
        const fs::path partial = aside_ / "top.partial";
        if (!ec)
            fs::remove_all(partial, ec);  // left by a set-aside cut short
        if (!ec)
            fs::create_directory(partial, ec);
        for (const fs::path &name : top_level_files(datadir_, &ec))
            if (!ec && !written_by_rewind(name))
                fs::copy_file(datadir_ / name, partial / name, ec);
        // A rewind ends in a standby whatever its outcome, so every put-back
        // (the start refusal's `restart` among them) brings standby.signal
        // back: a node killed after pg_rewind must never start as a primary.
        if (!ec && !write_standby_signal(partial.string()))
            ec = std::error_code(EIO, std::generic_category());
        if (!ec)
            sync_folder(partial, &ec);
        if (!ec)
            fs::rename(partial, aside_ / "top", ec);
        if (!ec)
            fs::rename(datadir_ / "pg_keel", aside_ / "pg_keel", ec);
        if (!ec)
            return true;
        *error = "could not set keel's files aside: " + ec.message();
        // pg_keel/ did not move (its rename is the last step): the folder
        // holds copies only.
        std::error_code ignored;
        if (made)
            fs::remove_all(aside_, ignored);
        else
            fs::remove_all(partial, ignored);
        return false;
    }

    bool put_back(std::string *error) {
        std::error_code ec;
        if (fs::exists(aside_ / "pg_keel", ec)) {
            fs::remove_all(datadir_ / "pg_keel", ec);
            if (!ec)
                fs::rename(aside_ / "pg_keel", datadir_ / "pg_keel", ec);
        }
        if (!ec && fs::exists(aside_ / "top", ec) && !ec) {
            // Top-level files the source brought along go; the node's own
            // return.
            for (const fs::path &name : top_level_files(datadir_, &ec))
                if (!ec && !written_by_rewind(name) && !fs::exists(aside_ / "top" / name))
                    fs::remove(datadir_ / name, ec);
            for (const fs::path &name : top_level_files(aside_ / "top", &ec))
                if (!ec)
                    fs::copy_file(aside_ / "top" / name, datadir_ / name,
                                  fs::copy_options::overwrite_existing, ec);
        }
        // The copy of a run that broke off stays until it is put back.
        if (!ec && keel_helper::run_marked(saved_files())) {
            fs::remove_all(aside_ / "top", ec);
            if (!ec)
                fs::remove_all(aside_ / "top.partial", ec);
        } else if (!ec) {
            fs::remove_all(aside_, ec);
        }
        if (ec)
            *error = "could not put keel's files back: " + ec.message();
        return !ec;
    }

    // Where the node's other files wait while pg_rewind runs (saved_files.hpp).
    std::string saved_files() const { return (aside_ / "files").string(); }

private:
    // The copies reach the disk before the rename that makes them count.
    static void sync_folder(const fs::path &folder, std::error_code *ec) {
        for (const fs::path &name : top_level_files(folder, ec)) {
            keel_helper::sync_file(folder / name, ec);
            if (*ec)
                return;
        }
    }

    fs::path datadir_;
    fs::path aside_;
};

// unchanged: the run failed before pg_rewind could write (none of the node's
// files differ from before the run).
void write_verdict(const std::string &datadir, const std::string &verdict, bool unchanged) {
    std::ofstream out(datadir + "/pg_keel/keel.rewind_result", std::ios::trunc);
    // One line whatever it quotes (a path may hold a line break): a second
    // line is read as the mark of a run that changed nothing.
    std::string line = verdict;
    std::replace(line.begin(), line.end(), '\n', ' ');
    out << line << "\n";
    if (unchanged)
        out << keel::kNcRewindUnchanged << "\n";
    out.flush();
    if (!out)
        fprintf(stderr, "%s: could not write the rewind verdict\n", kProgram);
}

std::string exit_text(int rc) {
    return rc < 0 ? "was ended by a signal or could not run"
                  : "ended with code " + std::to_string(rc);
}

// Whether pg_rewind made its last writes: the backup label recovery starts
// from, then the control file, left "in archive recovery".  The helper
// stops the node cleanly before a run and pg_rewind refuses any other
// state, so both together mean the run finished and the data directory is
// the source's, whole: a helper killed after that must keep it, since the
// node's copy no longer matches the catalog files pg_rewind fetched.
bool rewind_finished(const std::string &datadir) {
    // ControlFileData: system identifier (8 bytes), two versions (4 each),
    // then the state; 5 is DB_IN_ARCHIVE_RECOVERY.
    constexpr std::streamoff kStateOffset = 16;
    constexpr uint32_t kInArchiveRecovery = 5;
    std::error_code ec;
    if (!fs::is_regular_file(datadir + "/backup_label", ec))
        return false;
    std::ifstream control(datadir + "/global/pg_control", std::ios::binary);
    uint32_t state = 0;
    control.seekg(kStateOffset);
    control.read(reinterpret_cast<char *>(&state), sizeof state);
    return control && state == kInArchiveRecovery;
}

// Returns false when the data directory must not be started; *rewound when
// pg_rewind succeeded.  as_it_was: no earlier run that broke off was put
// back, so a run that fails before pg_rewind writes leaves the node as it
// was before any rewind.
bool rewind(const std::string &datadir, const std::string &bindir, const std::string &source,
            bool as_it_was, bool *rewound) {
    KeptFiles kept(datadir);
    std::string error;
    if (!kept.set_aside(&error)) {
        // Nothing changed: the node starts as it was.
        fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        write_verdict(datadir, error, as_it_was);
        return true;
    }
    test_kill_point("set-aside");
    const std::string pg_rewind = bindir + "/pg_rewind";
    std::vector<std::string> args = {pg_rewind, "--no-ensure-shutdown", "--target-pgdata",
                                     datadir,   "--source-server",      source};
    std::vector<std::string> dry = args;
    dry.insert(dry.begin() + 1, "--dry-run");
    std::string verdict = "ok";
    // Until pg_rewind runs for real, a failure leaves every file as it was.
    bool broke_off = false;
    bool startable = true;
    std::string dry_output;
    int rc = run_capturing(dry, &dry_output);
    // Without the checkpoint's position every segment is kept.
    uint64_t from = 0;
    keel_helper::last_common_checkpoint(dry_output, &from);
    const std::string saved = kept.saved_files();
    if (rc != 0) {
        verdict = "pg_rewind --dry-run " + exit_text(rc);
    } else if (!keel_helper::save_files(datadir, from, saved, &error)) {
        verdict = error;
    } else {
        if (!keel_helper::mark_run_started(saved, from, &error)) {
            verdict = error;
        } else if (test_kill_point("run-marked"), (rc = run(args)) == 0) {
            *rewound = true;
            test_kill_point("rewound");
            // The copy must never be put back over the rewound node.
            if (!keel_helper::clear_run_mark(saved, &error)) {
                fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
                return false;
            }
            test_kill_point("mark-cleared");
        } else {
            verdict = "pg_rewind " + exit_text(rc);
            broke_off = true;
            if (keel_helper::finish_broken_off_run(saved, datadir, &error) < 0) {
                // Half-written files that no later run may trust are still
                // there.
                verdict += "; " + error + "; the data directory was not started";
                startable = false;
            }
        }
    }
    if (!kept.put_back(&error)) {
        fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return false;
    }
    fprintf(stderr, "%s: rewind: %s\n", kProgram, verdict.c_str());
    write_verdict(datadir, verdict, verdict != "ok" && !broke_off && as_it_was);
    if (broke_off)
        run({bindir + "/pg_controldata", "-D", datadir});
    return startable;
}

}  // namespace

int main(int argc, char **argv) {
    const bool is_rewind = argc == 5 && strcmp(argv[1], "rewind") == 0;
    const bool restart_or_demote =
        argc == 4 && (strcmp(argv[1], "restart") == 0 || strcmp(argv[1], "demote") == 0);
    if (!(is_rewind || restart_or_demote) || argv[2][0] != '/' || argv[3][0] != '/') {
        fprintf(stderr,
                "usage: %s restart|demote DATADIR BINDIR, %s rewind DATADIR BINDIR SOURCE\n"
                "(DATADIR and BINDIR absolute; for tests, KEEL_PG_RESTART_KILL_AT=STEP\n"
                "kills a rewind after set-aside, run-marked, rewound or mark-cleared)\n",
                kProgram, kProgram);
        return 2;
    }
    const bool standby = strcmp(argv[1], "restart") != 0;
    const std::string datadir = argv[2];
    const std::string pg_ctl = std::string(argv[3]) + "/pg_ctl";

    fprintf(stderr, "%s: %s of the server in \"%s\"\n", kProgram, argv[1], datadir.c_str());
    int rc = run({pg_ctl, "-D", datadir, "-m", "fast", "-w", "-t", kWaitSeconds, "stop"});
    // pg_ctl status answers 3 when no server runs.
    if (rc != 0 && run({pg_ctl, "-D", datadir, "status"}) != 3) {
        fprintf(stderr, "%s: the server did not stop; nothing changed\n", kProgram);
        return 1;
    }
    // A helper killed while pg_rewind ran left the node half-rewound: its
    // own files are put back before anything starts it.  Killed once
    // pg_rewind had finished, it left a whole rewound node: never a mix of
    // the two, only the steps after the run (keel's files back, the mark
    // gone, the verdict, standby.signal) are done.  The mark is gone already
    // when the helper died after clearing it; the folder beside the data
    // directory then still says that a rewind ran.  Without the verdict the
    // worker would not stream, and the node never reaches the position
    // pg_rewind set for its recovery.
    KeptFiles kept(datadir);
    std::string error;
    const bool finished =
        (keel_helper::run_marked(kept.saved_files()) || fs::exists(datadir + ".keel-rewind")) &&
        rewind_finished(datadir);
    if (finished && keel_helper::clear_run_mark(kept.saved_files(), &error))
        fprintf(stderr, "%s: the rewind of a helper that was killed had finished; kept\n",
                kProgram);
    int broken_off = error.empty()
                         ? keel_helper::finish_broken_off_run(kept.saved_files(), datadir, &error)
                         : -1;
    if (broken_off < 0 || (fs::exists(datadir + ".keel-rewind") && !kept.put_back(&error))) {
        fprintf(stderr, "%s: %s; the data directory was not started\n", kProgram, error.c_str());
        return 1;
    }
    if (finished)
        write_verdict(datadir, "ok", false);
    // The relation files the run wrote are gone until a rewind fetches them
    // whole: the node must not serve before one succeeds.
    if (broken_off > 0)
        write_verdict(datadir, "a rewind that broke off was put back", false);
    bool rewound = finished;
    if (is_rewind && !rewind(datadir, argv[3], argv[4], broken_off == 0, &rewound))
        return 1;
    if (standby && !write_standby_signal(datadir))
        return 1;
    // Not after pg_rewind: its backup label and control file name the
    // positions recovery starts from and must reach, and the histories it
    // copied hold them.  Reports what it could not do; the start is tried
    // all the same.
    if (!rewound)
        (void)keel_helper::remove_blocking_histories(datadir, argv[3]);
    rc = run({pg_ctl, "-D", datadir, "-w", "-t", kWaitSeconds, "start"});
    if (rc != 0) {
        fprintf(stderr, "%s: pg_ctl start ended with code %d\n", kProgram, rc);
        return 1;
    }
    return 0;
}
