// The backup commands: start_backup, copy_files, stop_backup,
// dirtmap_get_changed_blocks and just-noop.
#include "bindump.hpp"

#include <sys/stat.h>

#include "dirtmap.hpp"
#include "encoder_binding.hpp"
#include "sender.hpp"

// Physical backup runs here as a sequence of replication commands: start_backup opens the server's
// backup, creates a slot and sends the opening metadata, copy_files sends the data directory, and
// stop_backup closes the backup and sends what remains. The connection's module state carries the
// label text and start position between them, while the server's backup record and the slot name
// are kept for the process. Output passes through the encoder between CopyOutResponse and
// CopyDone, with the packed buffer flushed before CopyDone. Two further commands stand apart: one
// echoes its options, the other lists one file's changed blocks.
CRV_PG_BEGIN
#include "access/heapam.h"
#include "access/htup_details.h"
#include "access/multixact.h"
#include "access/table.h"
#include "access/tableam.h"
#include "access/transam.h"
#include "access/xlog.h"
#include "access/xlog_internal.h"
#include "access/xlogbackup.h"
#include "catalog/pg_database.h"
#include "commands/defrem.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "nodes/value.h"
#include "replication/slot.h"
#include "storage/fd.h"
#include "storage/procarray.h"
#include "utils/backend_progress.h"
#include "utils/memutils.h"
#include "utils/pg_lsn.h"
#include "storage/ipc.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"
CRV_PG_END

namespace {

// An element of the tablespace list the server's backup start returns.  Its
// declaration lives in a server header that is not installed for extensions
// (backup/basebackup.h); the layout is the server's.
struct ServerTablespaceInfo {
    // Only oid and path are read here, but the other fields must stay, in this order, so that the
    // offsets match what the server filled in.
    Oid oid;
    char *path;
    char *rpath;
    int64 size;
};

// The host's backup record, kept for the life of the process.
BackupState *backup_state = nullptr;
// The slot start_backup made, while its backup runs; dropped at exit if the
// client goes away before stop_backup.
char created_slot[NAMEDATALEN];
// before_shmem_exit adds an entry on every call, so this keeps repeated backups on one connection
// from registering the callback again.
bool exit_callback_registered = false;

// Runs while the process is leaving but shared memory is still attached, which dropping a slot
// needs. An empty created_slot means there is nothing to clean up, either because no slot was made
// or because drop_slot has already cleared the name.
void drop_unfinished_slot(int, Datum) {
    if (created_slot[0] == '\0')
        return;
    // Only a slot this process still holds, and whose name matches, is dropped; a slot acquired
    // for another purpose is left alone.
    if (MyReplicationSlot != nullptr &&
        strcmp(NameStr(MyReplicationSlot->data.name), created_slot) == 0)
        ReplicationSlotDropAcquired();
    created_slot[0] = '\0';
}

// Shared by start_backup and copy_files, since directories outside the data directory are sent by
// stop_backup alone.
void refuse_externals(const crvbk_options &opts, const char *message) {
    if (opts.externals != NIL)
        ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR), errmsg("%s", message)));
}

// Externals name directories outside the data directory: only a superuser's
// setting lets a backup read them.
void check_externals_allowed(const crvbk_options &opts) {
    if (opts.externals != NIL && !crvbk_allow_externals)
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("option \"externals\" is not allowed"),
                        errhint("A superuser can allow it with crv_bindump.allow_externals.")));
}

// The common start of the three backup commands: the connection's state and
// the command's options.
crvbk_module_state *begin_command(void **state, List *options, const char *name,
                                  crvbk_options *opts) {
    auto *s = static_cast<crvbk_module_state *>(*state);
    if (s == nullptr)
        elog(ERROR, "crv_bindump module state is not initialized");
    // Options are parsed before the permission check, which needs to see opts->externals.
    crvbk_read_options(options, opts);
    elog(DEBUG1, "crv_bindump %s invoked", name);
    check_externals_allowed(*opts);
    return s;
}

