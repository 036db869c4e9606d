// Password of keel_replication_user: password file first, else the terminal.
#include "password.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "passfile.hpp"

namespace keelctl {

namespace {

// Obtains one password and keeps it in this process-wide string, to which read_password returns a
// reference. read_password registers the wipe for exit first, then lets from_password_file try the
// file, and asks twice at the terminal while the string is still empty. password_file_path chooses
// the file, and note_password_file names that same choice after a failed login. The file's text
// and the second typed copy go through wipe once they have been compared or searched.
std::string g_password;

std::string password_file_path() {
    if (const char *f = getenv("PGPASSFILE"))
        return f;
    if (const char *home = getenv("HOME"))
        return std::string(home) + "/.pgpass";
    return {};
}

std::optional<std::string> read_whole(FILE *f) {
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    // A plain memset of a buffer that is not read again may be dropped by the compiler;
    // explicit_bzero is not.
    explicit_bzero(buf, sizeof buf);
    // fread gives 0 both at the end of the file and on an error, so ferror has to tell them apart;
    // part of a file is not searched.
    if (ferror(f)) {
        wipe(text);
        return std::nullopt;
    }
    return text;
}

// As libpq: a file that is not a plain file, or that others may read, is
// ignored with its warning; the first line matching this node's own login
// to keel_db (the one add and status make) gives the password.
void from_password_file(const Context &ctx, const PassfileKey &key) {
    std::string path = password_file_path();
    if (path.empty())
        return;
    struct stat st{};
    FILE *f = fopen(path.c_str(), "r");
    if (!f || fstat(fileno(f), &st) != 0) {
        // errno comes from whichever of fopen and fstat failed, and is saved before other library
        // calls can change it.
        int err = errno;
        // A missing default file is normal and stays silent; one named by PGPASSFILE is reported.
        if (err != ENOENT || getenv("PGPASSFILE"))
            fprintf(stderr, "Error opening file '%s': %s (%d)\n", path.c_str(), strerror(err), err);
        if (f)
            fclose(f);
        return;
    }
    std::optional<std::string> text;
    if (!S_ISREG(st.st_mode))
        fprintf(stderr, "WARNING: password file \"%s\" is not a plain file\n", path.c_str());
    else if (st.st_mode & (S_IRWXG | S_IRWXO))
        fprintf(stderr,
                "WARNING: password file \"%s\" has group or world access; permissions should "
                "be u=rw (0600) or less\n",
                path.c_str());
    else
        text = read_whole(f);
    fclose(f);
    if (!text)
        return;
    std::optional<std::string> found = passfile_lookup(*text, key);
    // pg_basebackup logs in to the database "replication".
    PassfileKey replication = key;
    replication.dbname = "replication";
    std::optional<std::string> for_copies = passfile_lookup(*text, replication);
    wipe(*text);
    // An empty password in the matching line counts as none, so read_password goes on to ask.
    if (found && !found->empty())
        g_password = *found;
    if (found)
        wipe(*found);
    if (!g_password.empty()) {
        fprintf(stderr, "%s: password for %s was taken from pgpass\n", ctx.progname.c_str(),
                kReplicationUser);
        if (!for_copies || *for_copies != g_password)
            fprintf(stderr,
                    "%s: WARNING: the password file gives %s no password, or another one, for "
                    "replication connections to %s:%s: pg_basebackup of keelctl add would "
                    "fail\n",
                    ctx.progname.c_str(), kReplicationUser, key.host.c_str(), key.port.c_str());
    }
    if (for_copies)
        wipe(*for_copies);
}

// One line from the terminal (or standard input without one), without echo.
std::string prompt(const char *text) {
    FILE *in = fopen("/dev/tty", "r+");
    FILE *out = in ? in : stderr;
    FILE *from = in ? in : stdin;
    fputs(text, out);
    // On a stream opened for both directions, output must be flushed before input is read.
    fflush(out);
    struct termios saved, quiet;
    bool restore = false;
    // Fails when standard input is a file or a pipe; restore then stays false, so the unset
    // `saved` is not applied.
    if (tcgetattr(fileno(from), &saved) == 0) {
        quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        restore = tcsetattr(fileno(from), TCSAFLUSH, &quiet) == 0;
    }
    std::string answer;
    int c;
    while ((c = fgetc(from)) != EOF && c != '\n')
        answer += static_cast<char>(c);
    if (restore)
        tcsetattr(fileno(from), TCSAFLUSH, &saved);
    // With echo off the Enter key did not move the cursor either.
    fputs("\n", out);
    fflush(out);
    if (in)
        fclose(in);
    while (!answer.empty() && answer.back() == '\r')
        answer.pop_back();
    return answer;
}

}  // namespace

void note_password_file(const Context &ctx) {
    std::string path = password_file_path();
    note(
        "%s: %s logs in with the password in the password file %s (PGPASSFILE names another; "
        "it needs a line host:port:database:%s:password)\n",
        ctx.progname.c_str(), kReplicationUser, path.empty() ? "~/.pgpass" : path.c_str(),
        kReplicationUser);
}

void wipe(std::string &secret) {
    // clear() resets the length and leaves the bytes in place, so they are overwritten first,
    // while size() still covers them.
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

void wipe_password() { wipe(g_password); }

std::string &read_password(const Context &ctx, const std::string &port) {
    // Registered before a secret is read, so that a later exit() runs it too.
    atexit(wipe_password);
    from_password_file(ctx, {ctx.opt.host, port, kKeelDb, kReplicationUser});
    if (!g_password.empty())
        return g_password;
    g_password = prompt("Please, provide password for keel_replication_user: ");
    if (g_password.empty())
        fail("%s: password can NOT be empty!\n", ctx.progname.c_str());
    std::string again = prompt("Type it again: ");
    bool same = again == g_password;
    // Must come before fail(), which does not return and would leave this copy in memory.
    wipe(again);
    if (!same)
        fail("%s: passwords differ\n", ctx.progname.c_str());
    return g_password;
}

}  // namespace keelctl
