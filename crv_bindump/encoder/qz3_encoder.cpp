// libqz3_encoder.so.1: the backup encoder of this project.  It reads the
// files the backup module names and writes the records of format.md
// through the module's write callback.
//
// The callbacks may not return (the module's error callback, and its write
// callback when the client is gone, leave by longjmp), so nothing here
// holds an object with a destructor across them; the one file descriptor
// that can be left open that way is remembered and closed on the next init.
#include "qz3_encoder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns the files, pages and lists it is asked to send into tagged records, collected in one 64
// KiB buffer and passed on through the write callback. encoder_init has to come first, since it
// stores the callbacks and clears the counters that the other entries use. A sending entry writes
// a tag byte and its fields with the put functions and then flushes, so its record has been handed
// over when it returns. State lives in the one global enc and in static read buffers, so one
// process can run one backup at a time and from one thread.
constexpr size_t kPage = 8192;
constexpr size_t kOutBuffer = 64 * 1024;
// Stands where the next block number would be in a data file record, so no block may carry this
// number.
constexpr uint32_t kEndOfPages = 0xFFFFFFFFu;

struct Encoder {
    qz3_error_cb error_cb;
    qz3_page_checksum_cb checksum_cb;
    qz3_write_cb write_cb;
    qz3_page_lsn_check_cb lsn_check_cb;
    // The pointer is kept, not the value, so what it points at must stay valid while data files
    // are sent.
    const uint64_t *start_lsn;
    bool verify_checksums;
    // Has to start at -1: a zeroed static would make the first encoder_init close descriptor 0.
    int open_fd = -1;
    // Counts contents only: pages, file bytes and buffers, without tags, names or block numbers.
    uint64_t bytes;
    uint64_t written;
    size_t used;
    char out[kOutBuffer];
};

Encoder enc;

void flush() {
    if (enc.used > 0) {
        size_t n = enc.used;
        // Emptied and counted before the callback, which may leave by longjmp; the next flush
        // would otherwise send the same bytes again.
        enc.used = 0;
        enc.written += n;
        enc.write_cb(enc.out, n);
    }
}

// Data larger than the free room is split. With 65000 bytes used and n = 1000, 536 bytes fill the
// buffer, flush empties it and the other 464 start the next one. Since a full buffer is flushed at
// once, room is never 0 at the top of the loop.
void put(const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        size_t room = kOutBuffer - enc.used;
        size_t take = n < room ? n : room;
        memcpy(enc.out + enc.used, p, take);
        enc.used += take;
        p += take;
        n -= take;
        if (enc.used == kOutBuffer)
            flush();
    }
}

// Integers are written little-endian, whatever the machine's order.
void put_le(uint64_t v, int bytes) {
    // Holds at most 8 bytes, the upper limit for the argument. Example: 8192 (0x2000) in 4 bytes
    // is written as 00 20 00 00.
    unsigned char b[8];
    for (int i = 0; i < bytes; i++)
        b[i] = static_cast<unsigned char>(v >> (8 * i));
    put(b, static_cast<size_t>(bytes));
}
void put_u8(uint8_t v) { put_le(v, 1); }
void put_u32(uint32_t v) { put_le(v, 4); }
void put_u64(uint64_t v) { put_le(v, 8); }
// Writes a 32-bit length and then the characters without the closing NUL. The string must not be
// null; callers with an optional string pass "" instead.
void put_str(const char *s) {
    size_t n = strlen(s);
    put_u32(static_cast<uint32_t>(n));
    put(s, n);
}

[[noreturn]] void fail(const char *what, const char *path) {
    char message[1200];
    // snprintf and strerror may change errno, so it is saved for the message and put back for the
    // callback.
    int saved = errno;
    snprintf(message, sizeof message, "%s \"%s\": %s", what, path, strerror(saved));
    errno = saved;
    enc.error_cb(message);
    // The module's error callback does not return.
    _exit(1);
}

void close_open_file() {
    if (enc.open_fd >= 0) {
        close(enc.open_fd);
        // Reset so that a later call cannot close an unrelated file that was given the same
        // number.
        enc.open_fd = -1;
    }
}

// Opens a file to send; -1 when it vanished since the walker saw it.
int open_for_send(const char *path, struct stat *st) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return -1;
        fail("could not open file", path);
    }
    // Remembered before fstat, so that the descriptor can still be closed by the next encoder_init
    // if fail leaves from here.
    enc.open_fd = fd;
    if (fstat(fd, st) != 0)
        fail("could not stat file", path);
    return fd;
}

// Reads up to n bytes at offset; returns the count read (short at EOF).
size_t read_at(int fd, char *buf, size_t n, off_t offset, const char *path) {
    // pread may return less than asked before the end of the file, so the loop goes on until n
    // bytes are there or it returns 0. Callers detect a truncated file by comparing the count with
    // n.
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, buf + done, n - done, offset + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            fail("could not read file", path);
        }
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    return done;
}

