// The changed-block map in shared memory, its file, and its queries.
//
// Slots are raised with compare-and-swap and never lowered, so marking takes
// no lock; a slot shared by several blocks can only make a block look
// changed, never unchanged.  Here the marks come from the WAL follower (see
// dirtmap_worker.cpp): a block is marked with the end LSN of each record
// that references it.  The map file is written when the follower passes a
// checkpoint record, together with the LSN from which the follower resumes
// after a restart (global/qz3_dirtmap.map.pos).
#include "dirtmap.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "dirtmap_core.hpp"
#include "host/shmem_hooks.hpp"

// Remembers, for groups of blocks, the newest WAL position that touched them, and answers which
// blocks of a file changed since a given LSN. The setting fixes the map's size, the shared memory
// hooks create the segment, and its first user either loads the saved file or starts an empty
// image. From then on marks raise slots while the follower publishes how far it has come, and a
// query waits for that progress before it scans. The checkpoint function saves the image and then
// the resume position. The init LSN in the header bounds what can be asked: older start positions
// are refused.
CRV_PG_BEGIN
#include "access/parallel.h"
#include "access/xlog.h"
#include "access/xlogrecovery.h"
#include "catalog/pg_tablespace_d.h"
#include "catalog/pg_type_d.h"
#include "common/hashfn.h"
#include "executor/executor.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "port/atomics.h"
#include "port/pg_crc32c.h"
#include "storage/fd.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "storage/lwlock.h"
#include "storage/reinit.h"
#include "storage/shmem.h"
#include "tcop/dest.h"
#include "utils/guc.h"
#include "utils/wait_event.h"
CRV_PG_END

