/*
 * Keeps the bytes of an sfile object as a sequence of blocks. A block has one row in sf_block,
 * giving its size, partition and page range, and its bytes lie as numbered pages in that
 * partition's table. Reads, trims, deletes and digests first load the block rows in block id order
 * and then visit the pages. Writers, trims and deletes must keep three things in step: the pages,
 * the block row and the partition's page count. Blocks whose unlogged pages were lost in a crash
 * are hidden from readers and purged before a change.
 */
#include "sfile_blocks.hpp"

#include "host/hex_digest.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "access/xlog.h"
#include "common/cryptohash.h"
#include "common/md5.h"
#include "miscadmin.h"
#include "utils/builtins.h"
CRV_PG_END

namespace crv::sfile {

namespace {

// The page range includes both ends, so a block has last_page - first_page + 1 pages. New blocks
// start at page 1, and size is in bytes.
struct BlockRow {
    int64 block_id;
    int32 part_id;
    uint32 size;
    int32 first_page;
    int32 last_page;
};

// The object's block rows in block order, copied out of the SPI result.
BlockRow *scan_block_rows(uint64 id, uint64 *count) {
    Oid types[] = {INT8OID};
    Datum values[] = {Int64GetDatum(static_cast<int64>(id))};
    uint64 n = spi_run(
        "select block_id, part_id, size, first_page, last_page from crv_sfile_data.sf_block"
        " where sf_id = $1 order by block_id",
        1, types, values, true);
    // The rows are copied because callers run further SPI statements for each block, and those
    // replace the result being read here. The extra element keeps the allocation non-empty when
    // the object has no blocks.
    auto *rows = static_cast<BlockRow *>(palloc0(sizeof(BlockRow) * (n + 1)));
    for (uint64 i = 0; i < n; i++)
        rows[i] =
            BlockRow{spi_int64(i, 1), static_cast<int32>(spi_int64(i, 2)),
                     static_cast<uint32>(spi_int64(i, 3)), static_cast<int32>(spi_int64(i, 4)),
                     static_cast<int32>(spi_int64(i, 5))};
    *count = n;
    return rows;
}

// relpersistence of the partitions an object's blocks lie in, looked up
// once per partition: an object's blocks mostly share a few.
struct PersistenceCache {
    // Entries 0 to n - 1 are filled. An instance lives for one scan only, so a persistence is not
    // remembered beyond it.
    int n = 0;
    int32 part_id[8];
    char persistence[8];

