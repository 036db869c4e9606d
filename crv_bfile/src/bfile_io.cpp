// Reads, writes, comparisons and hashes of open files.
#include "bfile.hpp"

#include "host/hex_digest.hpp"

// Opens files through PostgreSQL's virtual file descriptors and works on them at explicit offsets,
// so no file position is shared between calls. bfile_open_path wraps bfile_try_open and turns its
// negative results into errors. Reading and comparing both pass their offset and length through
// bfile_read_check_offset_and_length first. The functions that take an open File leave closing it
// to their caller.
CRV_PG_BEGIN
#include "common/cryptohash.h"
#include "common/md5.h"
#include "miscadmin.h"
#include "varatt.h"
#include "utils/wait_event.h"
CRV_PG_END

#include <sys/stat.h>
#include <fcntl.h>

namespace crv::bfile {

File bfile_try_open(const char *path, int flags) {
    // O_NOFOLLOW: a symbolic link in the directory cannot lead elsewhere.
    // O_NONBLOCK: opening a FIFO must not wait for a peer, a wait no cancel
    // or timeout could end; the type is checked before any read or write.
    File file = PathNameOpenFile(path, flags | O_NOFOLLOW | O_NONBLOCK | PG_BINARY);
    if (file < 0) {
        struct stat st;
        int save = errno;
        // Opening a link fails because of O_NOFOLLOW, and opening a FIFO for writing fails when it
        // has no reader. lstat does not follow links, so it tells these cases from ordinary
        // failures.
        if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode))
            return kNotRegular;
        // lstat may have changed errno, which the caller needs for its message.
        errno = save;
        return kOpenFailed;
    }
    int fd = FileGetRawDesc(file);
    struct stat st;
    // Some non-regular files do open, such as a FIFO or directory for reading. Testing the open
    // descriptor rather than the path means the file tested is the one that will be used.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        FileClose(file);
        return kNotRegular;
    }
    int fl = fcntl(fd, F_GETFL);
    // O_NONBLOCK was wanted for the open alone, so it is cleared and the other status flags are
    // kept.
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
        int save = errno;
        FileClose(file);
        errno = save;
        return kOpenFailed;
    }
    return file;
}

File bfile_open_path(const char *path, int flags, const char *message) {
    File file = bfile_try_open(path, flags);
    // kNotRegular is negative too, so it must be tested before the general failure, and it has no
    // errno to report.
    if (file == kNotRegular)
        ereport(ERROR,
                (errcode(ERRCODE_WRONG_OBJECT_TYPE), errmsg("\"%s\" is not a regular file", path)));
    if (file < 0)
        ereport(ERROR, (errcode_for_file_access(), errmsg(message, path, flags & O_ACCMODE)));
    return file;
}

int64 bfile_read_check_offset_and_length(File file, int64 offset, int64 length) {
    if (offset < 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("requested offset should be not negative")));
    // A negative length means the rest of the file: size 1000 and offset 200 give 800. An offset
    // at or past the end gives zero or less and is refused below. A positive length is not cut to
    // the file size.
    if (length < 0)
        length = FileSize(file) - offset;
    if (length <= 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("requested length should be positive")));
    // kMaxRead plus the 4-byte varlena header is 0x3FFFFFFF, the largest request palloc accepts.
    if (length > kMaxRead)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("requested length too large")));
    return length;
}

bytea *bfile_read_file(File file, int64 offset, int64 length) {
    int64 n = bfile_read_check_offset_and_length(file, offset, length);
    bytea *result = static_cast<bytea *>(palloc(n + VARHDRSZ));
    int got = FileRead(file, VARDATA(result), n, offset, WAIT_EVENT_DATA_FILE_READ);
    if (got < 0)
        ereport(ERROR, (errcode_for_file_access(), errmsg("could not read BFILE: %m")));
    // The size comes from what was read, not what was asked for: 100 bytes requested 30 before the
    // end give a bytea with 30 bytes of data.
    SET_VARSIZE(result, got + VARHDRSZ);
    return result;
}