// Joins two parallel lists into the array form the encoder takes, so both must have the same
// length and order. The names are borrowed pointers, not copies, and must stay allocated until the
// encoder call returns. Empty lists give a list with count 0.
qz3_object_list *object_list(List *oids, List *names) {
    int n = list_length(oids);
    auto *list = static_cast<qz3_object_list *>(palloc0(QZ3_OBJECT_LIST_SIZE(n)));
    list->count = n;
    for (int i = 0; i < n; i++) {
        QZ3_OBJECT_LIST_ITEMS(list)[i].oid = list_nth_oid(oids, i);
        QZ3_OBJECT_LIST_ITEMS(list)[i].name = static_cast<const char *>(list_nth(names, i));
    }
    return list;
}

// Reads pg_database directly with a catalog scan and sends every row it sees, without filtering
// out templates or databases that refuse connections.
void send_databases() {
    List *oids = NIL, *names = NIL;
    Relation rel = table_open(DatabaseRelationId, AccessShareLock);
    TableScanDesc scan = table_beginscan_catalog(rel, 0, nullptr);
    HeapTuple tuple;
    while ((tuple = heap_getnext(scan, ForwardScanDirection)) != nullptr) {
        auto *db = reinterpret_cast<Form_pg_database>(GETSTRUCT(tuple));
        oids = lappend_oid(oids, db->oid);
        // The tuple is valid only until the next heap_getnext, so the name has to be copied to
        // outlast the loop.
        names = lappend(names, pstrdup(NameStr(db->datname)));
    }
    table_endscan(scan);
    table_close(rel, AccessShareLock);
    crvbk_encoder.encoder_send_databases(object_list(oids, names));
}

// Creates the physical slot that holds back WAL removal while the backup runs. An existing slot of
// that name is an error rather than being reused, because stop_backup later drops the slot by
// name.
void create_slot(const crvbk_options &opts) {
    if (SearchNamedReplicationSlot(opts.replication_slot, true) != nullptr)
        ereport(ERROR, (errmsg("Replication slot %s already exists for current connection",
                               opts.replication_slot)));
    CheckSlotRequirements();
    CheckSlotPermissions();
    ReplicationSlotCreate(opts.replication_slot, false,
                          opts.perm_slot ? RS_PERSISTENT : RS_TEMPORARY, false, false, false);
    // Recorded as soon as the slot exists and before WAL is reserved, so the exit callback already
    // knows the name if a later step fails.
    strlcpy(created_slot, opts.replication_slot, sizeof created_slot);
    if (!exit_callback_registered) {
        before_shmem_exit(drop_unfinished_slot, 0);
        exit_callback_registered = true;
    }
    ereport(LOG, (errmsg("Replication slot \"%s\" created", opts.replication_slot)));
    // A new slot holds no WAL until a position is reserved; marking it dirty then makes the save
    // below write that position out.
    ReplicationSlotReserveWal();
    ReplicationSlotMarkDirty();
    // The server keeps only persistent slots on disk.
    if (opts.perm_slot)
        ReplicationSlotSave();
}

// The name comes from this command's own options, so stop_backup must be given the same
// replication_slot as start_backup. Permanent slots are dropped here just like temporary ones.
void drop_slot(const crvbk_options &opts) {
    // ReplicationSlotDrop acquires the slot itself and expects the process to hold none, so the
    // one held since start_backup is released first.
    if (MyReplicationSlot != nullptr)
        ReplicationSlotRelease();
    created_slot[0] = '\0';
    if (SearchNamedReplicationSlot(opts.replication_slot, true) != nullptr) {
        ReplicationSlotDrop(opts.replication_slot, true);
        ereport(LOG, (errmsg("Replication slot \"%s\" dropped", opts.replication_slot)));
    }
}

// A name is three groups of eight hex digits: timeline, high part and low part of the segment
// number. With 16 MB segments there are 256 segments per high part, so timeline 1 and segment 300
// (1 * 256 + 44) give 00000001000000010000002C.
void wal_file_name(char *out, TimeLineID tli, XLogSegNo segno) {
    XLogFileName(out, tli, segno, wal_segment_size);
}