// Bytes 8 and 9 of a Postgres page header hold the checksum; memcpy reads them without needing
// alignment.
uint16_t stored_checksum(const char *page) {
    uint16_t v;
    memcpy(&v, page + 8, 2);
    return v;
}

// pd_upper of the page header, which is 0 in a page that was never initialised.
uint16_t page_upper(const char *page) {
    uint16_t v;
    memcpy(&v, page + 14, 2);
    return v;
}

// The dot is searched after the last slash, so dots in directory names do not count.
// "base/5/16384.2" gives 2 and "base/5/16384" gives 0.
uint32_t segment_of(const char *path) {
    const char *slash = strrchr(path, '/');
    const char *dot = strrchr(slash ? slash : path, '.');
    return dot ? static_cast<uint32_t>(strtoul(dot + 1, nullptr, 10)) : 0;
}

// A page whose checksum does not match is read again once (it may have been
// caught while the server wrote it); a second mismatch fails the backup.
void check_page(int fd, char *page, uint32_t block, uint32_t segment, const char *path) {
    // A new page has no checksum yet, and Postgres never computes 0 as one, so a stored 0 means
    // that none was set.
    if (!enc.verify_checksums || page_upper(page) == 0 || stored_checksum(page) == 0)
        return;
    // The second read goes into the caller's buffer, so the copy that passes the check is the copy
    // that is sent.
    for (int attempt = 0; attempt < 2; attempt++) {
        int sum = enc.checksum_cb(page, nullptr, block, segment);
        if (sum == stored_checksum(page))
            return;
        if (attempt == 0 &&
            read_at(fd, page, kPage, static_cast<off_t>(block) * static_cast<off_t>(kPage), path) !=
                kPage)
            return;  // truncated meanwhile: WAL replay restores it
    }
    char message[1200];
    snprintf(message, sizeof message, "checksum mismatch in file \"%s\", block %u", path, block);
    // No system call failed here, so the callback must not see an old error code.
    errno = 0;
    enc.error_cb(message);
    _exit(1);
}

void send_page(uint32_t block, const char *page) {
    put_u32(block);
    put(page, kPage);
    enc.bytes += kPage;
}

// ---- the ten entries --------------------------------------------------------

int encoder_init(const char *, int, int, bool verify_checksums, qz3_error_cb error_cb,
                 qz3_page_checksum_cb checksum_cb, qz3_write_cb write_cb,
                 qz3_page_lsn_check_cb lsn_check_cb, const uint64_t *start_lsn) {
    // An earlier run may have been left by longjmp with a file open and bytes in the buffer; the
    // file is closed here and used = 0 drops the bytes.
    close_open_file();
    enc.error_cb = error_cb;
    enc.checksum_cb = checksum_cb;
    enc.write_cb = write_cb;
    enc.lsn_check_cb = lsn_check_cb;
    enc.start_lsn = start_lsn;
    enc.verify_checksums = verify_checksums;
    enc.bytes = 0;
    enc.written = 0;
    enc.used = 0;
    return 0;
}

int encoder_begin_backup(const char *label, uint64_t system_id, int, int, int, uint32_t oldest_xid,
                         uint32_t oldest_multi, uint32_t blocks_per_segment, uint64_t start_lsn,
                         uint32_t start_tli, int, int server_version) {
    put_u8('B');
    put_str(label ? label : "");
    put_u64(system_id);
    put_u32(oldest_xid);
    put_u32(oldest_multi);
    put_u32(blocks_per_segment);
    put_u64(start_lsn);
    put_u32(start_tli);
    put_u32(static_cast<uint32_t>(server_version));
    flush();
    return 0;
}

int encoder_finish_backup(uint64_t stop_lsn, uint32_t stop_tli) {
    put_u8('E');
    put_u64(stop_lsn);
    put_u32(stop_tli);
    flush();
    return 0;
}

// The second total is the size of the stream so far, including bytes not yet flushed. Nothing is
// compressed here, so tags, names and block numbers come on top of the contents.
int encoder_get_totals(uint64_t *bytes, uint64_t *compressed) {
    *bytes = enc.bytes;
    *compressed = enc.written + enc.used;
    return 0;
}

// A null list is written as a count of 0, so the record is sent in any case.
int send_objects(char tag, const qz3_object_list *list) {
    int32_t n = list ? list->count : 0;
    put_u8(static_cast<uint8_t>(tag));
    put_u32(static_cast<uint32_t>(n));
    for (int32_t i = 0; i < n; i++) {
        const qz3_object &o = QZ3_OBJECT_LIST_ITEMS(list)[i];
        put_u32(o.oid);
        put_str(o.name ? o.name : "");
    }
    flush();
    return 0;
}