namespace {

// Stored in the image and compared on load, so a file written in another format is thrown away. It
// has to change whenever the slot layout or the hashing changes, since old slots would then be
// read for the wrong blocks.
constexpr uint32 kMapVersion = 250;
constexpr const char kMapMagic[4] = {'q', 'z', '3', '\0'};
constexpr const char *kMapFile = "global/qz3_dirtmap.map";
// Files are written under a temporary name and renamed, so a crash while writing leaves the
// previous file whole.
constexpr const char *kMapTmpFile = "global/qz3_dirtmap.map.tmp";
constexpr const char *kPosFile = "global/qz3_dirtmap.map.pos";
constexpr const char *kPosTmpFile = "global/qz3_dirtmap.map.pos.tmp";
constexpr size_t kChunkEntries = 8000;  // 64,000-byte writes
// How long a query waits for the WAL follower to reach the WAL that existed
// when the query began; generous, since the machine may be loaded.
constexpr long kCatchUpTimeoutMs = 120000;

// The setting's value in megabytes. The code tests map_bytes instead, which the assign hook
// derives from it.
int map_size_mb = 0;
size_t map_bytes = 0;  // 0: map off
// The number of 8-byte slots; the image size and the choice of slots for a block both depend on
// it, so it must not change while a map exists.
uint64 nslots = 0;

// The map image; identical in shared memory and in the file.
char *map = nullptr;

// Follower state beside the map.  Every field is atomic or written once
// under AddinShmemInitLock.
struct DirtmapFeed {
    // Queries compare this with the WAL position they need and wait until it gets there.
    pg_atomic_uint64 progress;  // every record before this LSN is marked
    pg_atomic_uint64 resume;    // where the follower starts: from the file, or 0
    // Null until the follower registers itself. Queries use it to wake the follower instead of
    // waiting for its next round.
    Latch *volatile feeder_latch;
};
DirtmapFeed *feed = nullptr;

// The exact size of the image in memory and on disk: header, slots, then the checksum trailer. It
// is computed from nslots and is not the same number as map_bytes.
size_t image_bytes() { return nslots * 8 + kDirtmapHeaderBytes + kDirtmapTrailerBytes; }
// The header holds four bytes of magic, four of version, and then this LSN at offset 8, which
// keeps it aligned for atomic access.
pg_atomic_uint64 *init_lsn_slot() { return reinterpret_cast<pg_atomic_uint64 *>(map + 8); }
pg_atomic_uint64 *slots() {
    return reinterpret_cast<pg_atomic_uint64 *>(map + kDirtmapHeaderBytes);
}

// Called by the settings code whenever a value is assigned, including the default. It only
// computes sizes, because shared memory does not exist yet at that point.
void qz3_assign_dirtmap_map_size(int newval, void *) {
    elog(DEBUG1, "qz3_assign_dirtmap_map_size: MyProc %d newval %d qz3_dirtmap_map_size %lu",
         MyProcPid, newval, static_cast<unsigned long>(map_bytes));
    if (newval == 0) {
        map_bytes = 0;
        return;
    }
    // In these modes the map is not used, so the sizes stay as they are.
    if (DataDir == nullptr || IsBootstrapProcessingMode() || InitializingParallelWorker)
        return;
    map_bytes = static_cast<size_t>(newval) * 1048576;
    nslots = dirtmap_slot_count(static_cast<uint64>(newval));
    elog(DEBUG1, "qz3_assign_dirtmap_map_size: qz3_dirtmap_map_size set to %lu",
         static_cast<unsigned long>(map_bytes));
}

// The mask clears the low 17 bits, so 131072 neighbouring blocks share one hash: blocks 5 and
// 131071 hash alike, and block 131072 starts a new group. With the default segment size that is
// one file segment, which lets a query hash once for a whole file.
uint64 block_hash(const RelFileLocator &locator, ForkNumber fork, BlockNumber block) {
    uint32 key[5] = {locator.spcOid, locator.dbOid, locator.relNumber, static_cast<uint32>(fork),
                     block & 0xFFFE0000u};
    return hash_bytes_extended(reinterpret_cast<const unsigned char *>(key), sizeof key, 0);
}

void raise_slot(pg_atomic_uint64 *slot, uint64 lsn) {
    uint64 seen = pg_atomic_read_u64(slot);
    // When another process changes the slot first, the exchange fails and loads the current value
    // into seen, so the test runs again. If the slot goes from 100 to 150 while this call brings
    // 120, the loop ends and 150 stays.
    while (seen < lsn && !pg_atomic_compare_exchange_u64(slot, &seen, lsn)) {
    }
}

// Writes an empty image in place. Zero in a slot means that no change has been recorded, and a
// zero init LSN means that the map has not begun to cover any WAL.
void init_image() {
    memcpy(map, kMapMagic, 4);
    uint32 version = kMapVersion;
    memcpy(map + 4, &version, 4);
    pg_atomic_init_u64(init_lsn_slot(), 0);
    memset(map + kDirtmapHeaderBytes, 0, nslots * 8);
}

// ---- the map file -------------------------------------------------------------

// Reads the file into the segment; false when it is broken.
bool dirtmapMapReadFromFile(const char *path) {
    elog(DEBUG1, "qz3_dirtmap read map");
    int fd = OpenTransientFile(path, O_RDWR | PG_BINARY);
    if (fd < 0)
        ereport(ERROR, (errmsg("qz3_dirtmap read map: failed to open map file \"%s\": %m", path)));
    size_t want = image_bytes(), done = 0;
    bool broken = false;
    // read may return fewer bytes than asked for, so the loop goes on from done. An interrupted
    // call is repeated without moving forward.
    while (done < want) {
        ssize_t r = read(fd, map + done, want - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            ereport(WARNING,
                    (errcode_for_file_access(),
                     errmsg("qz3_dirtmap read map: could not read map file \"%s\": %m", path)));
            broken = true;
            break;
        }
        // The caller has already compared the file size, so an early end means the file shrank in
        // between; this is raised as an error and not treated as a broken map.
        if (r == 0) {
            CloseTransientFile(fd);
            ereport(
                ERROR,
                (errmsg(
                    "qz3_dirtmap read map: unexpected end of file while reading map file \"%s\", "
                    "expected to read %zu, but read only %zu bytes",
                    path, want, done)));
        }
        done += static_cast<size_t>(r);
    }
    CloseTransientFile(fd);
    if (broken)
        return false;
    // The checks run from cheap to costly: magic, then version, then the checksum over the whole
    // image.
    if (memcmp(map, kMapMagic, 4) != 0) {
        ereport(WARNING, (errmsg("qz3_dirtmap read map: wrong map format of file \"%s\"", path)));
        return false;
    }
    uint32 version;
    memcpy(&version, map + 4, 4);
    if (version != kMapVersion) {
        ereport(
            WARNING,
            (errcode(ERRCODE_DATA_CORRUPTED),
             errmsg(
                 "qz3_dirtmap read map: map format version %d in the file \"%s\" is incompatible "
                 "with file format of extension %d",
                 version, path, kMapVersion),
             errdetail("Deleting file \"%s\" and reinitializing qz3_dirtmap map.", path)));
        return false;
    }
    pg_crc32c crc;
    INIT_CRC32C(crc);
    // Covers the header and all slots but not the trailer, where the checksum itself is stored.
    // The checkpoint function must feed the same bytes in the same order.
    COMP_CRC32C(crc, map, nslots * 8 + kDirtmapHeaderBytes);
    FIN_CRC32C(crc);
    uint32 file_crc;
    memcpy(&file_crc, map + nslots * 8 + kDirtmapHeaderBytes, 4);
    uint64 init;
    memcpy(&init, map + 8, 8);
    elog(DEBUG1, "qz3_dirtmap read map: crc %u, file_crc %u, init_lsn %X/%X", crc, file_crc,
         CRV_LSN_ARGS(init));
    if (crc != file_crc) {
        ereport(WARNING,
                (errcode(ERRCODE_DATA_CORRUPTED),
                 errmsg("qz3_dirtmap read map: incorrect checksum of file \"%s\"", path),
                 errdetail("Deleting file \"%s\" and reinitializing qz3_dirtmap map.", path)));
        return false;
    }
    return true;
}

// The follower's resume LSN saved beside the map, or 0.
XLogRecPtr read_pos_file() {
    int fd = OpenTransientFile(kPosFile, O_RDONLY | PG_BINARY);
    if (fd < 0)
        return InvalidXLogRecPtr;
    // Eight bytes of LSN followed by a four-byte checksum. A missing, short or damaged file gives
    // 0, which the caller treats as having no position.
    char buf[12];
    ssize_t r = read(fd, buf, sizeof buf);
    CloseTransientFile(fd);
    if (r != static_cast<ssize_t>(sizeof buf))
        return InvalidXLogRecPtr;
    pg_crc32c crc;
    INIT_CRC32C(crc);
    COMP_CRC32C(crc, buf, 8);
    FIN_CRC32C(crc);
    uint32 stored;
    memcpy(&stored, buf + 8, 4);
    if (crc != stored)
        return InvalidXLogRecPtr;
    uint64 lsn;
    memcpy(&lsn, buf, 8);
    return lsn;
}

// Replaces path as a whole: write and sync the temporary file, then rename it durably. A reader
// therefore finds either the old content or the new, and a failed step raises an error with the
// old file still in place.
void write_file_durably(const char *tmp, const char *path, const char *data, size_t n) {
    int fd = OpenTransientFile(tmp, O_WRONLY | O_CREAT | O_TRUNC | PG_BINARY);
    if (fd < 0)
        ereport(ERROR,
                (errcode_for_file_access(), errmsg("could not create file \"%s\": %m", tmp)));
    // A short write may leave errno untouched, so it is cleared first; if it is still zero
    // afterwards, the cause is reported as a full disk.
    errno = 0;
    if (write(fd, data, n) != static_cast<ssize_t>(n)) {
        if (errno == 0)
            errno = ENOSPC;
        ereport(ERROR, (errcode_for_file_access(), errmsg("could not write file \"%s\": %m", tmp)));
    }
    if (pg_fsync(fd) != 0)
        ereport(ERROR, (errcode_for_file_access(), errmsg("could not fsync file \"%s\": %m", tmp)));
    if (CloseTransientFile(fd) != 0)
        ereport(ERROR, (errcode_for_file_access(), errmsg("could not close file \"%s\": %m", tmp)));
    durable_rename(tmp, path, ERROR);
}

void write_pos_file(XLogRecPtr lsn) {
    char buf[12];
    memcpy(buf, &lsn, 8);
    pg_crc32c crc;
    INIT_CRC32C(crc);
    COMP_CRC32C(crc, buf, 8);
    FIN_CRC32C(crc);
    memcpy(buf + 8, &crc, 4);
    write_file_durably(kPosTmpFile, kPosFile, buf, sizeof buf);
}

// A file that is not there is the normal case and no error. Directories are left alone, and a
// failed removal is only logged.
void unlink_if_file(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno != ENOENT && errno != EACCES && errno != ENOTDIR)
            ereport(ERROR,
                    (errcode_for_file_access(), errmsg("could not access file \"%s\": %m", path)));
        return;
    }
    if (!S_ISDIR(st.st_mode))
        durable_unlink(path, LOG);
}