// Accepts upper case digits only, as the server writes WAL names. The caller must have checked
// that s holds at least n characters.
bool is_hex(const char *s, int n) {
    for (int i = 0; i < n; i++)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F')))
            return false;
    return true;
}

// Skips the eight timeline digits, so files sort by WAL position across timelines. Two files for
// the same segment on different timelines compare equal.
int compare_wal_names(const ListCell *a, const ListCell *b) {
    return strcmp(static_cast<const char *>(lfirst(a)) + 8,
                  static_cast<const char *>(lfirst(b)) + 8);
}

// Sends the WAL needed to make the backup consistent, from the segment holding start to the one
// holding the last byte before stop. The whole range is checked for gaps before the first file is
// sent, so an incomplete range fails without sending part of it.
void send_wal(crvbk_options *opts, XLogRecPtr start, TimeLineID start_tli, XLogRecPtr stop,
              TimeLineID stop_tli) {
    XLogSegNo first, last;
    XLByteToSeg(start, first, wal_segment_size);
    // The stop position is exclusive. With 16 MB segments a stop at 0/3000000 lies exactly on a
    // boundary, so the last segment needed is 2, whereas a start at the same position would belong
    // to segment 3.
    XLByteToPrevSeg(stop, last, wal_segment_size);
    char first_name[MAXFNAMELEN], last_name[MAXFNAMELEN];
    wal_file_name(first_name, start_tli, first);
    wal_file_name(last_name, stop_tli, last);

    List *wal = NIL, *history = NIL;
    DIR *dir = AllocateDir(XLOGDIR);
    struct dirent *de;
    while ((de = ReadDir(dir, XLOGDIR)) != nullptr) {
        const char *name = de->d_name;
        size_t len = strlen(name);
        // The range test leaves out the timeline digits, so a segment present on several timelines
        // is picked up once for each. Names with a suffix fail the length test. Timeline history
        // files are 16 characters long, eight digits plus ".history", and are taken without any
        // range.
        if (len == 24 && is_hex(name, 24) && strcmp(name + 8, first_name + 8) >= 0 &&
            strcmp(name + 8, last_name + 8) <= 0)
            wal = lappend(wal, pstrdup(name));
        else if (len == 16 && is_hex(name, 8) && strcmp(name + 8, ".history") == 0)
            history = lappend(history, pstrdup(name));
    }
    FreeDir(dir);
    list_sort(wal, compare_wal_names);

    // Raises an error if the server has already removed the first segment. WAL is removed from the
    // oldest end, so testing the first one covers the rest of the range.
    CheckXLogRemoved(first, start_tli);
    if (wal == NIL)
        ereport(ERROR, (errmsg("could not find any WAL files")));
    XLogSegNo previous = 0;
    bool have_previous = false;
    // The list is sorted by position, so each segment number must equal the previous one (another
    // timeline's copy) or follow it directly. For 5, 6, 6, 8 the loop stops at 8 and reports
    // segment 7 as missing.
    foreach_ptr(char, name, wal) {
        TimeLineID tli;
        XLogSegNo segno;
        XLogFromFileName(name, &tli, &segno, wal_segment_size);
        if (!have_previous) {
            if (segno != first)
                ereport(ERROR, (errmsg("could not find WAL file \"%s\"", first_name)));
        } else if (segno != previous && segno != previous + 1) {
            char missing[MAXFNAMELEN];
            wal_file_name(missing, tli, previous + 1);
            ereport(ERROR, (errmsg("could not find WAL file \"%s\"", missing)));
        }
        previous = segno;
        have_previous = true;
    }
    // The loop finds gaps between files but not a missing tail; the directory scan let nothing
    // past the last segment through, so any difference here means the range ends too early.
    if (previous != last)
        ereport(ERROR, (errmsg("could not find WAL file \"%s\"", last_name)));
    foreach_ptr(char, name, wal) {
        char *path = psprintf(XLOGDIR "/%s", name);
        crvbkSendFile(path, opts, 0, false);
    }
    foreach_ptr(char, name, history) {
        char *path = psprintf(XLOGDIR "/%s", name);
        crvbkSendFile(path, opts, 0, false);
    }
}

}  // namespace

