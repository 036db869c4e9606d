// Walking the data directory for a backup (see sender.hpp).
#include "sender.hpp"

#include <sys/stat.h>

#include "dirtmap.hpp"
#include "encoder_binding.hpp"

CRV_PG_BEGIN
#include "common/hashfn.h"
#include "miscadmin.h"
#include "port.h"
#include "storage/fd.h"
CRV_PG_END

namespace {

// Directories sent empty: their contents are rebuilt or not needed.
const char *const kEmptiedDirs[] = {"pg_wal",      "pg_stat_tmp",    "pgsql_tmp", "pg_replslot",
                                    "pg_dynshmem", "pg_notify",      "pg_serial", "pg_snapshots",
                                    "pg_subtrans", "pgsql_job_cache"};

// Compared with the bare file name, so an entry is left out at any depth of the walk, not only at
// the top.
const char *const kExcludedFiles[] = {
    "postgresql.auto.conf.tmp",
    "current_logfiles.tmp",
    "backup_label",
    "tablespace_map",
    "backup_manifest",
    "dirtmap.map.mmap",
    "dirtmap.map",
    "dirtmap.map.tmp",
    "qz3_dirtmap.map.mmap",
    "qz3_dirtmap.map",
    "qz3_dirtmap.map.tmp",
    // the changed-block map's resume position and its temporary file
    "qz3_dirtmap.map.pos",
    "qz3_dirtmap.map.pos.tmp",
};

bool in_list(const char *name, const char *const *list, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (strcmp(name, list[i]) == 0)
            return true;
    return false;
}

bool excluded_file(const char *name) {
    // A prefix match, so names with a suffix, such as pg_internal.init.1234, are left out too; the
    // list below needs the whole name.
    return strncmp(name, "pg_internal.init", strlen("pg_internal.init")) == 0 ||
           in_list(name, kExcludedFiles, lengthof(kExcludedFiles));
}

const char *last_component(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void ensure_encoder() { crvbk_load_encoder(); }

// The character after the root must end the path or be a slash; otherwise /data2 would count as
// being under /data.
bool under(const char *resolved, const char *root) {
    size_t n = strlen(root);
    return strncmp(resolved, root, n) == 0 && (resolved[n] == '/' || resolved[n] == '\0');
}

// The path resolved (malloc'd), or when it does not resolve, the nearest
// directory above it that does; the data directory when none does.
char *resolve_nearest_existing(const char *path) {
    char *prefix = pstrdup(path);
    // Each round cuts the last component: base/5/x, then base/5, then base. When no slash is left
    // and nothing resolved, the working directory is used, so the process must be running in the
    // data directory.
    for (;;) {
        char *resolved = realpath(prefix, nullptr);
        char *slash = strrchr(prefix, '/');
        if (resolved != nullptr || slash == nullptr) {
            pfree(prefix);
            // This memory comes from realpath, hence malloc, and the caller must release it with
            // free, not pfree.
            return resolved != nullptr ? resolved : realpath(".", nullptr);
        }
        *slash = '\0';
    }
}

}  // namespace

// The result points into path, so it must not be used after path is gone.
crvbk_file_desc crvbk_parse_file_path(const char *path, bool is_external) {
    crvbk_file_desc desc;
    crvbk_parse_file_path_into(path, is_external, TABLESPACE_VERSION_DIRECTORY, &desc);
    return desc;
}

void crvbk_check_request_path(const char *path) {
    if (is_absolute_path(path))
        ereport(ERROR,
                (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE), errmsg("absolute path not allowed")));
    // Judged in its canonical form: "base/5/../../../X" climbs out as "../X"
    // does, whether X exists or not.
    char *canonical = pstrdup(path);
    // canonicalize_path edits its argument in place, which is why a copy is passed; the original
    // spelling is still needed for resolving and for the message.
    canonicalize_path(canonical);
    if (path_contains_parent_reference(canonical))
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("reference to parent directory (\"..\") not allowed")));
    pfree(canonical);
    // What does not exist is judged by the nearest directory above it that
    // does, so that a link leading out is refused alike for present and
    // absent files behind it.
    char *resolved = resolve_nearest_existing(path);
    char *root = nullptr;
    const char *rest = strncmp(path, "./", 2) == 0 ? path + 2 : path;
    // A tablespace normally lies outside the data directory behind a link, so its own target
    // becomes the permitted root. For pg_tblspc/16400/x that is whatever pg_tblspc/16400 resolves
    // to.
    if (strncmp(rest, "pg_tblspc/", 10) == 0) {
        const char *p = rest + 10;
        size_t digits = strspn(p, "0123456789");
        if (digits > 0 && p[digits] == '/') {
            char *link = pnstrdup(rest, 10 + digits);
            root = realpath(link, nullptr);
            pfree(link);
        }
    }
    // Also reached when the tablespace link does not resolve; the path is then held to the data
    // directory.
    if (root == nullptr)
        root = realpath(".", nullptr);
    // Decided before the two frees and reported after them: ereport(ERROR) does not return, and
    // malloc'd memory is not reclaimed by the server's memory contexts.
    bool inside = resolved != nullptr && root != nullptr && under(resolved, root);
    free(resolved);
    free(root);
    if (!inside)
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("path \"%s\" must be in or below the data directory", path)));
}