    char of(int32 part) {
        for (int i = 0; i < n; i++)
            if (part_id[i] == part)
                return persistence[i];
        char p = part_relpersistence(part);
        // Once all eight slots are taken, each new partition overwrites the last one. The first
        // seven stay cached, and partitions beyond them are merely looked up again.
        int slot = n < 8 ? n++ : 7;
        part_id[slot] = part;
        persistence[slot] = p;
        return p;
    }
};

// A crash empties unlogged page tables while the block rows stay: such a
// block has lost its first page (every block has one).  On a standby an
// unlogged table cannot be read and is empty once promoted.
bool block_vanished(uint64 id, const BlockRow &b, PersistenceCache *cache) {
    // Only unlogged partitions ('u') can vanish this way. Pages missing from other tables are not
    // hidden here, so a read that needs them fails in missing_pages.
    if (cache->of(b.part_id) != 'u')
        return false;
    // Must come before the probe, because querying an unlogged table during recovery raises an
    // error.
    if (RecoveryInProgress())
        return true;
    Oid types[] = {INT8OID, INT8OID};
    Datum values[] = {Int64GetDatum(static_cast<int64>(id)), Int64GetDatum(b.block_id)};
    char *probe = psprintf("select 1 from %s where sf_id = $1 and block_id = $2 and page_no = 1",
                           get_part_identity_by_part_id(b.part_id));
    // Looking for page 1 with a limit of one row is enough to tell, and avoids reading the rest of
    // the block.
    return spi_run(probe, 2, types, values, true, 1) == 0;
}

// The object's blocks that still hold their pages: an unlogged object
// emptied by a crash reads as empty everywhere.
BlockRow *scan_blocks(uint64 id, uint64 *count) {
    uint64 n;
    BlockRow *rows = scan_block_rows(id, &n);
    PersistenceCache cache;
    uint64 live = 0;
    // The surviving rows are moved forward within the same array. live never passes i, so no
    // unread row is overwritten and the block order stays.
    for (uint64 i = 0; i < n; i++)
        if (!block_vanished(id, rows[i], &cache))
            rows[live++] = rows[i];
    *count = live;
    return rows;
}

// Removes the rows of blocks a crash emptied and gives their pages back to
// the partition counts, which still include them.  The delete decides who
// does it when writers of one object purge at once.
void purge_vanished_blocks(uint64 id) {
    // Uses the unfiltered scan, since scan_blocks would leave out the very rows that have to go.
    uint64 n;
    BlockRow *rows = scan_block_rows(id, &n);
    PersistenceCache cache;
    for (uint64 i = 0; i < n; i++) {
        if (!block_vanished(id, rows[i], &cache))
            continue;
        Oid types[] = {INT8OID, INT8OID};
        Datum values[] = {Int64GetDatum(static_cast<int64>(id)), Int64GetDatum(rows[i].block_id)};
        // Only the session whose delete really removed the row lowers the count; otherwise two
        // purging writers would subtract the same pages twice. A row with pages 1 to 3 gives back
        // 3.
        if (spi_run("delete from crv_sfile_data.sf_block where sf_id = $1 and block_id = $2", 2,
                    types, values, false) > 0)
            sf_update_partition_size(rows[i].part_id,
                                     -(rows[i].last_page - rows[i].first_page + 1));
        // Makes the changes visible to the next statements of this transaction, such as the search
        // for the last block id.
        CommandCounterIncrement();
    }
}

// The greatest block id of the object, 0 when it has none.
int64 last_block_id(uint64 id) {
    Oid types[] = {INT8OID};
    Datum values[] = {Int64GetDatum(static_cast<int64>(id))};
    // The coalesce gives a 0 for an object without blocks, so the value read below is not NULL.
    spi_run("select coalesce(max(block_id), 0) from crv_sfile_data.sf_block where sf_id = $1", 1,
            types, values, true);
    return spi_int64(0, 1);
}

// Always one more than the number of full pages: 8095 bytes give 1 page, 8096 give 2 and 20000
// give 3. Page 1 therefore exists for every length, which is what block_vanished relies on.
uint32 pages_for(uint64 length) { return static_cast<uint32>(length / kPageSize + 1); }

// A block that lost some of its pages but not all: never hand out a
// shortened object as if it were whole.
[[noreturn]] void missing_pages(uint64 id, int64 block_id, const char *identity) {
    ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
                    errmsg("pages of block %lld of sfile object %llu are missing in %s",
                           static_cast<long long>(block_id), static_cast<unsigned long long>(id),
                           identity)));
}

// A page's bytes; raises on NULL data (page tables never hold any).
bytea *page_data(uint64 row, int col, const char *identity) {
    // The result may point into the current SPI result, so it must be used before that result is
    // freed or replaced. It may have a short header, hence the _ANY macros at the callers.
    bool isnull;
    Datum d = spi_value(row, col, &isnull);
    if (isnull)
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                        errmsg("null \"data\" value in partition \"%s\"", identity)));
    return DatumGetByteaPP(d);
}

// Returns 1 when the row was inserted and 0 when the block id is already taken, leaving the caller
// to choose between failing and trying another id. The cast of length is within range because a
// bytea stays below 1 GB.
int64 insert_block_row(uint64 id, int64 block_id, int32 part_id, uint64 length, uint32 pages,
                       TimestampTz now) {
    Oid types[] = {INT8OID, INT8OID, INT4OID, INT4OID, INT4OID, TIMESTAMPTZOID};
    Datum values[] = {Int64GetDatum(static_cast<int64>(id)),
                      Int64GetDatum(block_id),
                      Int32GetDatum(part_id),
                      Int32GetDatum(static_cast<int32>(length)),
                      Int32GetDatum(static_cast<int32>(pages)),
                      TimestampTzGetDatum(now)};
    return static_cast<int64>(
        spi_run("insert into crv_sfile_data.sf_block values ($1, $2, $3, $4, 1, $5, $6, null)"
                " on conflict do nothing",
                6, types, values, false));
}

}  // namespace