// Echoes the parsed options as rows, which lets a client see how the server read its command. An
// option given without a value yields a null in the second column.
void crvbk_just_noop(void **, void *, List *options) {
    static const char *const columns[] = {"arg", "val"};
    List *rows = NIL;
    foreach_node(DefElem, def, options) {
        const char **row = static_cast<const char **>(palloc(sizeof(char *) * 2));
        row[0] = def->defname;
        row[1] = def->arg ? defGetString(def) : nullptr;
        rows = lappend(rows, row);
    }
    crvbk_send_text_result(columns, 2, rows);
}

// Must run first on the connection. Its checks come before do_pg_backup_start, so a refused
// command leaves no backup running, and the start position goes out as an ordinary result set
// before the copy stream begins.
void CrvBackup3StartBackup(void **state_ptr, void *, List *options) {
    crvbk_options opts;
    crvbk_module_state *state = begin_command(state_ptr, options, "start_backup", &opts);

    // An incremental backup needs the position of its parent to decide what changed; only a full
    // backup may leave it out.
    if (opts.start_lsn == InvalidXLogRecPtr && opts.incr_mode != CRVBK_INCR_FULL)
        ereport(ERROR, (errmsg("Invalid start LSN in incremental backup mode, aborting")));
    if (opts.start_lsn != InvalidXLogRecPtr && opts.incr_mode == CRVBK_INCR_DIRTMAP) {
        // The map knows of changes only from its init LSN on, so a parent backup older than that
        // could have changes the map never saw. With init at 0/5000000, a start LSN of 0/4000000
        // is refused and 0/6000000 is accepted.
        XLogRecPtr init = qz3_dirtmap_init_lsn();
        if (init > opts.start_lsn)
            ereport(ERROR, (errmsg("LSN from qz3_dirtmap %X/%X is greater than Start LSN of "
                                   "previous backup %X/%X.\n"
                                   "Create new full backup if you want to use qz3_dirtmap.",
                                   CRV_LSN_ARGS(init), CRV_LSN_ARGS(opts.start_lsn))));
        // A zero init LSN is never greater than start_lsn and so passes the test above; it needs
        // this check of its own.
        if (init == InvalidXLogRecPtr)
            ereport(
                ERROR,
                (errmsg(
                    "qz3_dirtmap init_lsn is invalid. Try re-creatingqz3_dirtmap map by changing "
                    "it's size in postgresql.conf and restarting the server.")));
    }
    refuse_externals(opts, "option \"externals\" not allowed in start-backup.");
    // Refused before the state is touched: the running backup keeps its label.
    if (get_backup_status() == SESSION_BACKUP_RUNNING)
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("a backup is already in progress in this session")));
    // The server's backup start needs a label text; none given means an empty one.
    const char *label = opts.label ? opts.label : "";

    // Both buffers are read by later commands, so they are made in the connection's context
    // instead of the one that ends with this command. A StringInfo keeps growing in the context it
    // was made in, so switching back straight away is enough.
    MemoryContext old = MemoryContextSwitchTo(state->context);
    state->backup_label = makeStringInfo();
    state->tablespace_map = makeStringInfo();
    MemoryContextSwitchTo(old);
    // Lets the server abort the backup if the session ends before stop_backup.
    register_persistent_abort_backup_handler();
    // The server fills this record at start and reads it again at stop, which is a separate
    // command, so it lives in TopMemoryContext. It is allocated once and reused by later backups.
    if (backup_state == nullptr)
        backup_state = static_cast<BackupState *>(
            MemoryContextAllocZero(TopMemoryContext, sizeof(BackupState)));

    List *tablespaces = NIL;
    // The second argument asks for an immediate checkpoint instead of one spread over time, so the
    // client waits less at the cost of a burst of writes.
    do_pg_backup_start(label, true, &tablespaces, backup_state, state->tablespace_map);
    char *content = build_backup_content(backup_state, false);
    // The content was built in the command's own memory, so it is copied into the longer-lived
    // buffer from which copy_files sends it as backup_label.
    appendStringInfoString(state->backup_label, content);
    state->start_lsn = backup_state->startpoint;
    state->start_tli = backup_state->starttli;

    crvbk_prepare_transfer(&opts, &opts.start_lsn);
    crvbk_send_lsn_result(state->start_lsn, state->start_tli);
    crvbk_send_copy_out_response();

    uint64 system_id = GetSystemIdentifier();
    TransactionId oldest_xid = GetOldestNonRemovableTransactionId(nullptr);
    MultiXactId oldest_multi = GetOldestMultiXactId();

    create_slot(opts);

    crvbk_encoder.encoder_begin_backup(label, system_id, 1, 1, 0, oldest_xid, oldest_multi,
                                       RELSEG_SIZE, state->start_lsn, state->start_tli, 0,
                                       PG_VERSION_NUM);
    List *oids = NIL, *paths = NIL;
    foreach_ptr(ServerTablespaceInfo, ti, tablespaces) {
        oids = lappend_oid(oids, ti->oid);
        paths = lappend(paths, ti->path);
    }
    crvbk_encoder.encoder_send_tablespaces(object_list(oids, paths));
    send_databases();

    // In packed mode the last items may still sit in the buffer, and they have to reach the client
    // before CopyDone ends the stream.
    crvbk_flush_packed();
    crvbk_send_copy_done();
}

