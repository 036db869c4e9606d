// Following the server's WAL with the stock WAL reader, for a changed-block
// map that a stock server cannot feed from storage-manager hooks: every
// block a WAL record references is a block written at that record, a
// checkpoint record stands for the checkpoint hook, and a file-copy CREATE
// DATABASE record for the directory-copy hook.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xlogdefs.h"
#include "common/relpath.h"
#include "storage/block.h"
#include "storage/relfilelocator.h"
CRV_PG_END

namespace crv::host {

struct WalBlockFeed {
    // A block referenced by a record ending at `end`.
    void (*block)(const RelFileLocator &locator, ForkNumber fork, BlockNumber block,
                  XLogRecPtr end);
    // A checkpoint record ending at `end`; everything before it was fed.
    void (*checkpoint)(XLogRecPtr end);
    // A database directory copied by CREATE DATABASE (file-copy strategy).
    void (*directory_copy)(Oid tablespace, Oid database, XLogRecPtr end);
    // Every record that ends at or before `complete` has been fed;
    // `next_record` is where the next record starts (a place to resume).
    void (*progress)(XLogRecPtr complete, XLogRecPtr next_record);
    // Asked between records; true ends the feed.
    bool (*stop_requested)();
};

// A persistent physical replication slot keeps the WAL the follower has
// not yet made durable in its own state.  Acquires it (creating it, with
// WAL reserved from the last checkpoint's redo point, when it is missing or
// was invalidated) and returns the slot's restart LSN, a record boundary.
XLogRecPtr acquire_feed_slot(const char *name);
// Lets the server recycle WAL before `lsn` (a record boundary).
void advance_feed_slot(XLogRecPtr lsn);
// Drops the slot if it exists (the follower is switched off).
void drop_feed_slot(const char *name);

// Feeds the records from `start` (a record boundary, or the end of one) on,
// waiting on the process latch for new WAL, until stop_requested.
void follow_wal_blocks(XLogRecPtr start, const WalBlockFeed &feed);

}  // namespace crv::host
