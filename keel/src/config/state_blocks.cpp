// Writing keel.conf and keel.state so that a crash never leaves a torn file.
#include "host/pg.hpp"

// Writes a block under a temporary name beside its target, flushes it and renames it into place,
// creating the folder first. A failed write or flush removes the temporary file before the ERROR.
CRV_PG_BEGIN
#include "storage/fd.h"
CRV_PG_END

#include <fcntl.h>
#include <unistd.h>

#include "config/state_blocks.hpp"
#include "basics/log.hpp"

namespace keel {

void keel_make_dir() {
    if (MakePGDirectory(kKeelDir) != 0 && errno != EEXIST)
        KEEL_MSG(ERROR, "failed to create directory \"%s\": %m", kKeelDir);
}

void keel_write_block(const char *path, const char *block, size_t size) {
    char tmp[MAXPGPATH];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);

    keel_make_dir();
    // O_TRUNC clears what an interrupted write may have left under the same name.
    int fd = OpenTransientFile(tmp, O_WRONLY | O_CREAT | O_TRUNC | PG_BINARY);
    if (fd < 0)
        KEEL_MSG(ERROR, "could not open \"%s\" file to update it: %m", path);
    // A short write need not set errno, so it is cleared first and ENOSPC is reported when it is
    // still 0.
    errno = 0;
    ssize_t written = write(fd, block, size);
    if (written != static_cast<ssize_t>(size)) {
        int save = errno ? errno : ENOSPC;
        CloseTransientFile(fd);
        (void)unlink(tmp);
        errno = save;
        KEEL_MSG(ERROR, "could not write to \"%s\" file: %m", path);
    }
    // Flushed before the rename, or a crash could leave the new name on unwritten data.
    if (pg_fsync(fd) != 0) {
        int save = errno;
        CloseTransientFile(fd);
        (void)unlink(tmp);
        errno = save;
        KEEL_MSG(ERROR, "could not fsync \"%s\" file: %m", tmp);
    }
    if (CloseTransientFile(fd) != 0)
        KEEL_MSG(ERROR, "could not close \"%s\" file: %m", path);
    // durable_rename flushes the renamed file and its folder.
    (void)durable_rename(tmp, path, ERROR);
}

}  // namespace keel