// Called when the map is turned off. No marks are made in that time, so files from an earlier run
// are removed and cannot be loaded when the setting is turned on again.
void qz3_dirtmapCleanFiles() {
    elog(DEBUG1, "qz3_dirtmap: clean map files");
    unlink_if_file(kMapTmpFile);
    unlink_if_file(kMapFile);
    unlink_if_file(kPosFile);
}

// Fills a newly created segment and runs under AddinShmemInitLock. Only a file with the right
// size, valid content and a valid resume position is kept; every other case falls through to an
// empty image.
void qz3_dirtmapMapInit() {
    elog(DEBUG1, "qz3_dirtmap init");
    if (map_bytes == 0)
        return;
    struct stat st;
    if (stat(kMapFile, &st) == 0) {
        elog(DEBUG3, "qz3_dirtmap init: map \"%s\" detected, trying to load", kMapFile);
        // The size follows from the setting, so a file saved under a different map_size is caught
        // here. Its slots were chosen for another slot count and would not match.
        if (static_cast<size_t>(st.st_size) != image_bytes()) {
            ereport(WARNING,
                    (errmsg("qz3_dirtmap init: unexpected \"%s\" file size %zu != %zu, deleting",
                            kMapFile, static_cast<size_t>(st.st_size), image_bytes())));
        } else if (dirtmapMapReadFromFile(kMapFile)) {
            XLogRecPtr resume = read_pos_file();
            if (resume != InvalidXLogRecPtr) {
                pg_atomic_write_u64(&feed->resume, resume);
                return;
            }
            // Without the follower's position the map cannot be brought up
            // to date, so it starts again.
            ereport(WARNING,
                    (errmsg("qz3_dirtmap init: no valid resume position in \"%s\", deleting map",
                            kPosFile)));
        } else {
            ereport(WARNING,
                    (errmsg("qz3_dirtmap init: broken map file \"%s\", deleting", kMapFile)));
        }
        // Logged and not raised, so a file that cannot be removed does not keep the server from
        // starting.
        durable_unlink(kMapFile, LOG);
    }
    init_image();
}

