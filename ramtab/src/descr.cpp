// Table descriptors: the shared descriptor tree maps (database, relation) to
// the pages of a table's B-trees; each backend builds its own descriptor of
// a table from the catalog and the "indices" option and keeps it until the
// relation is invalidated.
#include "table.hpp"

// Finds or builds the descriptor through which a backend reaches and compares a table's stored
// rows. A fetch tries the backend's own hash table first; on a miss it settles the key fields from
// the catalog, then takes the tree pages from the shared entry or, under the root lock, creates
// that entry. descr_root_init must run before this, since it sets up the tree handle and the lock.
// Invalidation has two steps: the relcache callback notes the relation, and
// process_relcache_invalidations later frees the descriptors, so a pointer to one must not be kept
// across that call.
CRV_PG_BEGIN
#include "access/nbtree.h"
#include "access/relation.h"
#include "catalog/namespace.h"
#include "catalog/pg_am.h"
#include "catalog/pg_collation.h"
#include "catalog/pg_language.h"
#include "catalog/pg_opclass.h"
#include "catalog/pg_proc.h"
#include "commands/defrem.h"
#include "foreign/foreign.h"
#include "miscadmin.h"
#include "parser/parse_type.h"
#include "storage/lwlock.h"
#include "utils/builtins.h"
#include "utils/hsearch.h"
#include "utils/lsyscache.h"
#include "utils/regproc.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/syscache.h"
#include "utils/guc.h"
CRV_PG_END

