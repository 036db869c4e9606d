// crv_usage: the statistics file that carries the counters across a clean
// restart.  The postmaster writes it when its shared memory exits with code
// 0 and reads (then deletes) it when it creates a new segment, so after a
// crash, which re-creates shared memory without a clean exit, the counters
// start empty.
//
// Layout (host byte order): uint32 magic, uint32 version, int32 n, n entries
// of 152 bytes as they are in shared memory, int64 time of the last reset.
#include "usage.hpp"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

CRV_PG_BEGIN
#include "storage/fd.h"
CRV_PG_END

namespace crv::usage {

namespace {

constexpr uint32 kFileMagic = 0x30330509;
constexpr uint32 kFileVersion = 1700;
constexpr const char *kFile = "pg_stat/crv_usage.stat";
constexpr const char *kTempFile = "pg_stat/crv_usage.stat.tmp";

void log_read_error() {
    ereport(LOG, (errcode_for_file_access(), errmsg("could not read file \"%s\": %m", kFile)));
}

// Reads the open file into the fresh hash.  Returns when done or at the
// first problem, which it has logged.
void load_entries(FILE *file) {
    uint32 magic;
    uint32 version;
    int32 count;
    if (fread(&magic, sizeof(magic), 1, file) != 1 ||
        fread(&version, sizeof(version), 1, file) != 1 ||
        fread(&count, sizeof(count), 1, file) != 1) {
        log_read_error();
        return;
    }
    if (magic != kFileMagic || version != kFileVersion || count < 0) {
        ereport(LOG, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                      errmsg("ignoring invalid data in file \"%s\"", kFile)));
        return;
    }
    for (int32 i = 0; i < count; i++) {
        UsageEntry record;
        if (fread(&record, sizeof(record), 1, file) != 1) {
            log_read_error();
            return;
        }
        bool full;
        UsageEntry *entry = entry_alloc(&record.key, &full);
        if (entry == nullptr) {
            if (full)
                warn_table_full();
            ereport(LOG, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                          errmsg("too many stats records in file \"%s\"", kFile)));
            return;
        }
        memcpy(reinterpret_cast<char *>(entry) + kEntryDataOffset,
               reinterpret_cast<const char *>(&record) + kEntryDataOffset, kEntryDataSize);
    }
    TimestampTz last_reset;
    if (fread(&last_reset, sizeof(last_reset), 1, file) != 1) {
        log_read_error();
        return;
    }
    SpinLockAcquire(&usage_state->mutex);
    usage_state->last_reset = last_reset;
    SpinLockRelease(&usage_state->mutex);
}

}  // namespace

void usage_load_file() {
    FILE *file = AllocateFile(kFile, PG_BINARY_R);
    if (file == nullptr) {
        if (errno == ENOENT)
            return;
        log_read_error();
    } else {
        load_entries(file);
        FreeFile(file);
    }
    // Read once: a crash before the next clean shutdown must not bring these
    // counters back.
    unlink(kFile);
}

void crvu_shmem_shutdown(int code, Datum) {
    if (code != 0 || usage_state == nullptr || !usage_save)
        return;

    FILE *file = AllocateFile(kTempFile, PG_BINARY_W);
    if (file == nullptr) {
        ereport(LOG,
                (errcode_for_file_access(), errmsg("could not write file \"%s\": %m", kTempFile)));
        unlink(kTempFile);
        return;
    }

    bool ok = true;
    int32 count = static_cast<int32>(hash_get_num_entries(usage_hash));
    ok = fwrite(&kFileMagic, sizeof(kFileMagic), 1, file) == 1 &&
         fwrite(&kFileVersion, sizeof(kFileVersion), 1, file) == 1 &&
         fwrite(&count, sizeof(count), 1, file) == 1;
    if (ok) {
        HASH_SEQ_STATUS status;
        hash_seq_init(&status, usage_hash);
        UsageEntry *entry;
        while ((entry = static_cast<UsageEntry *>(hash_seq_search(&status))) != nullptr) {
            if (fwrite(entry, sizeof(UsageEntry), 1, file) != 1) {
                ok = false;
                hash_seq_term(&status);
                break;
            }
        }
    }
    if (ok)
        ok = fwrite(&usage_state->last_reset, sizeof(usage_state->last_reset), 1, file) == 1;
    // FreeFile reports a failed flush of buffered data.
    if (FreeFile(file) != 0)
        ok = false;
    if (!ok) {
        ereport(LOG,
                (errcode_for_file_access(), errmsg("could not write file \"%s\": %m", kTempFile)));
        unlink(kTempFile);
        return;
    }
    (void)durable_rename(kTempFile, kFile, LOG);
}

}  // namespace crv::usage