// ---- hooks ----------------------------------------------------------------------

void dirtmap_shmem_request() {
    // Must ask for at least what the startup hook allocates: the image and the follower's state.
    if (map_bytes > 0)
        RequestAddinShmemSpace(add_size(image_bytes(), sizeof(DirtmapFeed)));
}

void dirtmap_shmem_startup() {
    // The hook can run again in the same process after a crash restart, when the old addresses are
    // no longer valid.
    map = nullptr;
    feed = nullptr;
    if (map_bytes == 0)
        return;
    LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
    bool found_feed = false, found_map = false;
    feed = static_cast<DirtmapFeed *>(
        ShmemInitStruct("qz3_dirtmap feed", sizeof(DirtmapFeed), &found_feed));
    map = static_cast<char *>(ShmemInitStruct("qz3_dirtmap map", image_bytes(), &found_map));
    // Only the process that creates a structure initializes it. Others find it already present and
    // must not wipe marks that have been made since.
    if (!found_feed) {
        pg_atomic_init_u64(&feed->progress, 0);
        pg_atomic_init_u64(&feed->resume, 0);
        feed->feeder_latch = nullptr;
    }
    if (!found_map) {
        qz3_dirtmapMapInit();
        elog(DEBUG1, "Shared memory for qz3_dirtmap is ready");
    }
    LWLockRelease(AddinShmemInitLock);
}

// Makes a query's answer complete: without it, changes already in the WAL but not yet followed
// would be missing. The target is read once, so WAL written while waiting does not move the goal.
void wait_for_feeder() {
    XLogRecPtr target =
        RecoveryInProgress() ? GetXLogReplayRecPtr(nullptr) : GetFlushRecPtr(nullptr);
    long waited = 0;
    while (pg_atomic_read_u64(&feed->progress) < target) {
        if (waited >= kCatchUpTimeoutMs)
            ereport(
                ERROR,
                (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                 errmsg(
                     "qz3_dirtmap has not caught up with the WAL: complete up to %X/%X, need %X/%X",
                     CRV_LSN_ARGS(pg_atomic_read_u64(&feed->progress)), CRV_LSN_ARGS(target)),
                 errhint("Check that the qz3_dirtmap worker is running.")));
        // Copied to a local variable so that the null test and the call below use the same
        // pointer, as the follower may change it meanwhile.
        Latch *latch = feed->feeder_latch;
        if (latch != nullptr)
            SetLatch(latch);
        (void)WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, 10,
                        PG_WAIT_EXTENSION);
        ResetLatch(MyLatch);
        // Allows a cancelled query or a closing connection to leave the loop without waiting for
        // the full timeout.
        CHECK_FOR_INTERRUPTS();
        waited += 10;
    }
}

// Sets one bit and grows the bitmap when needed. The ten spare bytes save a reallocation for the
// next 80 blocks: block 100 lies in byte 12, so the bitmap becomes 23 bytes long and covers blocks
// 0 to 183.
void pagemap_add(qz3_datapagemap *pm, uint32 block) {
    int byte = static_cast<int>(block / 8);
    if (byte >= pm->bitmapsize) {
        int size = byte + 11;
        pm->bitmap = pm->bitmap == nullptr
                         ? static_cast<char *>(palloc0(size))
                         : static_cast<char *>(repalloc0(pm->bitmap, pm->bitmapsize, size));
        pm->bitmapsize = size;
    }
    pm->bitmap[byte] = static_cast<char>(pm->bitmap[byte] | (1 << (block % 8)));
}

