// crv_bindump: replication commands with which a backup client starts a
// backup, copies the data directory (also over parallel connections), stops
// the backup and asks for the changed blocks of one file.  Declarations
// shared by the module's files.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xlogdefs.h"
#include "lib/stringinfo.h"
#include "nodes/pg_list.h"
CRV_PG_END

// Incremental modes, numbered as the backup client sends them.
enum CrvbkIncrMode : int {
    CRVBK_INCR_DELTA = 1,
    CRVBK_INCR_SUMMARY = 2,
    CRVBK_INCR_DIRTMAP = 3,
    CRVBK_INCR_COMBO = 4,
    CRVBK_INCR_AUTO = 5,
    CRVBK_INCR_FULL = 6,
};

enum CrvbkTransferMode : int { CRVBK_TRANSFER_RAW = 0, CRVBK_TRANSFER_PACKED = 1 };

// Options of one command; reset before each command's options are read.
struct crvbk_options {
    const char *label;
    int compress_alg;
    int compress_lvl;
    bool stream;
    int incr_mode;
    XLogRecPtr start_lsn;
    bool verify_checksums;
    int total_workers;
    int worker_num;
    Oid *tablespaces;  // zero-terminated
    List *externals;   // of char *
    const char *replication_slot;
    bool perm_slot;
    int transfer_mode;
};

// Per-connection state, allocated by crvbk_module_init.
struct crvbk_module_state {
    MemoryContext context;
    XLogRecPtr start_lsn;
    TimeLineID start_tli;
    StringInfo backup_label;
    StringInfo tablespace_map;
};

// Options (bindump_options.cpp).
void crvbk_read_options(List *options, crvbk_options *opts);
// An LSN option's value ("start_lsn").
XLogRecPtr crvbk_read_lsn_option(struct DefElem *def);

// The command handlers (bindump_commands.cpp), named in the module's
// descriptor.
void crvbk_just_noop(void **state, void *arg, List *options);
void CrvBackup3StartBackup(void **state, void *arg, List *options);
void CrvBackup3CopyFiles(void **state, void *arg, List *options);
void CrvBackup3StopBackup(void **state, void *arg, List *options);
void DirtmapGetChangedBlocks(void **state, void *arg, List *options);

// Transfer to the client (bindump_transfer.cpp).
void crvbk_prepare_transfer(crvbk_options *opts, XLogRecPtr *start_lsn);
void crvbk_flush_packed();
void crvbk_release_packed();
void crvbk_send_copy_out_response();
void crvbk_send_copy_done();
void crvbk_send_lsn_result(XLogRecPtr lsn, TimeLineID tli);
void crvbk_send_totals_result(uint64 bytes, uint64 compressed);
void crvbk_send_text_result(const char *const *columns, int ncolumns, List *rows);

// Whether externals may be named (a superuser setting).
extern bool crvbk_allow_externals;
