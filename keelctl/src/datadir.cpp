// Data-directory checks and file modes.
#include "datadir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "process.hpp"
#include "programs.hpp"

namespace keelctl {

namespace fs = std::filesystem;

namespace {

enum class DirState { kMissing, kEmpty, kNotEmpty, kUnreadable };

// Stops at the first entry other than "." and "..", so a large directory costs no more than a
// small one.
DirState dir_state(const std::string &path) {
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return errno == ENOENT ? DirState::kMissing : DirState::kUnreadable;
    DirState state = DirState::kEmpty;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be zero before the loop.
    errno = 0;
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        state = DirState::kNotEmpty;
        break;
    }
    if (errno != 0)
        state = DirState::kUnreadable;
    closedir(dir);
    return state;
}

}  // namespace

// The names are built from the path once and do not follow later changes to it, so this must run
// after locate_data_directory. pg_keel has to be set before the two names inside it.
void DataDir::set_names() {
    hba_keel = file("pg_hba.keel.conf");
    hba = file("pg_hba.conf");
    auto_conf = file("postgresql.auto.conf");
    keel_conf_file = file("postgresql.keel.conf");
    wendrel_conf = file("postgresql.wendrel.conf");
    main_conf = file("postgresql.conf");
    postgres_log = file("postgres.log");
    init_signal = file("init.signal");
    pg_keel = file("pg_keel");
    keel_conf = pg_keel + "/keel.conf";
    keel_state = pg_keel + "/keel.state";
}

// Works on the text alone: symbolic links are not resolved and the path need not exist.
// "/data/x/../y/" becomes "/data/y", while the root "/" keeps its slash.
std::string canonical_path(const std::string &path) {
    std::string out = fs::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// A missing directory and an empty one count the same here. The flag argument is only text for the
// messages; convert_used makes the decision. fail does not return, so the first case needs no
// break.
void check_datadir_state(const Context &ctx, bool convert_used, const char *flag) {
    const char *p = ctx.progname.c_str();
    const char *dir = ctx.data.path.c_str();
    switch (dir_state(ctx.data.path)) {
    case DirState::kUnreadable:
        fail("%s: could not access directory \"%s\": '%s'\n", p, dir, strerror(errno));
    case DirState::kMissing:
    case DirState::kEmpty:
        if (convert_used)
            fail("%s: PGDATA directory (%s) is nonexistent or empty, but %s is used.\n", p, dir,
                 flag);
        break;
    case DirState::kNotEmpty:
        if (!convert_used)
            fail("%s: PGDATA directory (%s) is not empty, but %s is not used.\n", p, dir, flag);
        break;
    }
}

void locate_data_directory(Context &ctx) {
    const std::string &dir = ctx.data.path;
    // Only a directory with postgresql.conf but no PG_VERSION goes on to ask the server; in other
    // cases the path stays as given.
    if (access((dir + "/postgresql.conf").c_str(), F_OK) != 0 ||
        access((dir + "/PG_VERSION").c_str(), F_OK) == 0)
        return;
    ProgramRun run;
    // postgres -C prints the value of one setting and exits. The initdb options are added so that
    // settings passed there can affect the answer.
    run.args = {find_program(ctx, "postgres"), "-C", "data_directory", "-D", dir};
    append_split(run.args, ctx.opt.initdb_options);
    run.capture = true;
    RunResult r = run_program(run);
    std::string line = r.output.substr(0, r.output.find('\n'));
    if (r.status != 0 || line.empty())
        fail("%s: could not determine the data directory using command \"%s\"\n",
             ctx.progname.c_str(), command_line(run.args).c_str());
    ctx.data.path = line;
}

void take_over_permissions(DataDir &data) {
    struct stat st;
    // The group bits must be exactly read and execute: 0750 matches, while 0700 and 0770 keep the
    // defaults, as does a directory that cannot be examined.
    if (stat(data.path.c_str(), &st) == 0 && (st.st_mode & S_IRWXG) == (S_IRGRP | S_IXGRP)) {
        data.dir_mode = 0750;
        data.file_mode = 0640;
    }
    // Mode 0750 gives umask 0027 and 0700 gives 0077. The umask belongs to the whole process and
    // is inherited by the programs it starts.
    umask(~(data.dir_mode) & 0777);
}

bool create_file(const DataDir &data, const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, data.file_mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close may overwrite errno, so the value from the write is kept and put back. An error from
    // close is reported only if the write had succeeded.
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    errno = saved;
    return ok;
}

}  // namespace keelctl
