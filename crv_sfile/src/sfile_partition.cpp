// Page tables ("partitions"): choosing one a writer may use, creating new
// ones, and keeping their page counts.
#include "sfile_storage.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "catalog/namespace.h"
#include "miscadmin.h"
#include "storage/lmgr.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/regproc.h"
#include "utils/syscache.h"
#include "catalog/pg_class.h"
#include "commands/tablespace.h"
CRV_PG_END

namespace crv::sfile {

namespace {

// The lock key is the pair of sf_partition's relation id and the part id, so it neither locks a
// row nor the page table itself. It returns false instead of waiting, which lets a writer move on
// to another partition. A lock obtained here lasts until the transaction ends, and the same
// transaction can obtain it again.
bool try_lock_partition(int32 part_id) {
    return ConditionalLockDatabaseObject(storage_relid("sf_partition"), static_cast<Oid>(part_id),
                                         0, AccessExclusiveLock);
}

// The identity is text in a table: it goes into statements only as the
// quoted name of the page table it resolves to, which must be one of ours.
char *page_table_name(const char *identity) {
    List *names = stringToQualifiedNameList(identity, nullptr);
    Oid relid = RangeVarGetRelid(makeRangeVarFromNameList(names), NoLock, false);
    char *rel = get_rel_name(relid);
    // With NoLock the relation may vanish between the two lookups, and get_rel_name then gives
    // null, so null is tested before strncmp reads it. The 8 is the length of the prefix
    // "sf_page_".
    if (get_rel_namespace(relid) != get_namespace_oid(kSchema, false) || rel == nullptr ||
        strncmp(rel, "sf_page_", 8) != 0)
        ereport(ERROR, (errcode(ERRCODE_DATA_CORRUPTED),
                        errmsg("sfile partition identity \"%s\" is not a page table", identity)));
    return quote_qualified_identifier(kSchema, rel);
}

// Resolves the identity to a relation id and raises if there is no such relation. It does not test
// the schema or the prefix as page_table_name does, so only the id may be used from here, not the
// text.
Oid page_table_relid(const char *identity) {
    List *names = stringToQualifiedNameList(identity, nullptr);
    return RangeVarGetRelid(makeRangeVarFromNameList(names), NoLock, false);
}

// The page table is created by the owner of sf_partition, so writers need
// no right to create tables in the library's schema.
Oid create_page_table(const char *name, int16 persistence, Oid spc) {
    Oid partitions = storage_relid("sf_partition");
    HeapTuple tup = SearchSysCache1(RELOID, ObjectIdGetDatum(partitions));
    if (!HeapTupleIsValid(tup))
        elog(ERROR, "cache lookup failed for relation %u", partitions);
    // The owner is copied out before the cache entry is released, since the tuple must not be read
    // afterwards.
    Oid owner = reinterpret_cast<Form_pg_class>(GETSTRUCT(tup))->relowner;
    ReleaseSysCache(tup);
    char *qualified = quote_qualified_identifier(kSchema, name);
    char *spc_clause = spc == MyDatabaseTableSpace
                           ? pstrdup("")
                           : psprintf(" tablespace %s", quote_identifier(get_tablespace_name(spc)));
    // Plain storage keeps the values uncompressed and in the row itself, so a page with its three
    // keys has to fit into one heap tuple.
    char *create = psprintf(
        "create %s table %s (sf_id int8 storage plain not null,"
        " block_id int8 storage plain not null, page_no int4 storage plain not null,"
        " data bytea storage plain)%s",
        persistence == kUnlogged ? "unlogged" : "", qualified, spc_clause);
    // The index finds the pages of one object in block and page order and refuses a second row for
    // the same page. For sf_page_7 it is named sf_page_7_idx.
    char *index = psprintf("create unique index %s on %s (sf_id, block_id, page_no)",
                           quote_identifier(psprintf("%s_%s", name, "idx")), qualified);
    Oid save_user;
    int save_context;
    GetUserIdAndSecContext(&save_user, &save_context);
    // The switch covers the creation as well as the revoke, so the table belongs to this owner. If
    // a statement raises, the abort of the transaction restores the user, so no handler is needed
    // here.
    SetUserIdAndSecContext(
        owner, save_context | SECURITY_LOCAL_USERID_CHANGE | SECURITY_RESTRICTED_OPERATION);
    spi_run(create, 0, nullptr, nullptr, false);
    spi_run(index, 0, nullptr, nullptr, false);
    // Whatever default privileges the schema has: pages are read and written
    // through the functions only.
    spi_run(psprintf("revoke all on %s from public", qualified), 0, nullptr, nullptr, false);
    SetUserIdAndSecContext(save_user, save_context);
    return get_relname_relid(name, get_namespace_oid(kSchema, false));
}

}  // namespace

// Takes the first partition, in part id order, that suits the object, has room and can be locked
// at once; failing that, it creates one. The partition returned is locked by this transaction. Its
// page_count is not raised here, which is left to sf_update_partition_size.
Partition create_and_lock_partition_table(uint64 length, const Descriptor &d,
                                          const char *tablespace) {
    // Rounds up to whole pages: with a page size of 1000, 2001 bytes would give 3000 / 1000 = 3
    // pages. A length of 0 needs none.
    int64 need = static_cast<int64>((length + kPageSize - 1) / kPageSize);
    uint64 n = spi_run(
        "select part_id, page_count, persistence, identity, tablespace"
        " from crv_sfile_data.sf_partition order by part_id",
        0, nullptr, nullptr, true);
    // spi_int64 reads the global SPI_tuptable, not this pointer, so nothing inside the loop may
    // run another SPI statement.
    SPITupleTable *rows = SPI_tuptable;
    for (uint64 i = 0; i < n; i++) {
        int32 part_id = static_cast<int32>(spi_int64(i, 1));
        int64 pages = spi_int64(i, 2);
        int16 persistence = static_cast<int16>(spi_int64(i, 3));
        char *identity = SPI_getvalue(rows->vals[i], rows->tupdesc, 4);
        char *spc = SPI_getvalue(rows->vals[i], rows->tupdesc, 5);
        // No tablespace matches only no tablespace: a partition that names one is not used for an
        // object without one, even if both would lie in the same place.
        bool same_space = (spc == nullptr && tablespace == nullptr) ||
                          (spc != nullptr && tablespace != nullptr && strcmp(spc, tablespace) == 0);
        if (persistence != d.persistence || !same_space || identity == nullptr ||
            pages + need > kMaxPartitionPages)
            continue;
        // The page table's own persistence decides, not the column: pages
        // of a logged object must never go where a crash empties them.
        Oid relid = page_table_relid(identity);
        // The lock is tried last, because one taken on an unsuitable partition would stay held
        // until the end of the transaction.
        if (get_rel_persistence(relid) != relpersistence_of(d.persistence) ||
            !try_lock_partition(part_id))
            continue;
        return Partition{relid, part_id, page_table_name(identity)};
    }

    Oid spc = sf_get_tablespace_oid(tablespace);
    // A sequence gives concurrent creators different numbers, so their table names cannot collide.
    // Numbers drawn by a transaction that rolls back are not reused.
    spi_run("select nextval('crv_sfile_data.pg_sf_part_seq')", 0, nullptr, nullptr, false, 1);
    int32 part_id = static_cast<int32>(spi_int64(0, 1));
    // Part 12 becomes sf_page_12, which carries the prefix that page_table_name insists on.
    char *name = psprintf("%s_%u", "sf_page", static_cast<uint32>(part_id));
    Oid relid = create_page_table(name, d.persistence, spc);
    char *identity = quote_qualified_identifier(kSchema, name);
    Oid types[] = {INT4OID, INT2OID, TEXTOID, TEXTOID};
    Datum values[] = {Int32GetDatum(part_id), Int16GetDatum(d.persistence),
                      CStringGetTextDatum(identity),
                      tablespace ? CStringGetTextDatum(tablespace) : (Datum)0};
    // SPI marks a null parameter with 'n' and others with a blank. spi_run passes no such array,
    // so the insert calls SPI directly.
    char nulls[] = {' ', ' ', ' ', tablespace ? ' ' : 'n'};
    if (SPI_execute_with_args("insert into crv_sfile_data.sf_partition values ($1, 0, $2, $3, $4)",
                              4, types, values, nulls, false, 0) < 0)
        elog(ERROR, "could not register sfile partition %d", part_id);
    // Later snapshots of this transaction then see the row just inserted.
    CommandCounterIncrement();
    // The number is fresh, so nobody is expected to hold this lock; a refusal is raised as an
    // error rather than tried again.
    if (!try_lock_partition(part_id))
        elog(ERROR, "cannot lock just created partition \"%s\" (part_id=%u)", name,
             static_cast<uint32>(part_id));
    return Partition{relid, part_id, identity};
}

// Returns the checked and quoted table name, ready to be put into a statement, not the stored
// text. An unknown part id and a null identity raise the same error.
char *get_part_identity_by_part_id(int32 part_id) {
    Oid types[] = {INT4OID};
    Datum values[] = {Int32GetDatum(part_id)};
    uint64 n = spi_run("select identity from crv_sfile_data.sf_partition where part_id = $1", 1,
                       types, values, true, 1);
    char *identity = n == 0 ? nullptr : spi_text_copy(0, 1);
    if (identity == nullptr)
        elog(ERROR, "cannot find identity for partition %u", static_cast<uint32>(part_id));
    return page_table_name(identity);
}

// Asks the catalog about the page table itself instead of reading the persistence column. The
// quoted name is parsed once more to get the relation id.
char part_relpersistence(int32 part_id) {
    char *identity = get_part_identity_by_part_id(part_id);
    return get_rel_persistence(page_table_relid(identity));
}

// Adds the difference to the stored count, so a negative delta lowers it. An update that hits no
// row means the partition is not registered, and raises.
void sf_update_partition_size(int32 part_id, int64 delta_pages) {
    Oid types[] = {INT4OID, INT8OID};
    Datum values[] = {Int32GetDatum(part_id), Int64GetDatum(delta_pages)};
    // The row lock of the update serialises concurrent writers of one
    // partition; in read committed the update re-reads the newest count.
    if (spi_run("update crv_sfile_data.sf_partition set page_count = page_count + $2 where part_id "
                "= $1",
                2, types, values, false) == 0)
        elog(ERROR, "sfile partition not found (part_id=%lu)", static_cast<unsigned long>(part_id));
}

}  // namespace crv::sfile