namespace {

// An entry removed after the directory was read (DROP TABLE, TRUNCATE and
// VACUUM FULL unlink files while a backup runs; DROP DATABASE whole
// directories): skipped, as pg_basebackup does, since replay of the WAL
// from the backup's start removes or rebuilds it anyway.
bool vanished() { return errno == ENOENT || errno == ENOTDIR; }

void send_dir(const char *path, crvbk_options *opts, bool is_external, bool missing_ok);

}  // namespace

// The starting directory must exist, so missing_ok is false here; the recursive calls pass true
// because entries below may disappear while the walk runs.
void crvbkSendDir(const char *path, crvbk_options *opts, bool is_external) {
    send_dir(path, opts, is_external, false);
}

namespace {

// Walks depth first and announces a directory to the encoder before anything inside it. It does
// not look at the worker settings, so each parallel worker sends the directories, while
// crvbkSendFile divides the files.
void send_dir(const char *path, crvbk_options *opts, bool is_external, bool missing_ok) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        // vanished() reads errno, so nothing that could change it may come between the failing
        // call and this test.
        if (missing_ok && vanished())
            return;
        ereport(ERROR,
                (errcode_for_file_access(), errmsg("could not stat directory \"%s\": %m", path)));
    }
    // lstat does not follow links, so an external directory given as a link needs a second look at
    // its target with stat.
    if (is_external && !S_ISDIR(st.st_mode)) {
        struct stat target;
        if (!(S_ISLNK(st.st_mode) && stat(path, &target) == 0 && S_ISDIR(target.st_mode)))
            ereport(ERROR,
                    (errcode_for_file_access(), errmsg("--external-dirs option \"%s\": directory "
                                                       "or symbolic link to a directory expected",
                                                       path)));
    }
    ensure_encoder();
    // The data directory itself is the root of the backup and is not announced.
    if (strcmp(path, ".") != 0)
        crvbk_encoder.encoder_send_directory(path, st.st_mode);

    bool emptied = in_list(last_component(path), kEmptiedDirs, lengthof(kEmptiedDirs));
    // Matches only a walk that started at ".", whose children are spelled with "./"; external
    // directories of the same name are handled as ordinary ones.
    bool in_tblspc = strcmp(path, "./pg_tblspc") == 0;
    DIR *dir = AllocateDir(path);
    // Any other failure falls through with a null dir: ReadDir then raises the error, using the
    // errno that AllocateDir left.
    if (dir == nullptr && missing_ok && vanished())
        return;
    struct dirent *de;
    while ((de = ReadDir(dir, path)) != nullptr) {
        CHECK_FOR_INTERRUPTS();
        const char *name = de->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(name, ".DS_Store") == 0)
            continue;
        // Entries of an emptied directory are neither examined nor descended into; only the
        // directory itself goes to the encoder.
        if (emptied) {
            char canonical[1024];
            strlcpy(canonical, path, sizeof canonical);
            canonicalize_path(canonical);
            crvbk_encoder.encoder_send_directory(canonical, 0750);
            continue;
        }
        char full[MAXPGPATH];
        int rc = snprintf(full, sizeof full, "%s/%s", path, name);
        // snprintf returns the length it wanted to write, so a value at or above the buffer size
        // means the path was cut and might name something else.
        if (rc < 0 || rc >= static_cast<int>(sizeof full))
            ereport(ERROR, (errcode_for_file_access(), errmsg("snprintf return code %d", rc)));
        // Matches by prefix. Temporary directories are sent without their contents, and temporary
        // files are dropped.
        if (strncmp(name, "pgsql_tmp", 9) == 0) {
            struct stat tmp;
            if (lstat(full, &tmp) != 0) {
                if (vanished())
                    continue;
                ereport(ERROR,
                        (errcode_for_file_access(), errmsg("could not stat \"%s\": %m", full)));
            }
            if (S_ISDIR(tmp.st_mode)) {
                elog(DEBUG1, "Writing temporary dir %s", full);
                crvbk_encoder.encoder_send_directory(full, tmp.st_mode);
            }
            continue;
        }
        if (excluded_file(name)) {
            elog(DEBUG1, "file \"%s\" excluded from backup", name);
            continue;
        }
        // Skipped by the walk only; crvbkSendFile has no such test, so a direct call with this
        // path still sends the file.
        if (strcmp(full, "./global/pg_control") == 0)
            continue;
        if (in_tblspc) {
            struct stat link;
            // Only links are treated as tablespaces here. Any other entry, or a failed lstat,
            // continues to the general handling below.
            if (lstat(full, &link) == 0 && S_ISLNK(link.st_mode)) {
                // Only this server version's subdirectory is walked, since a tablespace location
                // may also hold directories of other server versions.
                char *version_dir = psprintf("%s/%s", full, TABLESPACE_VERSION_DIRECTORY);
                struct stat vst;
                if (lstat(version_dir, &vst) != 0) {
                    if (vanished())
                        continue;  // a tablespace dropped meanwhile
                    ereport(ERROR, (errcode_for_file_access(),
                                    errmsg("could not stat tablespace directory \"%s\": %m",
                                           version_dir)));
                }
                // Passed as not external, so that relation files in the tablespace are still
                // recognised as data files.
                send_dir(version_dir, opts, false, true);
                pfree(version_dir);
                continue;
            }
        }
        struct stat entry;
        // stat follows links, so a link to a directory is walked like a directory and a link to a
        // file is sent with the size of its target.
        if (stat(full, &entry) != 0) {
            if (vanished()) {
                elog(DEBUG1, "file \"%s\" removed during the backup, skipped", full);
                continue;
            }
            ereport(ERROR,
                    (errcode_for_file_access(), errmsg("could not stat file \"%s\": %m", full)));
        }
        if (S_ISDIR(entry.st_mode))
            send_dir(full, opts, is_external, true);
        else
            crvbkSendFile(full, opts, entry.st_size, is_external);
    }
    FreeDir(dir);
}

}  // namespace

