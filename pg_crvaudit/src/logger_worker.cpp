// The audit logger worker: reads the audit pipe, reassembles the chunked
// records and appends each as one line to the current audit file, rotating
// it by age and size.  Without csvlog among the destinations the records
// go to the server log instead.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "pgtime.h"
#include "postmaster/bgworker.h"
#include "postmaster/interrupt.h"
#include "storage/fd.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "utils/guc.h"
#include "utils/wait_event.h"

PGDLLEXPORT void auditLoggerWorker(Datum arg);
CRV_PG_END

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "audit_pipe.hpp"
#include "chunk_assembler.hpp"
#include "log_file.hpp"
#include "settings.hpp"

using namespace crvaudit;

namespace {

struct LoggerState {
    AuditLogFile file;
    char file_name[MAXPGPATH] = "";
    char *directory = nullptr;
    char *pattern = nullptr;
    int age = 0;
    pg_time_t next_rotation = 0;
    bool rotation_requested = false;
    bool rotation_disabled = false;
    // Why records do not reach the file (the file could not be made or
    // opened, or the last write into it failed), with the error: said once
    // per cause in the server log, and every record goes there until a
    // write succeeds again.
    enum class Failure { kNone, kDirectory, kOpen, kWrite } failing = Failure::kNone;
    int failing_errno = 0;
};

LoggerState st;
volatile sig_atomic_t reload_requested = false;
volatile sig_atomic_t shutdown_requested = false;

void audit_logger_sighup(SIGNAL_ARGS) {
    int save_errno = errno;
    reload_requested = true;
    SetLatch(MyLatch);
    errno = save_errno;
}

void audit_logger_sigterm(SIGNAL_ARGS) {
    int save_errno = errno;
    shutdown_requested = true;
    SetLatch(MyLatch);
    errno = save_errno;
}

// False, with errno set, when the directory neither exists nor can be made;
// the file's open then fails and says why.
bool make_directory(const char *dir) { return mkdir(dir, S_IRWXU) == 0 || errno == EEXIST; }

void set_next_rotation_time() {
    if (audit_log_rotation_age <= 0)
        return;
    pg_time_t period = pg_time_t(audit_log_rotation_age) * 60;
    pg_time_t now = pg_time_t(time(nullptr));
    struct pg_tm *tm = pg_localtime(&now, log_timezone);
    pg_time_t offset = tm ? pg_time_t(tm->tm_gmtoff) : 0;
    pg_time_t local = now + offset;
    st.next_rotation = now + period - (((local % period) + period) % period);
}

void logfile_getname(pg_time_t t, char (&out)[MAXPGPATH]) {
    int len = snprintf(out, 1024, "%s/", audit_log_directory);
    if (len < 0 || len >= 1024) {
        out[1023] = '\0';
        return;
    }
    pg_strftime(out + len, size_t(1024 - len), audit_log_filename, pg_localtime(&t, log_timezone));
}

bool logfile_open(AuditLogFile &file, const char *path, bool truncate) {
    if (log_file_open(file, path, truncate))
        return true;
    int save_errno = errno;
    ereport(LOG, (errcode_for_file_access(), errmsg("could not open log file \"%s\": %m", path)));
    errno = save_errno;
    return false;
}

void flush_batch();

void logfile_rotate(bool time_based) {
    flush_batch();
    st.rotation_requested = false;
    pg_time_t t = time_based ? st.next_rotation : pg_time_t(time(nullptr));
    if (!log_file_is_open(st.file)) {
        set_next_rotation_time();
        return;
    }
    char name[MAXPGPATH];
    logfile_getname(t, name);
    bool truncate = audit_log_truncate_on_rotation && strcmp(name, st.file_name) != 0;
    AuditLogFile f;
    if (!logfile_open(f, name, truncate)) {
        if (errno != EMFILE && errno != ENFILE) {
            ereport(LOG, (errmsg("disabling automatic rotation (use SIGHUP to re-enable)")));
            st.rotation_disabled = true;
        }
        return;
    }
    log_file_close(st.file);
    st.file = f;
    strlcpy(st.file_name, name, sizeof st.file_name);
    set_next_rotation_time();
}

bool time_rotation_due() {
    return audit_log_rotation_age > 0 && !st.rotation_disabled &&
           pg_time_t(time(nullptr)) >= st.next_rotation;
}

// Says why records do not reach the file, once per cause.
void report_failure(LoggerState::Failure what, int err) {
    if (st.failing == what && st.failing_errno == err)
        return;
    st.failing = what;
    st.failing_errno = err;
    errno = err;
    const char *dir = audit_log_directory;
    ereport(LOG, (errcode_for_file_access(),
                  what == LoggerState::Failure::kDirectory
                      ? errmsg("could not create directory \"%s\": %m", dir)
                  : what == LoggerState::Failure::kOpen
                      ? errmsg("could not open log file \"%s\": %m", st.file_name)
                      : errmsg("could not write to log file: %m"),
                  errdetail("Audit records are written to the server log until log file "
                            "\"%s\" can be written again.",
                            st.file_name)));
}

// The first file, or the first since its directory went missing or could not
// be made: tried again for each batch while it fails.
bool open_current_file() {
    logfile_getname(pg_time_t(time(nullptr)), st.file_name);
    if (!make_directory(audit_log_directory)) {
        report_failure(LoggerState::Failure::kDirectory, errno);
        return false;
    }
    if (!log_file_open(st.file, st.file_name, false)) {
        report_failure(LoggerState::Failure::kOpen, errno);
        return false;
    }
    return true;
}

// Nothing in here raises an ERROR: a failed open or write is logged.
// `data` holds `count` whole records, each but the last followed by a line
// feed.
void append_records(const char *data, size_t len, size_t count, const size_t *ends) {
    bool open = log_file_is_open(st.file) || open_current_file();
    if (open && log_file_append(st.file, data, len)) {
        if (st.failing != LoggerState::Failure::kNone) {
            st.failing = LoggerState::Failure::kNone;
            ereport(LOG, (errmsg("pg_crvaudit: audit records are written to log file \"%s\" again",
                                 st.file_name)));
        }
        return;
    }
    // A full disk, a file size limit, a directory that cannot be written:
    // said once, not once per record.  No record is lost without a trace:
    // as when the logger stops taking records, each goes to the server log,
    // marked as such.
    if (open)
        report_failure(LoggerState::Failure::kWrite, errno);
    size_t from = 0;
    for (size_t i = 0; i < count; i++) {
        size_t to = ends ? ends[i] : len;
        ereport(LOG, (errmsg("pg_crvaudit: the audit log file did not take a record; "
                             "the record is written to the server log instead"),
                      errdetail_internal("%.*s", int(to - from), data + from), errhidestmt(true)));
        from = to + 1;
    }
}

// Records taken from the pipe in one pass go into the file with one write
// instead of one each; the batch is written at the end of every pass and
// before anything that changes the file.
struct RecordBatch {
    std::string data;
    std::vector<size_t> ends;  // where each record ends in `data`
};
RecordBatch batch;
constexpr size_t kBatchMaxBytes = 256 * 1024;

void flush_batch() {
    if (batch.ends.empty())
        return;
    append_records(batch.data.data(), batch.ends.back(), batch.ends.size(), batch.ends.data());
    batch.data.clear();
    batch.ends.clear();
    // One huge record must not keep its room for the logger's life.
    if (batch.data.capacity() > 4 * kBatchMaxBytes)
        std::string().swap(batch.data);
}

void write_logger_file(void *, const char *data, size_t len) {
    if (!(audit_log_dest_bits & kDestCsv)) {
        flush_batch();
        ereport(LOG, (errmsg("%.*s", int(len), data), errhidestmt(true)));
        return;
    }
    bool batched;
    try {
        if (!batch.ends.empty())
            batch.data.push_back('\n');
        batch.data.append(data, len);
        batch.ends.push_back(batch.data.size());
        batched = true;
    } catch (...) {
        batched = false;
    }
    if (!batched) {
        // No room to gather: what is gathered goes out, then this record alone.
        if (batch.ends.empty())
            batch.data.clear();
        else
            batch.data.resize(batch.ends.back());
        flush_batch();
        append_records(data, len, 1, nullptr);
        return;
    }
    if (batch.data.size() >= kBatchMaxBytes)
        flush_batch();
}

void before_new_record(void *) {
    if (time_rotation_due())
        logfile_rotate(true);
}

void close_file() {
    flush_batch();
    log_file_close(st.file);
}

// The assembler's containers may fail to grow; that ends the worker.
void feed(ChunkAssembler &assembler, size_t n) {
    bool ok;
    try {
        assembler.added(n);
        ok = true;
    } catch (...) {
        ok = false;
    }
    if (!ok)
        ereport(FATAL, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
}

// Reads what the pipe holds now, without waiting; `took` tells whether
// anything came.  Returns false at the end of the pipe.
bool read_available(int fd, ChunkAssembler &assembler, bool &took) {
    took = false;
    for (;;) {
        ssize_t n = read(fd, assembler.space(), assembler.space_left());
        if (n > 0) {
            feed(assembler, size_t(n));
            took = true;
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            ereport(LOG, (errcode_for_socket_access(),
                          errmsg("could not read from pg_crvaudit pipe: %m")));
        return true;
    }
}

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void reload() {
    reload_requested = false;
    ProcessConfigFile(PGC_SIGHUP);
    if (strcmp(audit_log_directory, st.directory) != 0) {
        pfree(st.directory);
        st.directory = pstrdup(audit_log_directory);
        st.rotation_requested = true;
        (void)make_directory(st.directory);
    }
    if (strcmp(audit_log_filename, st.pattern) != 0) {
        pfree(st.pattern);
        st.pattern = pstrdup(audit_log_filename);
        st.rotation_requested = true;
    }
    if (audit_log_rotation_age != st.age)
        set_next_rotation_time();
    if (st.rotation_disabled) {
        st.rotation_disabled = false;
        st.rotation_requested = true;
    }
    st.age = audit_log_rotation_age;
}

// The pause between passes over a pipe that had records.
constexpr long kGatherPauseMs = 10;

void logger_loop(ChunkAssembler &assembler) {
    int fd = audit_pipe_fds[0];
    set_nonblocking(fd);

    // What the previous cycle's pipe still held when the server restarted
    // after a crash: its writers are gone, so it reads to its end.
    if (audit_pipe_leftover_fd >= 0) {
        set_nonblocking(audit_pipe_leftover_fd);
        auto *old =
            new (std::nothrow) ChunkAssembler(write_logger_file, before_new_record, nullptr);
        if (old) {
            bool took;
            (void)read_available(audit_pipe_leftover_fd, *old, took);
            old->flush_all();
            flush_batch();
            delete old;
        }
        close(audit_pipe_leftover_fd);
        audit_pipe_leftover_fd = -1;
    }

    bool gathering = false;
    for (;;) {
        if (shutdown_requested) {
            // Records that reached the pipe before the shutdown are written:
            // the backends' last records (their disconnects) come now.
            bool took;
            (void)read_available(fd, assembler, took);
            pg_usleep(100000);
            (void)read_available(fd, assembler, took);
            close_file();
            proc_exit(1);
        }
        if (reload_requested)
            reload();
        if (st.rotation_requested) {
            logfile_rotate(false);
        } else if (audit_log_rotation_size > 0 && !st.rotation_disabled &&
                   log_file_is_open(st.file) &&
                   log_file_size(st.file) >= off_t(audit_log_rotation_size) * 1024) {
            st.rotation_requested = true;
            logfile_rotate(false);
        }

        int rc;
        if (gathering) {
            // The last pass took records: more are likely on their way.  A
            // short pause lets them gather in the pipe, so that a steady
            // stream wakes the logger a hundred times a second, not once per
            // record, each wake-up taking a processor from a backend.  The
            // pipe holds far more than arrives in a pause.
            rc = WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_POSTMASTER_DEATH, kGatherPauseMs,
                           PG_WAIT_EXTENSION);
            rc |= WL_SOCKET_READABLE;
        } else {
            long timeout = -1;
            int events = WL_LATCH_SET | WL_SOCKET_READABLE | WL_POSTMASTER_DEATH;
            if (audit_log_rotation_age > 0 && !st.rotation_disabled) {
                pg_time_t left = st.next_rotation - pg_time_t(time(nullptr));
                timeout = long(Min(Max(left, pg_time_t(0)), pg_time_t(2147483))) * 1000L;
                events |= WL_TIMEOUT;
            }
            rc = WaitLatchOrSocket(MyLatch, events, fd, timeout, PG_WAIT_EXTENSION);
        }
        gathering = false;
        if (rc & WL_SOCKET_READABLE) {
            bool open = read_available(fd, assembler, gathering);
            flush_batch();
            if (!open) {
                assembler.flush_all();
                ereport(DEBUG1, (errmsg("pg_crvaudit logger shutting down")));
                close_file();
                proc_exit(0);
            }
        }
        if (rc & WL_POSTMASTER_DEATH) {
            close_file();
            proc_exit(1);
        }
        if (rc & WL_LATCH_SET) {
            ResetLatch(MyLatch);
            CHECK_FOR_INTERRUPTS();
        }
    }
}

}  // namespace

void auditLoggerWorker(Datum) {
    if (audit_pipe_fds[1] >= 0) {
        close(audit_pipe_fds[1]);
        audit_pipe_fds[1] = -1;
    }
    pqsignal(SIGHUP, audit_logger_sighup);
    pqsignal(SIGTERM, audit_logger_sigterm);
    // A write beyond a file size limit fails with EFBIG, handled like a
    // full disk, instead of killing the worker.
    pqsignal(SIGXFSZ, SIG_IGN);
    BackgroundWorkerUnblockSignals();

    (void)make_directory(audit_log_directory);
    st.directory = pstrdup(audit_log_directory);
    st.pattern = pstrdup(audit_log_filename);
    st.age = audit_log_rotation_age;
    set_next_rotation_time();

    // The assembler holds C++ containers; nothing in the loop raises an
    // ERROR past them.
    auto *assembler =
        new (std::nothrow) ChunkAssembler(write_logger_file, before_new_record, nullptr);
    if (!assembler)
        ereport(FATAL, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
    logger_loop(*assembler);
}
