// Preparation of a tablespace location before the server creates its
// directories.  A global tablespace that was dropped on one group and made
// again at the same location may find what the old one left there: a link
// under pg_tblspc that no tablespace owns any more, or a version directory
// holding only the compression file.  Both are cleared, and a missing
// location directory is created, so that the creation succeeds on every
// group.  Only what the server itself made is ever removed.
#include "quillet.hpp"
#include "seams.hpp"
#include "sql_runner/tablespace_location.hpp"
#include "host/quillet_host.hpp"
#include "host/utility_chain.hpp"

CRV_PG_BEGIN
#include "access/genam.h"
#include "access/table.h"
#include "access/xact.h"
#include "access/xlogutils.h"
#include "catalog/catalog.h"
#include "catalog/catversion.h"
#include "catalog/pg_tablespace.h"
#include "common/relpath.h"
#include "commands/tablespace.h"
#include "common/file_perm.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "storage/fd.h"
#include "utils/acl.h"
#include "utils/fmgroids.h"
#include "utils/snapmgr.h"
CRV_PG_END

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace quillet {

namespace {

constexpr size_t kLinkTargetSize = 1024;
constexpr const char *kCompressionFile = "pg_compression";

crv::host::pre_create_tablespace_directories_hook_type prev_pre_create_hook = nullptr;
ProcessUtility_hook_type prev_process_utility = nullptr;

bool all_digits(const char *name) {
    if (*name == '\0')
        return false;
    for (const char *p = name; *p != '\0'; p++)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// The link target names the location, allowing one trailing "/" on it.
bool link_points_at(const char *target, const char *location) {
    size_t target_len = strlen(target);
    size_t location_len = strlen(location);
    return strncmp(target, location, target_len) == 0 && location_len >= target_len &&
           location_len - target_len <= 1 &&
           (location_len == target_len || location[target_len] == '/');
}

// A tablespace whose creation has not committed yet owns its link as well:
// its catalog row is read with a dirty snapshot, which shows rows of
// transactions still in progress.
bool link_is_live(const char *entry) {
    if (InRecovery)
        return false;
    Oid spcoid = static_cast<Oid>(strtoul(entry, nullptr, 10));
    if (spcoid == InvalidOid)
        return false;
    Relation catalog = table_open(TableSpaceRelationId, AccessShareLock);
    ScanKeyData key;
    ScanKeyInit(&key, Anum_pg_tablespace_oid, BTEqualStrategyNumber, F_OIDEQ,
                ObjectIdGetDatum(spcoid));
    SnapshotData dirty;
    InitDirtySnapshot(dirty);
    SysScanDesc scan = systable_beginscan(catalog, TablespaceOidIndexId, true, &dirty, 1, &key);
    bool live = HeapTupleIsValid(systable_getnext(scan));
    systable_endscan(scan);
    table_close(catalog, AccessShareLock);
    return live;
}

}  // namespace

bool Qlet_remove_tablespace_orphaned_links(const char *location) {
    DIR *dir = AllocateDir("pg_tblspc");
    if (dir == nullptr)
        ereport(ERROR, (errcode_for_file_access(), errmsg("could not read pg_tblspc: %m")));
    bool none_live = true;
    struct dirent *entry;
    while ((entry = ReadDir(dir, "pg_tblspc")) != nullptr) {
        if (!all_digits(entry->d_name))
            continue;
        char path[MAXPGPATH];
        snprintf(path, sizeof(path), "pg_tblspc/%s", entry->d_name);
        struct stat st;
        if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode))
            continue;
        char target[kLinkTargetSize];
        ssize_t len = readlink(path, target, sizeof(target));
        if (len < 0) {
            ereport(WARNING, (errcode_for_file_access(),
                              errmsg("could not read symbolic link \"%s\": %m", path)));
            continue;
        }
        if (static_cast<size_t>(len) >= sizeof(target)) {
            ereport(WARNING, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                              errmsg("symbolic link \"%s\" target is too long", path)));
            continue;
        }
        target[len] = '\0';
        if (!link_points_at(target, location))
            continue;
        if (link_is_live(entry->d_name)) {
            none_live = false;
            continue;
        }
        if (unlink(path) == 0)
            ereport(NOTICE, (errmsg("Orphaned link \"%s\" removed", path), errhidestmt(true),
                             errhidecontext(true)));
        else
            ereport(WARNING, (errmsg("could not remove symbolic link \"%s\"", path)));
    }
    FreeDir(dir);
    return none_live;
}