// Blocks of one file for the copy hook and the walk below.
void qz3_dirtmap_mark_file(const char *path, Oid spc, Oid db, XLogRecPtr lsn) {
    // The path must contain a slash, because the file name is taken from the character after the
    // last one.
    const char *name = strrchr(path, '/') + 1;
    RelFileNumber relnumber;
    ForkNumber fork;
    unsigned segno;
    if (!parse_filename_for_nontemp_relation(name, &relnumber, &fork, &segno))
        return;
    struct stat st;
    // Counts whole blocks only. A file that cannot be read with stat counts as empty, and nothing
    // is marked for it.
    BlockNumber nblocks = stat(path, &st) == 0 ? static_cast<BlockNumber>(st.st_size / BLCKSZ) : 0;
    elog(DEBUG1, "qz3_dirtmap_mark_file %s, nblocks %u rnode db %u spc %u rel %u, forknum %d", path,
         nblocks, db, spc, relnumber, fork);
    RelFileLocator locator{spc, db, relnumber};
    // Block numbers run through the whole relation, not the single file. With 131072 blocks per
    // segment, the first block of 16384.2 is number 262144. The -1 says that the relation does not
    // belong to a temporary backend.
    for (BlockNumber i = 0; i < nblocks; i++)
        qz3_dirtmap_mark_block(locator, -1, fork, segno * RELSEG_SIZE + i, lsn);
}

// Marks all blocks of the relation files directly inside one directory as changed at lsn; it does
// not descend into subdirectories.
void qz3_dirtmap_walkdir(const char *path, Oid spc, Oid db, XLogRecPtr lsn) {
    if (map == nullptr || DataDir == nullptr || IsBootstrapProcessingMode() ||
        InitializingParallelWorker)
        return;
    DIR *dir = AllocateDir(path);
    struct dirent *de;
    while ((de = ReadDirExtended(dir, path, LOG)) != nullptr) {
        CHECK_FOR_INTERRUPTS();
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        char *file = psprintf("%s/%s", path, de->d_name);
        struct stat st;
        // A file may vanish between listing and lstat, so this is logged and the walk goes on.
        if (lstat(file, &st) != 0) {
            ereport(LOG, (errcode_for_file_access(),
                          errmsg("qz3_dirtmap_walkdir: could not stat file \"%s\": %m", file)));
            continue;
        }
        RelFileNumber relnumber;
        ForkNumber fork;
        unsigned segno;
        size_t len = strlen(de->d_name);
        // Takes regular files of the main, free space map and visibility map forks. Init forks,
        // temporary relations and names ending in .cfm are passed over.
        if (S_ISREG(st.st_mode) &&
            parse_filename_for_nontemp_relation(de->d_name, &relnumber, &fork, &segno) &&
            fork <= VISIBILITYMAP_FORKNUM && !looks_like_temp_rel_name(de->d_name) &&
            !(len > 4 && strcmp(de->d_name + len - 4, ".cfm") == 0))
            qz3_dirtmap_mark_file(file, spc, db, lsn);
        pfree(file);
    }
    FreeDir(dir);
}

// Digits at p (at most 10) as an oid; 0 without any.
Oid leading_oid(const char *p) {
    // Ten digits are enough for the largest oid, 4294967295, and cannot overflow 64 bits. A larger
    // number such as 9999999999 gives InvalidOid instead of being cut down to 32 bits.
    uint64 v = 0;
    for (int i = 0; i < 10 && p[i] >= '0' && p[i] <= '9'; i++)
        v = v * 10 + static_cast<uint64>(p[i] - '0');
    return v > PG_UINT32_MAX ? InvalidOid : static_cast<Oid>(v);
}

}  // namespace

// ---- interface -------------------------------------------------------------------

void qz3_dirtmap_define_setting() {
    // Defining the setting runs the assign hook, so map_bytes is known when this returns.
    // PGC_POSTMASTER keeps the value fixed until the server restarts, which the shared memory size
    // relies on.
    DefineCustomIntVariable(
        "qz3_dirtmap.map_size",
        "Sets the size of qz3_dirtmap map in MB used for incremental backup (0 disabled).", nullptr,
        &map_size_mb, 0, 0, 32768, PGC_POSTMASTER, GUC_UNIT_MB, nullptr,
        qz3_assign_dirtmap_map_size, nullptr);
    if (map_size_mb > 0 && wal_level == WAL_LEVEL_MINIMAL)
        ereport(ERROR,
                (errmsg("qz3_assign_dirtmap_map_size: cannot use dirtmap if wal_level is minimal"),
                 errdetail("Set wal_level to \"replica\" or higher, or turn off dirtmap with "
                           "\"qz3_dirtmap.map_size=0\"")));
}

// Has to run after qz3_dirtmap_define_setting, because it looks at map_bytes. The hooks are
// installed even with the map off and then do nothing.
void qz3_dirtmap_install_hooks() {
    if (map_bytes == 0)
        qz3_dirtmapCleanFiles();
    crv::host::install_shmem_hooks(dirtmap_shmem_request, dirtmap_shmem_startup);
}