// Appends data as one block and returns the number of bytes stored. Empty data and an object
// marked deleted both return 0 without storing anything. A block_index above 0 is used as the
// block id; any other value asks for an automatic one.
int64 sf_write_internal(uint64 id, bytea *data, int64 block_index) {
    uint64 length = VARSIZE_ANY_EXHDR(data);
    if (length == 0)
        return 0;
    DescriptorTexts texts;
    Descriptor d = sf_get_descriptor(id, &texts);
    // An sf_id of 0 in the descriptor means that the object was not found.
    if (d.sf_id == 0)
        elog(ERROR, "invalid sfile object id %llu", static_cast<unsigned long long>(id));
    if (d.state & kStateDeleted)
        return 0;
    // Purging comes before the insert because the row of a vanished block still occupies its block
    // id, and writing that id again would fail as already existing.
    purge_vanished_blocks(id);
    // The partition has to be known before the block row is inserted, since the row records its
    // part_id.
    Partition part = create_and_lock_partition_table(length, d, texts.tablespace);
    uint32 pages = pages_for(length);
    TimestampTz now = GetCurrentTimestamp();
    int64 block_id;
    if (block_index > 0) {
        // The unique index on (sf_id, block_id) decides between concurrent
        // writers of one index; the loser waits for the winner and fails.
        if (insert_block_row(id, block_index, part.part_id, length, pages, now) == 0)
            elog(ERROR, "block with identifier %lld for sfile object %llu already exists",
                 static_cast<long long>(block_index), static_cast<unsigned long long>(id));
        block_id = block_index;
    } else {
        // Automatic ids are the clock in microseconds, but never before the
        // object's last block: reads go by block id, and a clock that stepped
        // back (or a node whose clock is behind) must not put new data before
        // old.  Two writes within one microsecond take the next free value.
        int64 last = last_block_id(id);
        // Without this check last + 1 would overflow in the next step.
        if (last == PG_INT64_MAX)
            elog(ERROR, "no free block identifier after %lld for sfile object %llu",
                 static_cast<long long>(last), static_cast<unsigned long long>(id));
        // With a last id of 1000, a clock at 990 gives 1001 and a clock at 1200 gives 1200.
        block_id = Max(now, last + 1);
        int tries = 0;
        // A result of 0 means that another writer holds this id, so the next one is tried. The
        // loop can be cancelled and gives up after 100000 failed attempts.
        while (insert_block_row(id, block_id, part.part_id, length, pages, now) == 0) {
            CHECK_FOR_INTERRUPTS();
            if (++tries > 100000)
                elog(ERROR, "could not find a free block identifier for sfile object %llu",
                     static_cast<unsigned long long>(id));
            // Checked before the increment, which would otherwise overflow.
            if (block_id == PG_INT64_MAX)
                elog(ERROR, "no free block identifier after %lld for sfile object %llu",
                     static_cast<long long>(block_id), static_cast<unsigned long long>(id));
            block_id++;
        }
    }
    // The block row is already in place at this point, so the block id belongs to this writer.
    // Page k takes the bytes from (k - 1) * 8096 + 1 on: 20000 bytes become pages of 8096, 8096
    // and 3808 bytes.
    Oid types[] = {INT8OID, INT8OID, BYTEAOID, INT4OID};
    Datum values[] = {Int64GetDatum(static_cast<int64>(id)), Int64GetDatum(block_id),
                      PointerGetDatum(data), Int32GetDatum(static_cast<int32>(pages))};
    // Pages of 8096 bytes; a block whose length is a multiple of it ends
    // with an empty page.
    char *insert = psprintf(
        "insert into %s (sf_id, block_id, page_no, data)"
        " select $1, $2, k, substring($3 from (k - 1) * %d + 1 for %d)"
        " from generate_series(1, $4) k",
        part.identity, kPageSize, kPageSize);
    spi_run(insert, 4, types, values, false);
    CommandCounterIncrement();
    // Adds the same number of pages that the block row records, so that a later trim, delete or
    // purge can subtract exactly what was added.
    sf_update_partition_size(part.part_id, pages);
    return static_cast<int64>(length);
}