// May run on several connections, each with its own worker number. Only worker 0 must share the
// connection with start_backup, because it sends the label kept in that connection's state.
void CrvBackup3CopyFiles(void **state_ptr, void *, List *options) {
    crvbk_options opts;
    crvbk_module_state *state = begin_command(state_ptr, options, "copy_files", &opts);
    refuse_externals(opts, "option \"externals\" not allowed in copy-files.");
    // Checked before any output, so a refused command sends no CopyOutResponse.
    if (opts.worker_num == 0 && state->backup_label == nullptr)
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION),
                        errmsg("Only primary worker can have number 0")));

    crvbk_prepare_transfer(&opts, &opts.start_lsn);
    crvbk_send_copy_out_response();
    // Worker 0 is also the default when worker_info is not given, so a single-connection backup
    // sends the label without asking for it.
    if (opts.worker_num == 0) {
        qz3_buffer buffer{state->backup_label->data, static_cast<size_t>(state->backup_label->len)};
        crvbk_encoder.encoder_send_buffer("backup_label", &buffer, 0666, buffer.length, 0,
                                          opts.compress_alg, opts.compress_lvl);
    }
    crvbkSendDir(".", &opts, false);
    uint64_t bytes = 0, compressed = 0;
    // Worker 0 does not ask the encoder and reports 0 and 0, but the totals row is still sent so
    // that every worker's reply has the same shape.
    if (opts.worker_num != 0)
        crvbk_encoder.encoder_get_totals(&bytes, &compressed);
    crvbk_flush_packed();
    crvbk_send_copy_done();
    crvbk_send_totals_result(bytes, compressed);
}