bool qz3_dirtmap_enabled() { return map_bytes > 0; }

void qz3_dirtmap_mark_block(const RelFileLocator &locator, int backend, ForkNumber fork,
                            BlockNumber block, XLogRecPtr lsn) {
    // Forks beyond the visibility map and temporary relations are not tracked, and without a map
    // the call does nothing.
    if (fork > VISIBILITYMAP_FORKNUM || map == nullptr || backend != -1)
        return;
    uint64 h = block_hash(locator, fork, block);
    // Each block has three slots, all raised to the same LSN. Other blocks may push one of them
    // higher, which can only make this block look newer than it is.
    DirtmapSlots s = dirtmap_block_slots(h, block, nslots);
    uint64 zero = 0;
    // The exchange succeeds only while the value is zero, so the first mark in a new map sets
    // where its coverage begins and later marks leave it alone.
    pg_atomic_compare_exchange_u64(init_lsn_slot(), &zero, lsn);
    raise_slot(&slots()[s.s1], lsn);
    raise_slot(&slots()[s.s2], lsn);
    raise_slot(&slots()[s.s3], lsn);
}

XLogRecPtr qz3_dirtmap_init_lsn() {
    if (map == nullptr) {
        ereport(WARNING, (errmsg("qz3_dirtmap is disabled")));
        return InvalidXLogRecPtr;
    }
    return pg_atomic_read_u64(init_lsn_slot());
}

// Returns a bitmap of the blocks that may have changed since start_lsn. A file that is no data
// file, or whose fork is not recognized, gives an empty bitmap without any waiting, so callers
// must not read that as proof that nothing changed.
qz3_datapagemap *qz3_dirtmap_get_pagemap_for_file(XLogRecPtr start_lsn,
                                                  const crvbk_file_desc &file) {
    qz3_datapagemap *pm = static_cast<qz3_datapagemap *>(palloc0(sizeof(qz3_datapagemap)));
    if (map == nullptr)
        ereport(ERROR, (errmsg("qz3_dirtmap is disabled")));
    // Changes before the init LSN were never recorded, and answering would silently leave blocks
    // out.
    if (start_lsn < pg_atomic_read_u64(init_lsn_slot()))
        ereport(ERROR, (errmsg("Requested start_lsn is older than qz3_dirtmap init_lsn")));
    if (!file.data_file) {
        elog(LOG, "file %s isn't datafile", file.name);
        return pm;
    }
    int fork = crvbk_fork_number(file);
    if (fork < 0)
        return pm;
    // Has to come before the scan, otherwise slots could be read before the follower has raised
    // them.
    wait_for_feeder();
    // The key must be the same as the one used for marking, so a file without a tablespace in its
    // path is looked up under the default tablespace's oid.
    RelFileLocator locator{file.tablespace == 0 ? DEFAULTTABLESPACE_OID : file.tablespace,
                           file.database, file.relation};
    uint32 first = static_cast<uint32>(file.segment) * RELSEG_SIZE;
    // The first block's hash stands for the whole segment, because block_hash ignores the low 17
    // bits. Blocks from 262144 to 393215 in segment 2 all share it.
    uint64 h = block_hash(locator, static_cast<ForkNumber>(fork), first);
    pg_atomic_uint64 *s = slots();
    dirtmap_scan(
        h, nslots, first, file.size / BLCKSZ, start_lsn,
        [s](uint64 i) { return pg_atomic_read_u64(&s[i]); },
        [pm](uint32 block) { pagemap_add(pm, block); });
    return pm;
}

// Sends the result as rows of one page_number column. If nothing changed, the client still gets
// the column description, with no rows.
void qz3_dirtmap_get_changed_blocks(XLogRecPtr start_lsn, const crvbk_file_desc &file) {
    if (start_lsn == InvalidXLogRecPtr)
        ereport(ERROR, (errmsg("Invalid start_lsn in qz3_dirtmap_get_changed_blocks")));
    qz3_datapagemap *pm = qz3_dirtmap_get_pagemap_for_file(start_lsn, file);
    TupleDesc tupdesc = CreateTemplateTupleDesc(1);
    TupleDescInitBuiltinEntry(tupdesc, 1, "page_number", INT8OID, -1, 0);
    DestReceiver *dest = CreateDestReceiver(DestRemoteSimple);
    TupOutputState *out = begin_tup_output_tupdesc(dest, tupdesc, &TTSOpsVirtual);
    qz3_datapagemap_iterator it{pm, 0};
    uint64_t block;
    while (crvbk_next_changed_block(&it, &block)) {
        Datum value = Int64GetDatum(static_cast<int64>(block));
        bool isnull = false;
        do_tup_output(out, &value, &isnull);
    }
    end_tup_output(out);
}