// With out null, only the object's size is returned and no page is fetched. Otherwise the bytes
// from offset on are gathered across blocks into a new bytea, and the number of bytes copied is
// returned.
uint64 sf_read_blocks(uint64 id, uint64 offset, uint32 length, bytea **out) {
    uint64 nblocks;
    BlockRow *blocks = scan_blocks(id, &nblocks);
    uint64 size = 0;
    for (uint64 i = 0; i < nblocks; i++)
        size += blocks[i].size;
    if (out == nullptr)
        return size;
    // An offset equal to the size is allowed and yields an empty result.
    if (offset > size)
        elog(ERROR, "offset %llu for sfile object %llu exceeds object size %llu",
             static_cast<unsigned long long>(offset), static_cast<unsigned long long>(id),
             static_cast<unsigned long long>(size));
    // The request is cut to what lies behind offset and then to kMaxRead, so a caller may get
    // fewer bytes than it asked for and must go by the returned count.
    uint64 want_total = Min(size - offset, static_cast<uint64>(length));
    want_total = Min(want_total, static_cast<uint64>(kMaxRead));
    bytea *result = static_cast<bytea *>(palloc(want_total + VARHDRSZ));
    // off is first the distance still to skip, then the position inside the first block that is
    // read, and 0 for the blocks after it.
    uint64 copied = 0, remaining = want_total, off = offset;
    for (uint64 i = 0; i < nblocks && remaining > 0; i++) {
        const BlockRow &b = blocks[i];
        // Blocks that end at or before the offset are passed over by size alone. With blocks of
        // 100 and 50 bytes and offset 120, the first is skipped and reading starts at byte 20 of
        // the second.
        if (off > 0 && b.size <= off) {
            off -= b.size;
            continue;
        }
        char *identity = get_part_identity_by_part_id(b.part_id);
        uint64 want = Min(remaining, static_cast<uint64>(b.size) - off);
        // Only the pages that hold wanted bytes are fetched. From off 8000 with 200 bytes wanted,
        // first is 1 and last is 8199 / 8096 + 1 = 2. The - 1 keeps a read that ends exactly on a
        // page boundary from fetching the next page.
        int32 first = static_cast<int32>(off / kPageSize + 1);
        int32 last = static_cast<int32>((off + want - 1) / kPageSize + 1);
        Oid types[] = {INT8OID, INT8OID, INT4OID, INT4OID};
        Datum values[] = {Int64GetDatum(static_cast<int64>(id)), Int64GetDatum(b.block_id),
                          Int32GetDatum(first), Int32GetDatum(last)};
        char *query = psprintf(
            "select data from %s where sf_id = $1 and block_id = $2"
            " and page_no between $3 and $4 order by page_no",
            identity);
        uint64 npages = spi_run(query, 4, types, values, true);
        // The position inside the first fetched page; it becomes 0 once bytes have been copied, so
        // later pages are taken from their start.
        uint64 skip = off % kPageSize;
        for (uint64 p = 0; p < npages && want > 0; p++) {
            bytea *page = page_data(p, 1, identity);
            uint64 u = VARSIZE_ANY_EXHDR(page);
            // Also passes over an empty page, which a block has at its end when its length is a
            // multiple of the page size.
            if (skip >= u) {
                skip -= u;
                continue;
            }
            uint64 n = Min(want, u - skip);
            memcpy(VARDATA(result) + copied, VARDATA_ANY(page) + skip, n);
            copied += n;
            remaining -= n;
            want -= n;
            skip = 0;
        }
        // The block row promised these bytes, so running out of pages means that some are lost.
        // The error prevents a short result that looks complete.
        if (want > 0)
            missing_pages(id, b.block_id, identity);
        off = 0;
    }
    SET_VARSIZE(result, copied + VARHDRSZ);
    *out = result;
    return copied;
}

// Cuts a block down to its first keep bytes and returns the last page left, 0 when none is. Only
// the page table is changed; the caller must update or delete the block row and correct the
// partition count.
int32 sf_delete_pages(int32 part_id, uint64 id, int64 block_id, uint64 keep) {
    char *identity = get_part_identity_by_part_id(part_id);
    Oid types[] = {INT8OID, INT8OID, INT4OID, INT4OID};
    // The last two values are placeholders: the first query binds two parameters, and the slots
    // are filled in before the statements that use them.
    Datum values[] = {Int64GetDatum(static_cast<int64>(id)), Int64GetDatum(block_id), 0, 0};
    uint64 n =
        spi_run(psprintf("select page_no, length(data) from %s where sf_id = $1 and block_id = $2"
                         " order by page_no",
                         identity),
                2, types, values, true);
    int32 last = 0, cut_page = 0;
    uint64 cut_len = 0;
    // Walks the pages until keep is used up. For pages of 8096, 8096 and 3808 bytes and keep
    // 10000, page 1 leaves 1904, so page 2 is to be cut to 1904 bytes, last is 2 and page 3 goes.
    for (uint64 i = 0; i < n && keep > 0; i++) {
        bool isnull;
        (void)spi_value(i, 2, &isnull);
        if (isnull)
            ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                            errmsg("null \"data\" value in partition \"%s\"", identity)));
        int32 page_no = static_cast<int32>(spi_int64(i, 1));
        uint64 u = static_cast<uint64>(spi_int64(i, 2));
        // A keep equal to the page's length takes the other branch: the page stays whole and needs
        // no update.
        if (keep < u) {
            cut_page = page_no;
            cut_len = keep;
            keep = 0;
        } else {
            keep -= u;
        }
        last = page_no;
    }
    CHECK_FOR_INTERRUPTS();
    // Page numbers start at 1, so a last of 0 deletes all pages of the block.
    values[2] = Int32GetDatum(last);
    spi_run(
        psprintf("delete from %s where sf_id = $1 and block_id = $2 and page_no > $3", identity), 3,
        types, values, false);
    // Set only when the cut falls inside a page. That page has the number last and so survived the
    // delete above.
    if (cut_page > 0) {
        values[2] = Int32GetDatum(cut_page);
        values[3] = Int32GetDatum(static_cast<int32>(cut_len));
        spi_run(psprintf("update %s set data = substring(data from 1 for $4)"
                         " where sf_id = $1 and block_id = $2 and page_no = $3",
                         identity),
                4, types, values, false);
    }
    return last;
}

