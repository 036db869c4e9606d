// Removal of the skipped-number history files of a promotion that never
// happened (see skipped_timelines.hpp).
#include "core/skipped_timelines.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace keel {

namespace {

bool hex_digits(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F') ||
              (s[i] >= 'a' && s[i] <= 'f')))
            return false;
    return true;
}

// Copies the eight digits out first, because strtoul would otherwise run on into the rest of a
// segment name. "0000000A" gives 10. Callers check length and digits beforehand.
uint32_t leading_tli(const char *name) {
    char digits[9];
    memcpy(digits, name, 8);
    digits[8] = '\0';
    return static_cast<uint32_t>(strtoul(digits, nullptr, 16));
}

// A WAL segment (24 hexadecimal digits, the first eight its timeline), whole
// or ".partial" as a promotion leaves the last one of the old timeline.
bool wal_segment_tli(const char *name, uint32_t *tli) {
    size_t len = strlen(name);
    if (!(len == 24 || (len == 32 && strcmp(name + 24, ".partial") == 0)) || !hex_digits(name, 24))
        return false;
    *tli = leading_tli(name);
    return true;
}

// Exactly the text the controller writes: any other file is someone's history.
bool is_skipped_history(const char *path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    // Holds two bytes more than the expected text, so a longer file overshoots the length test
    // below instead of matching by its beginning.
    char text[sizeof(kNcSkippedHistory) + 1];
    size_t got = 0;
    ssize_t n;
    // A single read may return fewer bytes than asked, so this goes on until the end of the file
    // or a full buffer.
    while (got < sizeof(text) && (n = read(fd, text + got, sizeof(text) - got)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return got == sizeof(kNcSkippedHistory) - 1 && memcmp(text, kNcSkippedHistory, got) == 0;
}

}  // namespace

// The length test comes first, which keeps name + 8 inside the string; *tli is written only on
// success.
bool nc_history_file_tli(const char *name, uint32_t *tli) noexcept {
    if (strlen(name) != 16 || strcmp(name + 8, ".history") != 0 || !hex_digits(name, 8))
        return false;
    *tli = leading_tli(name);
    return true;
}

bool nc_remove_skipped_histories(const char *datadir, uint32_t own_tli, NcSkippedReport report,
                                 void *arg) noexcept {
    char path[4096], wal[4096];
    if (snprintf(wal, sizeof(wal), "%s/pg_wal", datadir) >= static_cast<int>(sizeof(wal))) {
        report(datadir, ENAMETOOLONG, arg);
        return false;
    }
    snprintf(path, sizeof(path), "%s/backup_label", datadir);
    if (access(path, F_OK) == 0)
        return true;
    DIR *dir = opendir(wal);
    if (dir == nullptr) {
        report(wal, errno, arg);
        return false;
    }
    // The highest timeline must be known before anything is removed, since readdir promises no
    // order; hence two passes. With own_tli 5 and a segment of timeline 7, reached becomes 7:
    // 00000007.history stays, and 00000008.history goes if its text matches.
    uint32_t reached = own_tli, tli = 0;
    for (struct dirent *de; (de = readdir(dir)) != nullptr;)
        if (wal_segment_tli(de->d_name, &tli) && tli > reached)
            reached = tli;
    rewinddir(dir);
    bool ok = true, removed = false;
    for (struct dirent *de; (de = readdir(dir)) != nullptr;) {
        if (!nc_history_file_tli(de->d_name, &tli) || tli <= reached)
            continue;
        if (snprintf(path, sizeof(path), "%s/%s", wal, de->d_name) >=
                static_cast<int>(sizeof(path)) ||
            !is_skipped_history(path))
            continue;
        // A failed removal turns the result false, but the remaining files still get their turn.
        if (unlink(path) != 0) {
            report(path, errno, arg);
            ok = false;
            continue;
        }
        removed = true;
        report(path, 0, arg);
    }
    closedir(dir);
    // The removals must outlast a crash before the server's own next write.
    if (removed) {
        // On POSIX systems a removed name is durable only once its directory is synced, so pg_wal
        // itself is opened and fsynced. A failure here is returned although the files are already
        // unlinked.
        int fd = open(wal, O_RDONLY | O_DIRECTORY);
        if (fd < 0 || fsync(fd) != 0) {
            report(wal, errno, arg);
            ok = false;
        }
        if (fd >= 0)
            close(fd);
    }
    return ok;
}

}  // namespace keel