namespace ramtab {

namespace {

// Lives in shared memory, one for the whole server, and tells each backend where the descriptor
// tree starts.
struct DescriptorRoot {
    uint32 rootPage;  // set once when the segment is made
    uint32 metaPage;
    int32 trancheId;
    LWLock lock;  // "RamtabFDWRoot": serialises the creation of entries
};
// The struct is private to this file, so code that needs its size must use the constant; a new
// field has to change both.
static_assert(sizeof(DescriptorRoot) == kDescriptorRootSize);

DescriptorRoot *descr_root = nullptr;
// Each process has its own handle, because it holds function pointers; the pages it names are
// shared.
Btree descriptor_tree;

uint32_t entry_len(const Btree *, const char *) { return sizeof(DescrEntry); }
// The key is the pair of 4-byte oids, database and relation, 8 bytes in all.
uint32_t entry_key_len(const Btree *, const char *) { return 8; }
// Copies the head of the entry as its key, so DescrEntry must keep database and relation as its
// first two fields, in that order.
void entry_form_key(const Btree *, const char *tuple, char *out) { memcpy(out, tuple, 8); }
// Orders by database, then by relation: (5, 100) < (5, 200) < (6, 1). Comparing instead of
// subtracting avoids wraparound of the unsigned oids.
int entry_compare(const Btree *, const void *a, int, const void *b, int) {
    const uint32 *x = static_cast<const uint32 *>(a);
    const uint32 *y = static_cast<const uint32 *>(b);
    if (x[0] != y[0])
        return x[0] < y[0] ? -1 : 1;
    if (x[1] != y[1])
        return x[1] < y[1] ? -1 : 1;
    return 0;
}

// Hashed and compared as raw bytes (HASH_BLOBS), so a field that brings in padding would need the
// key to be zeroed first.
struct CacheKey {
    Oid database;
    Oid relation;
};
struct CacheEntry {
    CacheKey key;
    TableDescr *descr;
};
HTAB *cache = nullptr;

// Relations invalidated during the transaction (TopMemoryContext).
List *invalidated = NIL;

// Creates the table on first use; until then cache is null, which process_relcache_invalidations
// takes to mean that there is nothing to free.
HTAB *descr_cache() {
    if (!cache) {
        HASHCTL ctl;
        ctl.keysize = sizeof(CacheKey);
        ctl.entrysize = sizeof(CacheEntry);
        ctl.hcxt = TopMemoryContext;
        cache =
            hash_create("ramtab_fdw connections", 64, &ctl, HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
    }
    return cache;
}

// A keydesc can be null, because descriptors start out zeroed and fill_field does not set it. The
// trees' shared pages are not touched.
void free_descr(TableDescr *d) {
    for (int i = 0; i < d->nindices; i++)
        if (d->indices[i].keydesc)
            FreeTupleDesc(d->indices[i].keydesc);
    if (d->tupdesc)
        FreeTupleDesc(d->tupdesc);
    pfree(d);
}

Oid collation_by_name(List *name) { return get_collation_oid(name, false); }

// Keys are also compared when a transaction commits or aborts, where no
// query may run: a comparison written in SQL or a procedural language would
// fail there, or crash the server.
void check_comparator_language(const IndexField &f, const char *opclass) {
    // Looks up the ordering function for the operator class's input type on both sides, the same
    // pair that get_comparator is given.
    Oid proc = get_opfamily_proc(f.opfamily, f.opcintype, f.opcintype, BTORDER_PROC);
    if (!OidIsValid(proc))
        return;  // reported where the comparator is looked up
    HeapTuple ht = SearchSysCache1(PROCOID, ObjectIdGetDatum(proc));
    if (!HeapTupleIsValid(ht))
        elog(ERROR, "cache lookup failed for function %u", proc);
    Oid lang = reinterpret_cast<Form_pg_proc>(GETSTRUCT(ht))->prolang;
    ReleaseSysCache(ht);
    if (lang != INTERNALlanguageId && lang != ClanguageId)
        ereport(
            ERROR,
            (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
             errmsg("operator class %s cannot order the key of an in-memory table", opclass),
             errdetail("Its comparison function %s is not written in C.", format_procedure(proc))));
}

// Settles one key field: direction, collation, operator class and comparison functions. A null pf
// means the default key, which takes the column's collation and the type's default btree operator
// class.
void fill_field(TableDescr *d, TupleDesc tupdesc, IndexField &f, Form_pg_attribute att,
                const ParsedField *pf, bool with_comparators) {
    f.attnum = att->attnum;
    f.type = att->atttypid;
    f.ascending = !(pf && pf->ordering == 2);
    // Follows the server's default: nulls sort last in ascending order and first in descending
    // order.
    f.nulls_first = !f.ascending;
    f.explicit_collation = pf && pf->collation != NIL;
    // A COLLATE in the index definition wins over the column's own collation.
    f.collation = f.explicit_collation ? collation_by_name(pf->collation) : att->attcollation;
    if (type_is_collatable(f.type)) {
        if (!OidIsValid(f.collation))
            ereport(ERROR,
                    (errcode(ERRCODE_INDETERMINATE_COLLATION),
                     errmsg("could not determine which collation to use for index expression"),
                     errhint("Use the COLLATE clause to set the collation explicitly.")));
    } else if (f.explicit_collation) {
        ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                        errmsg("collations are not supported by type %s", format_type_be(f.type))));
    }
    f.opclass = ResolveOpClass(pf ? pf->opclass : NIL, f.type, "btree", BTREE_AM_OID);
    HeapTuple ht = SearchSysCache1(CLAOID, ObjectIdGetDatum(f.opclass));
    if (!HeapTupleIsValid(ht))
        elog(ERROR, "cache lookup failed for opclass %u", f.opclass);
    auto *opc = reinterpret_cast<Form_pg_opclass>(GETSTRUCT(ht));
    f.opfamily = opc->opcfamily;
    // The comparison uses the operator class's input type, which may differ from the column's: a
    // varchar column resolves to an operator class over text.
    f.opcintype = opc->opcintype;
    check_comparator_language(f, NameStr(opc->opcname));
    ReleaseSysCache(ht);
    // Without comparators the field can be validated but cannot compare keys, so cmp and ssup stay
    // null.
    f.cmp = with_comparators
                ? get_comparator(f.opfamily, f.opcintype, f.opcintype, f.collation, false)
                : nullptr;
    f.ssup = with_comparators ? get_sort_support(f.opfamily, f.opcintype, f.collation) : nullptr;
    (void)d;
    (void)tupdesc;
}

// Ignores case, so a field written as ID finds column id; dropped columns are passed over.
Form_pg_attribute find_column(TupleDesc tupdesc, const char *name) {
    for (int i = 0; i < tupdesc->natts; i++) {
        Form_pg_attribute a = TupleDescAttr(tupdesc, i);
        if (!a->attisdropped && pg_strcasecmp(NameStr(a->attname), name) == 0)
            return a;
    }
    return nullptr;
}

void check_has_columns(TupleDesc tupdesc) {
    if (tupdesc->natts == 0)
        elog(ERROR, "foreign in-memory table should contain attributes");
}

// With no index option, the first live column becomes a unique one-field key. If column 1 was
// dropped, column 2 is taken, and it must be NOT NULL.
void fill_default(TableDescr *d, TupleDesc tupdesc, bool with_comparators) {
    check_has_columns(tupdesc);
    Form_pg_attribute first = nullptr;
    for (int i = 0; i < tupdesc->natts && !first; i++)
        if (!TupleDescAttr(tupdesc, i)->attisdropped)
            first = TupleDescAttr(tupdesc, i);
    if (!first)
        elog(ERROR, "all attributes are dropped");
    if (!first->attnotnull)
        elog(ERROR, "default primary key is a first column \"%s\", but it is not NOT NULL",
             NameStr(first->attname));
    d->nindices = 1;
    IndexDescr &ix = d->indices[0];
    ix.unique = true;
    ix.nfields = 1;
    fill_field(d, tupdesc, ix.fields[0], first, nullptr, with_comparators);
}

// Needs a non-empty list, since linitial reads its first element as the primary key;
// descr_fill_indices sends an empty one to fill_default.
void fill_parsed(TableDescr *d, TupleDesc tupdesc, List *parsed, bool with_comparators) {
    check_has_columns(tupdesc);
    if (list_length(parsed) > kMaxIndices)
        elog(ERROR, "foreign in-memory table can have maximum %d indices", kMaxIndices);
    auto *primary = static_cast<ParsedIndex *>(linitial(parsed));
    if (!primary->unique)
        elog(ERROR, "first index should be unique (cause it is primary key)");
    d->nindices = list_length(parsed);
    for (int i = 0; i < d->nindices; i++) {
        auto *pi = static_cast<ParsedIndex *>(list_nth(parsed, i));
        IndexDescr &ix = d->indices[i];
        // Checked before the loop below, which writes to the fixed array ix.fields without a bound
        // of its own.
        if (list_length(pi->fields) > kMaxIndexFields)
            elog(ERROR, "maximum index fields number is %d", kMaxIndexFields);
        ix.unique = pi->unique;
        ix.nfields = 0;
        ListCell *lc;
        foreach (lc, pi->fields) {
            auto *pf = static_cast<ParsedField *>(lfirst(lc));
            Form_pg_attribute att = find_column(tupdesc, pf->name);
            if (!att)
                elog(ERROR, "indexed field %s is not found in foreign table", pf->name);
            // Applies to the primary key alone, which is index 0; fields of later indices may be
            // nullable.
            if (i == 0 && !att->attnotnull)
                elog(ERROR,
                     "primary key should include only NOT NULL columns, but column %s is nullable",
                     pf->name);
            fill_field(d, tupdesc, ix.fields[ix.nfields++], att, pf, with_comparators);
        }
        if (i > 0) {
            // A secondary index is made unique by the primary key's fields.
            const IndexDescr &pk = d->indices[0];
            // Appends the primary key fields the index lacks, at its end: primary key (a, b) and
            // index (b, c) give (b, c, a). This relies on index 0 having been filled first.
            for (int k = 0; k < pk.nfields; k++) {
                bool present = false;
                for (int j = 0; j < ix.nfields; j++)
                    present |= ix.fields[j].attnum == pk.fields[k].attnum;
                if (present)
                    continue;
                if (ix.nfields == kMaxIndexFields)
                    elog(ERROR,
                         "index fields united with primary key fields should not exceed %d fields",
                         kMaxIndexFields);
                // Copies the whole field, so the appended column keeps the primary key's
                // direction, collation and comparators.
                ix.fields[ix.nfields++] = pk.fields[k];
            }
        }
    }
}

// Creates the shared entry of a table with a fresh tree per index; any page
// taken is given back when something fails.
void create_shared_entry(Oid relid, int nindices, DescrEntry *e) {
    // Gives the page numbers a known value before the loop, because the catch block tests those of
    // trees the loop never reached.
    memset(e, 0xFF, sizeof *e);
    e->database = MyDatabaseId;
    e->relation = relid;
    e->nindices = uint32(nindices);
    Backend &b = engine_backend();
    PG_TRY();
    {
        for (int i = 0; i < nindices; i++) {
            e->trees[i].root = fsm_get_page();
            e->trees[i].meta = fsm_get_page();
            // A full pool, as for any page an insert needs: 53200.
            if (e->trees[i].root == kNoPage || e->trees[i].meta == kNoPage)
                ereport(ERROR,
                        (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of space for shared cache")));
            Btree t{};
            t.root = e->trees[i].root;
            t.meta = e->trees[i].meta;
            btree_create(b, &t);
        }
        // The entry serves as both the key and the tuple to insert. The caller holds the root lock
        // and has found no entry, so a result other than BtreeNew is an error.
        int r = btree_modify_internal(b, &descriptor_tree, BtreeInsert, e, KeyTuple, e, KeyTuple,
                                      nullptr, nullptr, kNone64, 0);
        if (r != BtreeNew)
            elog(ERROR, "insert into shared cache error");
    }
    PG_CATCH();
    {
        // Page locks and reserved undo space are given up first, before the pages themselves go
        // back to the free list.
        unlock_all_pages(b);
        undo_release_reserved(b);
        for (int i = 0; i < nindices; i++) {
            if (e->trees[i].root != kNoPage)
                fsm_free_page(e->trees[i].root);
            if (e->trees[i].meta != kNoPage)
                fsm_free_page(e->trees[i].meta);
        }
        PG_RE_THROW();
    }
    PG_END_TRY();
}

}  // namespace

// Each process calls this: the one that finds the region new takes the pages and sets up the lock,
// while the others just build their own handle from the stored values.
void descr_root_init(void *region, bool found) {
    descr_root = static_cast<DescriptorRoot *>(region);
    if (!found) {
        descr_root->rootPage = fsm_get_page();
        descr_root->metaPage = fsm_get_page();
        if (descr_root->rootPage == kNoPage || descr_root->metaPage == kNoPage)
            report_oom();
        // The tranche id is kept in shared memory so that each process registers the lock's name
        // under the same id.
        descr_root->trancheId = LWLockNewTrancheId();
        LWLockInitialize(&descr_root->lock, descr_root->trancheId);
    }
    LWLockRegisterTranche(descr_root->trancheId, "RamtabFDWRoot");
    descriptor_tree = Btree{};
    descriptor_tree.root = descr_root->rootPage;
    descriptor_tree.meta = descr_root->metaPage;
    descriptor_tree.tuple_len = entry_len;
    descriptor_tree.key_len_of_tuple = entry_key_len;
    descriptor_tree.key_len = entry_key_len;
    descriptor_tree.form_key = entry_form_key;
    descriptor_tree.compare = entry_compare;
    // Comes last because btree_create is given the handle, whose pages and functions must be set
    // by then.
    if (!found)
        btree_create(engine_backend(), &descriptor_tree);
}

const Btree *descr_tree() { return &descriptor_tree; }
LWLock *descr_lock() { return &descr_root->lock; }

// Copies the entry into the caller's struct, so the result does not depend on the local buffer.
// When it returns false, out is left unwritten.
bool descr_shared_lookup(Oid database, Oid relid, DescrEntry *out) {
    uint32 key[2] = {database, relid};
    TupleBuf buf;
    if (!btree_fetch(engine_backend(), &descriptor_tree, key, KeyStored, 0, buf))
        return false;
    memcpy(out, buf.data, sizeof *out);
    return true;
}

// Removes just the entry: the pages of the table's trees and the descriptor cached in this backend
// are left as they are. The result of the delete is ignored, so a table without an entry raises no
// error here.
void descr_shared_delete(Oid database, Oid relid) {
    uint32 key[2] = {database, relid};
    Backend &b = engine_backend();
    PG_TRY();
    {
        btree_modify_internal(b, &descriptor_tree, BtreeDelete, nullptr, KeyTuple, key, KeyStored,
                              nullptr, nullptr, kNone64, 0);
    }
    PG_CATCH();
    {
        // Page locks are released before the error goes on, since the code that handles it knows
        // nothing of them.
        unlock_all_pages(b);
        PG_RE_THROW();
    }
    PG_END_TRY();
}

void descr_fill_indices(TableDescr *d, TupleDesc tupdesc, List *parsed, bool with_comparators) {
    if (parsed != NIL)
        fill_parsed(d, tupdesc, parsed, with_comparators);
    else
        fill_default(d, tupdesc, with_comparators);
    // Tested after the fields are filled, so a mistake in an index definition is reported ahead of
    // this limit.
    if (d->nindices > 1)
        elog(ERROR, "ramtab foreign table supports only primary key");
}

// A non-null shared is the entry the caller has already looked up, and then no trees are created.
// With null, the entry is looked up here and created if it is missing.
TableDescr *rmxFetchDescrForOidWithShared(Oid relid, const DescrEntry *shared) {
    CacheKey key{MyDatabaseId, relid};
    bool found;
    auto *ce = static_cast<CacheEntry *>(hash_search(descr_cache(), &key, HASH_FIND, &found));
    // A cached descriptor is returned as it stands, and shared is not looked at.
    if (found)
        return ce->descr;

    // No breakpoints while a descriptor is built: its catalog reads must
    // not stop at engine hook points.
    int save_slot = debug_slot_number;
    debug_slot_number = 0;
    TableDescr *d = nullptr;
    PG_TRY();
    {
        List *parsed = indices_option_of(GetForeignTable(relid)->options);
        Relation rel = relation_open(relid, AccessShareLock);
        // The descriptor outlives the transaction, hence TopMemoryContext; zeroing leaves the
        // pointers not yet set as null.
        d = static_cast<TableDescr *>(MemoryContextAllocZero(TopMemoryContext, sizeof(TableDescr)));
        d->database = MyDatabaseId;
        d->relation = relid;
        descr_fill_indices(d, RelationGetDescr(rel), parsed, true);

        if (shared) {
            d->shared = *shared;
        } else {
            // Lookup and creation happen under one exclusive lock; otherwise two backends could
            // both miss the entry and both make trees for the table.
            LWLockAcquire(&descr_root->lock, LW_EXCLUSIVE);
            if (!descr_shared_lookup(MyDatabaseId, relid, &d->shared))
                create_shared_entry(relid, d->nindices, &d->shared);
            LWLockRelease(&descr_root->lock);
        }

        MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
        // Copied because the relation is closed below. The copy includes constraints and defaults,
        // and with them the missing values of columns added after rows were stored.
        d->tupdesc = CreateTupleDescCopyConstr(RelationGetDescr(rel));
        for (int i = 0; i < d->nindices; i++) {
            IndexDescr &ix = d->indices[i];
            ix.table = d;
            ix.keydesc = CreateTemplateTupleDesc(ix.nfields);
            for (int j = 0; j < ix.nfields; j++) {
                // Attribute numbers start at 1 and the descriptor's array at 0, so attnum 3 is
                // element 2.
                Form_pg_attribute a = TupleDescAttr(d->tupdesc, ix.fields[j].attnum - 1);
                TupleDescInitEntry(ix.keydesc, AttrNumber(j + 1), NameStr(a->attname), a->atttypid,
                                   a->atttypmod, 0);
                // TupleDescInitEntry sets the type's default collation, so the one chosen for the
                // key has to be put in afterwards.
                TupleDescInitEntryCollation(ix.keydesc, AttrNumber(j + 1), ix.fields[j].collation);
            }
            ix.tree = Btree{};
            ix.tree.root = d->shared.trees[i].root;
            ix.tree.meta = d->shared.trees[i].meta;
            // The tree points back into the descriptor, as ix.table does, so a TableDescr must not
            // be copied or moved once it is built.
            ix.tree.owner = &ix;
            set_tree_functions(&ix.tree);
        }
        MemoryContextSwitchTo(old);
        relation_close(rel, AccessShareLock);
        // Entered last, so an error during the build leaves no half-filled entry in the cache.
        ce = static_cast<CacheEntry *>(hash_search(descr_cache(), &key, HASH_ENTER, &found));
        ce->descr = d;
    }
    PG_FINALLY();
    {
        debug_slot_number = save_slot;
    }
    PG_END_TRY();
    return d;
}

// May create the table's trees as a side effect; callers that only want to know whether rows exist
// go through stored_descr instead.
TableDescr *descr_for_relation(Oid relid) { return rmxFetchDescrForOidWithShared(relid, nullptr); }

// Can be called in the middle of catalog access, while a descriptor is in use, so it notes the oid
// and frees nothing. The list is kept in TopMemoryContext to last until it is processed.
void ramtab_relcache_callback(Datum, Oid relid) {
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    invalidated = lappend_oid(invalidated, relid);
    MemoryContextSwitchTo(old);
}

void process_relcache_invalidations() {
    // Nothing has been cached yet, so the noted oids can simply be dropped.
    if (!cache) {
        list_free(invalidated);
        invalidated = NIL;
        return;
    }
    ListCell *lc;
    foreach (lc, invalidated) {
        Oid relid = lfirst_oid(lc);
        if (relid == InvalidOid) {
            // Everything was invalidated.
            HASH_SEQ_STATUS seq;
            hash_seq_init(&seq, cache);
            while (auto *ce = static_cast<CacheEntry *>(hash_seq_search(&seq))) {
                free_descr(ce->descr);
                // Removing the entry just returned is allowed during a hash_seq_search scan;
                // removing a different one would not be.
                hash_search(cache, &ce->key, HASH_REMOVE, nullptr);
            }
            continue;
        }
        CacheKey key{MyDatabaseId, relid};
        bool found;
        auto *ce = static_cast<CacheEntry *>(hash_search(cache, &key, HASH_FIND, &found));
        // A relation may be noted several times, or never have been cached; after the first
        // removal the lookup finds nothing and the oid is skipped.
        if (found) {
            free_descr(ce->descr);
            hash_search(cache, &key, HASH_REMOVE, nullptr);
        }
    }
    list_free(invalidated);
    invalidated = NIL;
}

}  // namespace ramtab