// Shortens the object to at most size bytes and returns how many remain. An object already shorter
// is left as it is, while one without any blocks is an error.
uint64 sf_trim_blocks(uint64 id, uint64 size) {
    purge_vanished_blocks(id);
    uint64 nblocks;
    BlockRow *blocks = scan_blocks(id, &nblocks);
    if (nblocks == 0)
        elog(ERROR, "sfile object data not found (sf_id=%llu)",
             static_cast<unsigned long long>(id));
    // k is the number of bytes still to keep. With blocks of 100, 50 and 70 bytes and size 120,
    // the first stays whole, the second is cut to 20 and the third is removed.
    uint64 kept = 0, k = size;
    for (uint64 i = 0; i < nblocks; i++) {
        const BlockRow &b = blocks[i];
        if (k >= b.size) {
            k -= b.size;
            kept += b.size;
            continue;
        }
        CHECK_FOR_INTERRUPTS();
        // Must run before the block row is updated, because its result is the new last_page.
        int32 last = sf_delete_pages(b.part_id, id, b.block_id, k);
        Oid types[] = {INT8OID, INT8OID, INT4OID, INT4OID};
        Datum values[] = {Int64GetDatum(static_cast<int64>(id)), Int64GetDatum(b.block_id),
                          Int32GetDatum(static_cast<int32>(k)), Int32GetDatum(last)};
        int64 removed;
        // A block that keeps some bytes keeps its row with the new size and gives back only the
        // pages after last: going from 3 pages to 2 returns 1. A block that keeps nothing loses
        // its row and returns its whole range.
        if (k > 0) {
            spi_run(
                "update crv_sfile_data.sf_block set size = $3, last_page = $4, sys_update_date = "
                "clock_timestamp()"
                " where sf_id = $1 and block_id = $2",
                4, types, values, false);
            removed = b.last_page - last;
        } else {
            spi_run("delete from crv_sfile_data.sf_block where sf_id = $1 and block_id = $2", 2,
                    types, values, false);
            removed = b.last_page - b.first_page + 1;
        }
        sf_update_partition_size(b.part_id, -removed);
        CommandCounterIncrement();
        kept += k;
        // From here on no bytes are left to keep, so the remaining blocks are removed entirely.
        k = 0;
    }
    return kept;
}

// Removes all blocks and returns the bytes they held, 0 when there are none. The purge comes first
// because scan_blocks hides vanished blocks, and their rows would otherwise stay behind.
uint64 sf_delete_blocks(uint64 id) {
    purge_vanished_blocks(id);
    uint64 nblocks;
    BlockRow *blocks = scan_blocks(id, &nblocks);
    uint64 removed = 0;
    for (uint64 i = 0; i < nblocks; i++) {
        const BlockRow &b = blocks[i];
        CHECK_FOR_INTERRUPTS();
        (void)sf_delete_pages(b.part_id, id, b.block_id, 0);
        // The range comes from the row copied at the start, so it still gives the full page count
        // although the pages are already gone.
        sf_update_partition_size(b.part_id, -(b.last_page - b.first_page + 1));
        CommandCounterIncrement();
        Oid types[] = {INT8OID, INT8OID};
        Datum values[] = {Int64GetDatum(static_cast<int64>(id)), Int64GetDatum(b.block_id)};
        spi_run("delete from crv_sfile_data.sf_block where sf_id = $1 and block_id = $2", 2, types,
                values, false);
        removed += b.size;
    }
    return removed;
}