// Must run on the connection that ran start_backup, after the file copies are done. The order
// inside matters: pg_control, then the end of the server's backup, then WAL up to the stop
// position that this produces.
void CrvBackup3StopBackup(void **state_ptr, void *, List *options) {
    crvbk_options opts;
    crvbk_module_state *state = begin_command(state_ptr, options, "stop_backup", &opts);
    if (get_backup_status() != SESSION_BACKUP_RUNNING || backup_state == nullptr)
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("no backup is running on this connection"),
                        errhint("Run start_backup on this connection first.")));

    crvbk_prepare_transfer(&opts, &opts.start_lsn);
    crvbk_send_copy_out_response();
    foreach_ptr(char, dir, opts.externals) crvbkSendDir(dir, &opts, true);
    // Sent after the data files so that the control file in the backup is not older than the pages
    // copied before it.
    crvbk_encoder.encoder_send_file("./global/pg_control", opts.compress_alg, opts.compress_lvl);

    // Fills in the stop position and timeline read just below. False means it does not wait for
    // the WAL archiver, so the WAL has to reach the client through send_wal or by streaming.
    do_pg_backup_stop(backup_state, false);
    XLogRecPtr stop_lsn = backup_state->stoppoint;
    TimeLineID stop_tli = backup_state->stoptli;
    if (!opts.stream)
        send_wal(&opts, state->start_lsn, state->start_tli, stop_lsn, stop_tli);

    crvbk_encoder.encoder_finish_backup(stop_lsn, stop_tli);
    uint64_t bytes = 0, compressed = 0;
    crvbk_encoder.encoder_get_totals(&bytes, &compressed);

    crvbk_flush_packed();
    // The packed buffer is kept between commands for reuse; the backup is over, so its memory is
    // given back.
    crvbk_release_packed();
    crvbk_send_copy_done();
    crvbk_send_lsn_result(stop_lsn, stop_tli);
    crvbk_send_totals_result(bytes, compressed);

    pgstat_progress_end_command();
    // The slot protects the WAL that send_wal reads, so it may go only after the files have been
    // sent.
    drop_slot(opts);

    state->start_lsn = InvalidXLogRecPtr;
    state->start_tli = 0;
    // Both buffers live in the context reset below, so the pointers are cleared with it.
    // copy_files takes a null label to mean that no backup was started here.
    state->backup_label = nullptr;
    state->tablespace_map = nullptr;
    MemoryContextReset(state->context);
}

// Answers for a single file and needs no running backup. Both path and start_lsn are required,
// while unknown options only draw a warning.
void DirtmapGetChangedBlocks(void **, void *, List *options) {
    if (options == NIL)
        ereport(ERROR,
                (errmsg("Missing filename argument for qz3_dirtmap_get_changed_blocks command")));
    const char *path = nullptr;
    XLogRecPtr start_lsn = InvalidXLogRecPtr;
    bool have_lsn = false;
    foreach_node(DefElem, def, options) {
        if (strcmp(def->defname, "path") == 0) {
            if (path != nullptr)
                ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                                errmsg("duplicate option \"%s\"", def->defname)));
            path = defGetString(def);
        } else if (strcmp(def->defname, "start_lsn") == 0) {
            start_lsn = crvbk_read_lsn_option(def);
            have_lsn = true;
        } else {
            ereport(WARNING, (errcode(ERRCODE_SYNTAX_ERROR),
                              errmsg("unrecognized pg_crvbackup option: \"%s\"", def->defname)));
        }
    }
    if (path == nullptr)
        ereport(ERROR,
                (errmsg("Missing filename argument for qz3_dirtmap_get_changed_blocks command")));
    if (!have_lsn)
        ereport(ERROR,
                (errmsg("Missing start_lsn argument for qz3_dirtmap_get_changed_blocks command.")));
    // The path comes from the client and is checked before anything touches the file system.
    crvbk_check_request_path(path);
    crvbk_file_desc file = crvbk_parse_file_path(path, false);
    struct stat st;
    if (stat(path, &st) != 0)
        ereport(ERROR, (errcode_for_file_access(), errmsg("could not stat file \"%s\": %m", path)));
    // Parsing works on the name alone, so the size is filled in from stat; the map query divides
    // it by the block size to know how many blocks to test.
    file.size = static_cast<uint64>(st.st_size);
    if (!file.relation_parsed)
        ereport(ERROR, (errmsg("Can't extract postgres file oid from file name: %s", file.name)));
    qz3_dirtmap_get_changed_blocks(start_lsn, file);
}
