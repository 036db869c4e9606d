// The changed-block map: a fixed table of LSN slots in shared memory that
// remembers, for every relation block written since the map was made, a
// lower bound of the LSN of its last change.  Saved at checkpoints to
// global/qz3_dirtmap.map and loaded at server start.
#pragma once

#include "host/pg.hpp"

#include "file_path.hpp"

CRV_PG_BEGIN
#include "access/xlogdefs.h"
#include "common/relpath.h"
#include "storage/block.h"
#include "storage/relfilelocator.h"
CRV_PG_END

struct qz3_datapagemap {
    char *bitmap;
    int bitmapsize;
};

// Iterator over a bitmap's set bits, as given to the encoder.
struct qz3_datapagemap_iterator {
    qz3_datapagemap *map;
    uint64 next_bit;
};

// Setting and hooks (at library load).
void qz3_dirtmap_define_setting();
void qz3_dirtmap_install_hooks();
bool qz3_dirtmap_enabled();

void qz3_dirtmap_mark_block(const RelFileLocator &locator, int backend, ForkNumber fork,
                            BlockNumber block, XLogRecPtr lsn);
XLogRecPtr qz3_dirtmap_init_lsn();
qz3_datapagemap *qz3_dirtmap_get_pagemap_for_file(XLogRecPtr start_lsn,
                                                  const crvbk_file_desc &file);
void qz3_dirtmap_get_changed_blocks(XLogRecPtr start_lsn, const crvbk_file_desc &file);
bool crvbk_next_changed_block(void *iterator, uint64_t *block);

// Work done for the host's checkpoint and directory-copy call points.
void qz3_dirtmapCheckpoint(XLogRecPtr resume_lsn);
void qzk3_dirtmap_copydir_hook(const char *path, XLogRecPtr lsn);

// The feeder worker's view of the map.
XLogRecPtr qz3_dirtmap_resume_lsn();
void qz3_dirtmap_restart(XLogRecPtr start);
void qz3_dirtmap_set_progress(XLogRecPtr upto);
void qz3_dirtmap_set_feeder_latch(void *latch);