// Returns the hex digest over all blocks in order, or nullptr with *error set when the hash
// functions fail. SPI and data errors are raised instead. The caller must already be connected to
// SPI, which is used directly here.
char *sf_md5_pages(uint64 id, const char **error) {
    pg_cryptohash_ctx *ctx = pg_cryptohash_create(PG_MD5);
    if (ctx == nullptr || pg_cryptohash_init(ctx) < 0) {
        *error = ctx ? pg_cryptohash_error(ctx) : "out of memory";
        return nullptr;
    }
    uint64 nblocks;
    BlockRow *blocks = scan_blocks(id, &nblocks);
    bool failed = false;
    for (uint64 i = 0; i < nblocks && !failed; i++) {
        char *identity = get_part_identity_by_part_id(blocks[i].part_id);
        Oid types[] = {INT8OID, INT8OID};
        Datum values[] = {Int64GetDatum(static_cast<int64>(id)), Int64GetDatum(blocks[i].block_id)};
        // A cursor keeps only a batch of pages in memory at a time.
        SPIPlanPtr plan =
            SPI_prepare(psprintf("select data from %s where sf_id = $1 and block_id = $2"
                                 " order by page_no",
                                 identity),
                        2, types);
        if (plan == nullptr)
            elog(ERROR, "could not prepare page scan of \"%s\"", identity);
        Portal portal = SPI_cursor_open(nullptr, plan, values, nullptr, true);
        uint64 hashed = 0;
        for (;;) {
            // A batch is at most 64 pages, which is 64 * 8096 = 518144 bytes of data. An empty
            // batch marks the end of the block.
            SPI_cursor_fetch(portal, true, 64);
            if (SPI_processed == 0)
                break;
            // After a hash failure no further page is hashed, but the cursor is still read to its
            // end and closed in the usual way.
            for (uint64 p = 0; p < SPI_processed && !failed; p++) {
                bytea *page = page_data(p, 1, identity);
                failed =
                    pg_cryptohash_update(ctx, reinterpret_cast<const uint8 *>(VARDATA_ANY(page)),
                                         VARSIZE_ANY_EXHDR(page)) < 0;
                hashed += VARSIZE_ANY_EXHDR(page);
            }
            // Each batch is freed before the next fetch; without this the whole block would pile
            // up in memory.
            SPI_freetuptable(SPI_tuptable);
            CHECK_FOR_INTERRUPTS();
        }
        SPI_cursor_close(portal);
        SPI_freeplan(plan);
        // The bytes hashed must equal the size in the block row. Otherwise lost pages would yield
        // a valid-looking digest of a shortened object.
        if (!failed && hashed != blocks[i].size)
            missing_pages(id, blocks[i].block_id, identity);
    }
    uint8 digest[MD5_DIGEST_LENGTH];
    // failed is tested first so that a broken context is not finalised. The error text is copied
    // before the context it is asked from is freed.
    if (failed || pg_cryptohash_final(ctx, digest, sizeof(digest)) < 0) {
        *error = pstrdup(pg_cryptohash_error(ctx));
        pg_cryptohash_free(ctx);
        return nullptr;
    }
    pg_cryptohash_free(ctx);
    return crv::host::hex_digest(digest, MD5_DIGEST_LENGTH);
}

// Appends a summary to out and returns the number of blocks. The totals come from the block rows,
// not from counting stored pages, and leave out blocks emptied by a crash, so they agree with what
// a read returns.
int sf_describe_blocks(uint64 id, StringInfo out) {
    uint64 nblocks;
    BlockRow *blocks = scan_blocks(id, &nblocks);
    int pages = 0;
    uint64 size = 0;
    for (uint64 i = 0; i < nblocks; i++) {
        pages += blocks[i].last_page - blocks[i].first_page + 1;
        size += blocks[i].size;
    }
    appendStringInfo(out,
                     "\t-----\n\ttotal blocks <%d>\n\ttotal pages <%d>\n\tactual size <%llu>\n",
                     static_cast<int>(nblocks), pages, static_cast<unsigned long long>(size));
    return static_cast<int>(nblocks);
}

}  // namespace crv::sfile