void Qlet_cleanup_tablespace_location(const char *location) {
    char version_dir[MAXPGPATH];
    snprintf(version_dir, sizeof(version_dir), "%s/%s", location, TABLESPACE_VERSION_DIRECTORY);
    // Only a real directory: a link there would lead the removal elsewhere.
    struct stat st;
    if (lstat(version_dir, &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    DIR *dir = AllocateDir(version_dir);
    if (dir == nullptr)
        return;
    struct dirent *entry;
    bool only_compression = true;
    while ((entry = ReadDirExtended(dir, version_dir, LOG)) != nullptr) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        if (strcmp(entry->d_name, kCompressionFile) != 0) {
            only_compression = false;
            break;
        }
    }
    FreeDir(dir);
    if (!only_compression)
        return;
    char file[MAXPGPATH];
    snprintf(file, sizeof(file), "%s/%s", version_dir, kCompressionFile);
    if (unlink(file) != 0 && errno != ENOENT) {
        ereport(WARNING,
                (errcode_for_file_access(), errmsg("could not remove file \"%s\": %m", file)));
        return;
    }
    if (rmdir(version_dir) != 0)
        ereport(WARNING, (errcode_for_file_access(),
                          errmsg("could not remove directory \"%s\": %m", version_dir)));
    else
        ereport(NOTICE, (errmsg("empty tablespace directory \"%s\" removed", version_dir),
                         errhidestmt(true), errhidecontext(true)));
}

int qlet_pre_create_directories_hook(const char *location, Oid spcoid) {
    // The server keeps the canonical path: another spelling of a live
    // location ("//", "/./", a trailing "/") must still be seen as that one.
    char *path = pstrdup(location);
    canonicalize_path(path);
    if (path[0] == '/') {
        // The server would follow a link placed at the location itself and
        // put the tablespace wherever it points; the clearing below would
        // follow it too.
        struct stat st;
        if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
            ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                            errmsg("tablespace location \"%s\" is a symbolic link", location)));
    }
    if (Qlet_remove_tablespace_orphaned_links(path))
        Qlet_cleanup_tablespace_location(path);
    if (path[0] == '/') {
        int status = pg_check_dir(path);
        if (status == 0) {
            char *dir = pstrdup(path);
            if (pg_mkdir_p(dir, pg_dir_create_mode) != 0)
                ereport(ERROR, (errcode_for_file_access(),
                                errmsg("could not create directory \"%s\": %m", location)));
            pfree(dir);
        } else if (status < 0) {
            ereport(ERROR,
                    (errcode_for_file_access(),
                     errmsg("failed to get \"%s\" directory status, OS error: %m", location)));
        }
    }
    pfree(path);
    return prev_pre_create_hook != nullptr ? prev_pre_create_hook(location, spcoid) : 0;
}

namespace {

// What the server's CREATE TABLESPACE checks before it creates directories:
// a refused statement leaves nothing behind.  Each failing check is left to
// the server, which reports it in its own words.
bool server_would_create(const CreateTableSpaceStmt *stmt, ProcessUtilityContext context) {
    if (context != PROCESS_UTILITY_TOPLEVEL || IsTransactionBlock() || !superuser())
        return false;
    if (stmt->owner != nullptr && !OidIsValid(get_rolespec_oid(stmt->owner, true)))
        return false;
    if (stmt->location == nullptr || stmt->location[0] == '\0')
        return false;
    char *location = pstrdup(stmt->location);
    canonicalize_path(location);
    bool refused = strchr(location, '\'') != nullptr || !is_absolute_path(location) ||
                   strlen(location) + 1 + strlen(TABLESPACE_VERSION_DIRECTORY) + 1 + OIDCHARS + 1 +
                           OIDCHARS + 1 + FORKNAMECHARS + 1 + OIDCHARS >
                       MAXPGPATH;
    pfree(location);
    if (refused)
        return false;
    if (!allowSystemTableMods && IsReservedName(stmt->tablespacename))
        return false;
    return !OidIsValid(get_tablespace_oid(stmt->tablespacename, true));
}

// Stock servers have no call of the hook: it is made here, once the
// server's own checks would pass.
void PreCreateTablespaceUtility(PlannedStmt *pstmt, const char *query, bool read_only_tree,
                                ProcessUtilityContext context, ParamListInfo params,
                                QueryEnvironment *env, DestReceiver *dest, QueryCompletion *qc) {
    if (IsA(pstmt->utilityStmt, CreateTableSpaceStmt) &&
        crv::host::pre_create_tablespace_directories_hook != nullptr) {
        auto *stmt = castNode(CreateTableSpaceStmt, pstmt->utilityStmt);
        if (server_would_create(stmt, context))
            (void)crv::host::pre_create_tablespace_directories_hook(stmt->location, InvalidOid);
    }
    crv::host::run_previous_utility(prev_process_utility, pstmt, query, read_only_tree, context,
                                    params, env, dest, qc);
}

}  // namespace

void InstallPreCreateTablespaceHook() {
    prev_pre_create_hook = crv::host::pre_create_tablespace_directories_hook;
    crv::host::pre_create_tablespace_directories_hook = qlet_pre_create_directories_hook;
    prev_process_utility = ProcessUtility_hook;
    ProcessUtility_hook = PreCreateTablespaceUtility;
}

}  // namespace quillet