// Finds the next set bit and remembers where to go on. For a bitmap byte of 5 the calls give block
// 0, then block 2, then false. A bitmap that was never allocated gives false at once.
bool crvbk_next_changed_block(void *iterator, uint64_t *block) {
    auto *it = static_cast<qz3_datapagemap_iterator *>(iterator);
    const qz3_datapagemap *pm = it->map;
    uint64 bits = static_cast<uint64>(pm->bitmapsize) * 8;
    while (pm->bitmap != nullptr && it->next_bit < bits) {
        // Moves on before the bit is tested, so the next call starts after the block just
        // returned.
        uint64 k = it->next_bit++;
        if (pm->bitmap[k / 8] & (1 << (k % 8))) {
            *block = k;
            return true;
        }
    }
    return false;
}

// Saves the image while marks may still be arriving. No lock is needed, since slots only rise and
// any mark after resume_lsn is made again when the follower restarts from there. A failed step
// raises an error and leaves the previous map file in place.
void qz3_dirtmapCheckpoint(XLogRecPtr resume_lsn) {
    // Static because 64,000 bytes is a lot for the stack; for the same reason the function must
    // not be entered twice at once within a process.
    static uint64 buffer[kChunkEntries];
    elog(DEBUG1, "qz3_dirtmap checkpoint");
    memset(buffer, 0, sizeof buffer);
    if (map_bytes == 0)
        return;
    if (map == nullptr)
        ereport(ERROR, (errmsg("qz3_dirtmap checkpoint: map is not loaded at checkpoint time")));
    elog(DEBUG1, "qz3_dirtmap checkpoint: started");
    int fd = OpenTransientFile(kMapTmpFile, O_WRONLY | O_CREAT | O_TRUNC | PG_BINARY);
    if (fd < 0)
        ereport(ERROR,
                (errcode_for_file_access(),
                 errmsg("qz3_dirtmap checkpoint: could not create file \"%s\": %m", kMapTmpFile)));
    pg_crc32c crc;
    INIT_CRC32C(crc);
    // Checksums and writes the same bytes, so the stored checksum matches the file even when slots
    // change in shared memory meanwhile. That is why slots are copied to the buffer first.
    auto write_chunk = [&](const void *data, size_t n) {
        COMP_CRC32C(crc, data, n);
        errno = 0;
        if (write(fd, data, n) != static_cast<ssize_t>(n)) {
            if (errno == 0)
                errno = ENOSPC;
            ereport(ERROR, (errcode_for_file_access(),
                            errmsg("could not write file \"%s\": %m", kMapTmpFile)));
        }
    };
    // Magic and version, which do not change once the image is set up, so they can be written
    // directly from shared memory.
    write_chunk(map, 8);
    uint64 zero = 0;
    // Nothing has been marked yet, so the map's coverage starts at the current position. The
    // exchange gives way to a mark that sets the value at the same moment, and the value is read
    // again below.
    if (pg_atomic_read_u64(init_lsn_slot()) == 0) {
        XLogRecPtr now =
            RecoveryInProgress() ? GetXLogReplayRecPtr(nullptr) : GetXLogInsertRecPtr();
        if (pg_atomic_compare_exchange_u64(init_lsn_slot(), &zero, now))
            elog(DEBUG1, "qz3_dirtmap setting new init_lsn: %X/%X", CRV_LSN_ARGS(now));
    }
    size_t j = 0;
    // The init LSN takes the first place in the buffer because it directly precedes the slots in
    // the image. The first full chunk therefore carries 7999 slots; a map of 8000 would leave one
    // for the final write.
    buffer[j++] = pg_atomic_read_u64(init_lsn_slot());
    pg_atomic_uint64 *s = slots();
    for (uint64 i = 0; i < nslots; i++) {
        buffer[j++] = pg_atomic_read_u64(&s[i]);
        if (j == kChunkEntries) {
            elog(DEBUG5,
                 "qz3_dirtmap checkpoint: i %lu, j %lu, writesz %zu DirtmapContentNblocks %lu",
                 static_cast<unsigned long>(i + 1), static_cast<unsigned long>(j), sizeof buffer,
                 static_cast<unsigned long>(nslots));
            write_chunk(buffer, sizeof buffer);
            j = 0;
        }
    }
    if (j > 0) {
        elog(DEBUG5,
             "qz3_dirtmap checkpoint: final i %lu, j %lu, writesz %zu DirtmapContentNblocks %lu",
             static_cast<unsigned long>(nslots), static_cast<unsigned long>(j), j * 8,
             static_cast<unsigned long>(nslots));
        write_chunk(buffer, j * 8);
    }
    FIN_CRC32C(crc);
    errno = 0;
    // Written without write_chunk, since the trailer must not be part of the checksum it holds.
    if (write(fd, &crc, 4) != 4) {
        if (errno == 0)
            errno = ENOSPC;
        ereport(ERROR,
                (errcode_for_file_access(),
                 errmsg("qz3_dirtmap checkpoint: could not write file \"%s\": %m", kMapTmpFile)));
    }
    // The data must be on disk before the rename, or a crash could leave the final name pointing
    // at incomplete content.
    if (pg_fsync(fd) != 0)
        ereport(ERROR,
                (errcode_for_file_access(),
                 errmsg("qz3_dirtmap checkpoint: could not fsync file \"%s\": %m", kMapTmpFile)));
    if (CloseTransientFile(fd) != 0)
        ereport(ERROR,
                (errcode_for_file_access(),
                 errmsg("qz3_dirtmap checkpoint: could not close file \"%s\": %m", kMapTmpFile)));
    durable_rename(kMapTmpFile, kMapFile, ERROR);
    struct stat st;
    // The same size test is made on loading, so a mismatch shows up now and not at the next start.
    if (stat(kMapFile, &st) != 0 || static_cast<size_t>(st.st_size) != image_bytes())
        ereport(
            ERROR,
            (errmsg("qz3_dirtmap checkpoint: stat_buf.st_size != qz3_dirtmap_map_size %zu != %zu",
                    static_cast<size_t>(st.st_size), image_bytes())));
    // Written after the map: a crash in between leaves an older position,
    // and following the WAL again from there only raises slots once more.
    write_pos_file(resume_lsn);
    elog(DEBUG1, "qz3_dirtmap checkpoint: completed");
}