int crvbkSendFile(const char *path, crvbk_options *opts, int64 size, bool is_external) {
    if (strstr(path, "postmaster.pid") != nullptr)
        return 0;
    if (opts->total_workers > 1) {
        // The share is chosen from the path text alone, so workers need no coordination but must
        // spell each path identically. With 3 workers, a hash of 7 belongs to worker 1.
        uint32 h = hash_bytes(reinterpret_cast<const unsigned char *>(path), strlen(path));
        if (h % static_cast<uint32>(opts->total_workers) != static_cast<uint32>(opts->worker_num))
            return 0;
    }
    crvbk_file_desc file = crvbk_parse_file_path(path, is_external);
    // A negative size means it is not known. The description gets 0, but the original value is
    // kept for the changed-block case below.
    file.size = size < 0 ? 0 : static_cast<uint64>(size);
    ensure_encoder();
    int fork = crvbk_fork_number(file);
    // Free space and visibility map forks count as data files yet are sent whole, so only main
    // forks reach the switch.
    if (!file.data_file || fork == 1 || fork == 2) {
        crvbk_encoder.encoder_send_file(path, opts->compress_alg, opts->compress_lvl);
        return 0;
    }
    switch (opts->incr_mode) {
    // Both modes send the file without a block iterator; only the changed-block mode below
    // supplies one.
    case CRVBK_INCR_FULL:
    case CRVBK_INCR_DELTA:
        crvbk_encoder.encoder_send_data_file(path, opts->compress_alg, opts->compress_lvl, nullptr,
                                             nullptr);
        break;
    case CRVBK_INCR_DIRTMAP:
        // Without a known size no page map is requested, and the call is the same as for a full
        // backup.
        if (size >= 0) {
            qz3_datapagemap *pm = qz3_dirtmap_get_pagemap_for_file(opts->start_lsn, file);
            // The iterator lives on this stack frame and starts at position 0, so it is valid only
            // during the encoder call.
            qz3_datapagemap_iterator it{pm, 0};
            crvbk_encoder.encoder_send_data_file(path, opts->compress_alg, opts->compress_lvl, &it,
                                                 crvbk_next_changed_block);
        } else {
            crvbk_encoder.encoder_send_data_file(path, opts->compress_alg, opts->compress_lvl,
                                                 nullptr, nullptr);
        }
        break;
    case CRVBK_INCR_SUMMARY:
        // ereport(ERROR) does not return, so these cases need no break and cannot run into one
        // another.
        ereport(ERROR, (errmsg("walsummarizer incremental backups are not supported yet")));
    case CRVBK_INCR_COMBO:
        ereport(ERROR, (errmsg("combined (walsummarizer + qz3_dirtmap) incremental backups are not "
                               "supported yet")));
    case CRVBK_INCR_AUTO:
        ereport(ERROR, (errmsg("AUTO incremental backups are not supported yet")));
    default: ereport(ERROR, (errmsg("Unrecognised backup mode: %d", opts->incr_mode)));
    }
    return 0;
}
