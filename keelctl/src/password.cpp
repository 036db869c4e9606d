// Password of keel_replication_user: password file first, else the terminal.
#include "password.hpp"

#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace keelctl {

namespace {

std::string g_password;

std::string password_file_path() {
    if (const char *f = getenv("PGPASSFILE"))
        return f;
    if (const char *home = getenv("HOME"))
        return std::string(home) + "/.pgpass";
    return {};
}

// The password field of a password-file line, unescaped the way libpq reads
// it, so that the role gets the password libpq will later send.
std::string password_field(const std::string &rest) {
    std::string out;
    for (size_t i = 0; i < rest.size() && rest[i] != ':'; i++) {
        if (rest[i] == '\\' && i + 1 < rest.size())
            i++;
        out += rest[i];
    }
    return out;
}

void from_password_file(const Context &ctx) {
    std::string path = password_file_path();
    if (path.empty())
        return;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        int err = errno;
        if (err != ENOENT || getenv("PGPASSFILE"))
            fprintf(stderr, "Error opening file '%s': %s (%d)\n", path.c_str(), strerror(err), err);
        return;
    }
    const std::string key = std::string(":") + kReplicationUser + ":";
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, f)) >= 0) {
        std::string text(line, static_cast<size_t>(len));
        size_t at = text.find(key);
        if (at != std::string::npos && at > 0) {
            std::string rest = text.substr(at + key.size());
            while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r'))
                rest.pop_back();
            size_t start = rest.find_first_not_of("\r\n");
            rest.erase(0, start == std::string::npos ? rest.size() : start);
            g_password = password_field(rest);
            wipe(rest);
            wipe(text);
            break;
        }
        explicit_bzero(line, cap);
    }
    if (line) {
        explicit_bzero(line, cap);
        free(line);
    }
    fclose(f);
    if (!g_password.empty())
        fprintf(stderr, "%s: password for %s was taken from pgpass\n", ctx.progname.c_str(),
                kReplicationUser);
}

// One line from the terminal (or standard input without one), without echo.
std::string prompt(const char *text) {
    FILE *in = fopen("/dev/tty", "r+");
    FILE *out = in ? in : stderr;
    FILE *from = in ? in : stdin;
    fputs(text, out);
    fflush(out);
    struct termios saved, quiet;
    bool restore = false;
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
    note("%s: %s logs in with the password in the password file %s (PGPASSFILE names another; "
         "it needs a line host:port:database:%s:password)\n",
         ctx.progname.c_str(), kReplicationUser, path.empty() ? "~/.pgpass" : path.c_str(),
         kReplicationUser);
}

void wipe(std::string &secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

void wipe_password() { wipe(g_password); }

std::string &read_password(const Context &ctx) {
    atexit(wipe_password);
    from_password_file(ctx);
    if (!g_password.empty())
        return g_password;
    g_password = prompt("Please, provide password for keel_replication_user: ");
    if (g_password.empty())
        fail("%s: password can NOT be empty!\n", ctx.progname.c_str());
    std::string again = prompt("Type it again: ");
    bool same = again == g_password;
    wipe(again);
    if (!same)
        fail("%s: passwords differ\n", ctx.progname.c_str());
    return g_password;
}

}  // namespace keelctl