// Works out tablespace and database from a path relative to the data directory, then marks every
// relation file in it. "base/16384" gives the default tablespace and database 16384. Under
// pg_tblspc the tablespace oid follows the prefix, and the database oid follows the server's
// version directory.
void qzk3_dirtmap_copydir_hook(const char *path, XLogRecPtr lsn) {
    elog(DEBUG1, "qzk3_dirtmap_copydir_hook: path %s", path);
    Oid spc = InvalidOid, db = InvalidOid;
    if (strncmp(path, "global/", 7) == 0) {
        // Shared relations belong to no database, so db stays 0 here.
        spc = GLOBALTABLESPACE_OID;
    } else if (strncmp(path, "base/", 5) == 0) {
        spc = DEFAULTTABLESPACE_OID;
        db = leading_oid(path + 5);
    } else if (strncmp(path, "pg_tblspc/", 10) == 0) {
        spc = leading_oid(path + 10);
        const char *v = strstr(path, TABLESPACE_VERSION_DIRECTORY);
        // The database oid is read only if something follows the version directory; the added 1
        // skips the slash.
        if (v != nullptr && v[strlen(TABLESPACE_VERSION_DIRECTORY)] != '\0')
            db = leading_oid(v + strlen(TABLESPACE_VERSION_DIRECTORY) + 1);
    }
    elog(DEBUG1, "qzk3_dirtmap_copydir_hook: spcOid %u, dbOid %u", spc, db);
    qz3_dirtmap_walkdir(path, spc, db, lsn);
}

// Zero tells the follower that no saved position exists, either because the map is new or because
// it is off.
XLogRecPtr qz3_dirtmap_resume_lsn() {
    return feed ? pg_atomic_read_u64(&feed->resume) : InvalidXLogRecPtr;
}

void qz3_dirtmap_restart(XLogRecPtr start) {
    // The map can no longer be brought up to date: start a new one, complete
    // from `start` on.  Backups that ask for older changes then fail.
    init_image();
    // Set right after the image is cleared, as init_image leaves zero there and the next mark
    // would otherwise fix a later beginning.
    pg_atomic_write_u64(init_lsn_slot(), start);
    pg_atomic_write_u64(&feed->resume, start);
    // Written directly and not through qz3_dirtmap_set_progress, which would ignore a start below
    // the earlier progress. It comes last, after the header is in place, because it is what
    // waiting queries look at.
    pg_atomic_write_u64(&feed->progress, start);
}

// Progress moves only forward through this call. Reading and writing are separate steps, so it
// relies on a single process reporting, and every record before upto must already be marked.
void qz3_dirtmap_set_progress(XLogRecPtr upto) {
    if (pg_atomic_read_u64(&feed->progress) < upto)
        pg_atomic_write_u64(&feed->progress, upto);
}

// The latch must stay valid for as long as it is registered, because other processes set it.
// Passing null makes queries wait without waking anyone.
void qz3_dirtmap_set_feeder_latch(void *latch) { feed->feeder_latch = static_cast<Latch *>(latch); }