void bfile_write_file(File file, const char *bytes, size_t count, int64 offset) {
    // A negative offset means append.
    if (offset < 0)
        offset = FileSize(file);
    // A short write need not set errno. Clearing it first lets the code below tell that case and
    // report it as a full disk.
    errno = 0;
    int written = FileWrite(file, bytes, count, offset, WAIT_EVENT_DATA_FILE_WRITE);
    if (written < 0 || static_cast<size_t>(written) < count) {
        if (errno == 0)
            errno = ENOSPC;
        ereport(ERROR, (errcode_for_file_access(), errmsg("could not write to BFILE: %m")));
    }
}

char *bfile_md5_file(File file, const char *path) {
    pg_cryptohash_ctx *ctx = pg_cryptohash_create(PG_MD5);
    if (pg_cryptohash_init(ctx) < 0)
        elog(ERROR, "could not compute MD5 hash for file \"%s\": %s", path,
             pg_cryptohash_error(ctx));
    constexpr int kPiece = 65536;
    char *buf = static_cast<char *>(palloc(kPiece));
    off_t size = FileSize(file);
    for (off_t off = 0; off < size;) {
        int got = FileRead(file, buf, kPiece, off, WAIT_EVENT_DATA_FILE_READ);
        if (got < 0)
            ereport(ERROR, (errcode_for_file_access(), errmsg("could not read BFILE: %m")));
        // The file can shrink after its size was taken. Without this exit `off` would stop
        // advancing and the loop would not end.
        if (got == 0)
            break;
        if (pg_cryptohash_update(ctx, reinterpret_cast<uint8 *>(buf), got) < 0)
            elog(ERROR, "could not compute MD5 hash for file \"%s\": %s", path,
                 pg_cryptohash_error(ctx));
        off += got;
        CHECK_FOR_INTERRUPTS();
    }
    uint8 digest[MD5_DIGEST_LENGTH];
    if (pg_cryptohash_final(ctx, digest, sizeof(digest)) < 0)
        elog(ERROR, "could not compute MD5 hash for file \"%s\": %s", path,
             pg_cryptohash_error(ctx));
    pg_cryptohash_free(ctx);
    return crv::host::hex_digest(digest, MD5_DIGEST_LENGTH);
}

// Returns -1, 0 or 1. A negative amount compares the rest of both files, and unequal remainders
// decide the result before any data is read: 500 bytes against 800 gives -1.
int32 bfile_compare_files(File f1, const char *p1, int64 o1, File f2, const char *p2, int64 o2,
                          int64 amount) {
    int64 l1 = bfile_read_check_offset_and_length(f1, o1, amount);
    int64 l2 = bfile_read_check_offset_and_length(f2, o2, amount);
    if (l1 != l2)
        return l1 < l2 ? -1 : 1;
    constexpr int kChunk = 4096;
    char a[kChunk], b[kChunk];
    for (int64 remaining = l1; remaining > 0;) {
        int want = static_cast<int>(Min(remaining, static_cast<int64>(kChunk)));
        int n1 = FileRead(f1, a, want, o1, WAIT_EVENT_DATA_FILE_READ);
        if (n1 < 0)
            ereport(ERROR,
                    (errcode_for_file_access(), errmsg("could not read BFILE \"%s\": %m", p1)));
        int n2 = FileRead(f2, b, want, o2, WAIT_EVENT_DATA_FILE_READ);
        if (n2 < 0)
            ereport(ERROR,
                    (errcode_for_file_access(), errmsg("could not read BFILE \"%s\": %m", p2)));
        // The lengths were equal above, but a given amount may run past the end of a file. The one
        // that ends sooner in this chunk sorts first.
        if (n1 < n2)
            return -1;
        if (n1 > n2)
            return 1;
        int c = memcmp(a, b, n1);
        if (c != 0)
            return c > 0 ? 1 : -1;
        // Both reads gave the same short count, so this was the last chunk or both files ended.
        // For 10000 bytes the chunks are 4096, 4096 and 1808. Two reads of 0 bytes must stop here
        // too, since `remaining` would no longer fall.
        if (n1 < kChunk)
            return 0;
        o1 += n1;
        o2 += n2;
        remaining -= n1;
        CHECK_FOR_INTERRUPTS();
    }
    return 0;
}

}  // namespace crv::bfile