int encoder_send_tablespaces(const qz3_object_list *list) { return send_objects('T', list); }
int encoder_send_databases(const qz3_object_list *list) { return send_objects('N', list); }

int encoder_send_directory(const char *path, unsigned mode) {
    put_u8('D');
    put_str(path);
    put_u32(mode);
    flush();
    return 0;
}

int encoder_send_data_file(const char *path, int, int, void *iterator,
                           qz3_next_block_cb next_block) {
    struct stat st;
    int fd = open_for_send(path, &st);
    if (fd < 0)
        return 0;
    // A partial page at the end is left out: 20000 bytes give 2 blocks and an announced size of
    // 16384.
    uint64_t nblocks = static_cast<uint64_t>(st.st_size) / kPage;
    uint32_t segment = segment_of(path);
    put_u8('R');
    put_str(path);
    put_u32(st.st_mode);
    // This is the file's size in whole pages, not the amount that follows: skipped blocks are
    // absent, and the end marker closes the list.
    put_u64(nblocks * kPage);
    static char page[kPage];
    auto emit_block = [&](uint64_t block, bool filter_by_lsn) {
        // An iterator may name blocks past the size seen at the open; these are ignored.
        if (block >= nblocks)
            return;
        off_t offset = static_cast<off_t>(block * kPage);
        if (read_at(fd, page, kPage, offset, path) != kPage)
            return;  // truncated while read: replay of WAL rebuilds it
        // The page starts with its LSN. The filter comes before the checksum, so pages it skips
        // are not verified.
        if (filter_by_lsn) {
            uint32_t lsn[2];
            memcpy(lsn, page, sizeof lsn);
            if (enc.lsn_check_cb(lsn, enc.start_lsn))
                return;  // not changed since the start LSN
        }
        check_page(fd, page, static_cast<uint32_t>(block), segment, path);
        send_page(static_cast<uint32_t>(block), page);
    };
    // Blocks named by an iterator are sent without the LSN filter; a null iterator means a scan of
    // the whole file with it.
    if (iterator != nullptr && next_block != nullptr) {
        uint64_t block;
        while (next_block(iterator, &block))
            emit_block(block, false);
    } else if (iterator == nullptr) {
        for (uint64_t block = 0; block < nblocks; block++)
            emit_block(block, true);
    }
    put_u32(kEndOfPages);
    flush();
    close_open_file();
    return 0;
}

int encoder_send_file(const char *path, int, int) {
    struct stat st;
    int fd = open_for_send(path, &st);
    if (fd < 0)
        return 0;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    put_u8('F');
    put_str(path);
    put_u32(st.st_mode);
    put_u64(size);
    // Static, so it still holds earlier bytes; a short read has to clear the rest of the piece.
    static char chunk[kPage * 8];
    uint64_t sent = 0;
    while (sent < size) {
        // Exactly size bytes follow the header, even if the file grows meanwhile. A file of 70000
        // bytes goes out as 65536 and then 4464.
        size_t want = size - sent < sizeof chunk ? static_cast<size_t>(size - sent) : sizeof chunk;
        size_t got = read_at(fd, chunk, want, static_cast<off_t>(sent), path);
        if (got < want)
            memset(chunk + got, 0, want - got);  // shrank while read: the size was announced
        put(chunk, want);
        sent += want;
    }
    enc.bytes += size;
    flush();
    close_open_file();
    return 0;
}

// Uses the same tag and layout as encoder_send_file, so the buffer arrives as a file. The length
// argument counts, not the field in the buffer, and data must hold that many bytes.
int encoder_send_buffer(const char *name, const qz3_buffer *buffer, unsigned mode, size_t length,
                        int, int, int) {
    put_u8('F');
    put_str(name);
    put_u32(mode);
    put_u64(length);
    put(buffer->data, length);
    enc.bytes += length;
    flush();
    return 0;
}

// Initialised by position, so the order must match qz3_encoder_table. The functions have internal
// linkage and are reached only through this table.
const qz3_encoder_table table = {
    QZ3_ENCODER_VERSION,    encoder_init,           encoder_begin_backup,
    encoder_finish_backup,  encoder_get_totals,     encoder_send_tablespaces,
    encoder_send_databases, encoder_send_directory, encoder_send_data_file,
    encoder_send_file,      encoder_send_buffer,
};

}  // namespace

// The name must stay equal to QZ3_ENCODER_ENTRY. The returned table is static and is not to be
// freed.
extern "C" __attribute__((visibility("default"))) const qz3_encoder_table *
QZ3_initialize_encoder_20240717(void) {
    return &table;
}
