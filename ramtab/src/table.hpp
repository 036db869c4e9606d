// In-memory tables as a backend sees them: the shared entry that names the
// pages of a table's B-trees, the backend-local descriptor built from the
// catalog and the "indices" option, and the key forms the trees compare.
#pragma once

#include "host/pg.hpp"

#include "btree.hpp"
#include "ramtab.hpp"

CRV_PG_BEGIN
#include "access/htup_details.h"
#include "access/tupdesc.h"
#include "fmgr.h"
#include "nodes/parsenodes.h"
#include "nodes/pg_list.h"
#include "storage/lwlock.h"
#include "lib/stringinfo.h"
#include "utils/sortsupport.h"
CRV_PG_END

namespace ramtab {

inline constexpr int kMaxIndices = 8;
inline constexpr int kMaxIndexFields = 8;

// Entry of the shared descriptor tree (76 bytes), keyed by its first 8.
struct DescrEntry {
    uint32 database;
    uint32 relation;
    uint32 nindices;
    struct {
        uint32 root;
        uint32 meta;
    } trees[kMaxIndices];
};
static_assert(sizeof(DescrEntry) == 76);

// Flags of a key value.
enum KeyFlags : uint16 {
    KeyNull = 1,
    KeyUpper = 2,
    KeyLower = 4,
    KeyEqual = 8,
    KeyInfinite = 16,
};

struct KeyValue {
    Datum value;
    Oid type;
    uint16 flags;
    bool own_type;  // of the field's own type (or binary-coercible to it)
};

// Key kind 3: one value per key field.
struct KeyValues {
    int count;
    KeyValue values[kMaxIndexFields];
};

struct IndexField {
    AttrNumber attnum;  // table column
    Oid opfamily;
    Oid opclass;
    Oid opcintype;
    Oid type;  // the column's type
    Oid collation;
    bool ascending;
    bool nulls_first;
    bool explicit_collation;
    FmgrInfo *cmp;     // comparison function for the field's own type
    SortSupport ssup;  // its sort-support comparator, when the family has one
};

struct TableDescr;

struct IndexDescr {
    Btree tree;
    TableDescr *table;
    TupleDesc keydesc;  // the key columns, in key order
    bool unique;
    int nfields;
    IndexField fields[kMaxIndexFields];
};

struct TableDescr {
    Oid database;
    Oid relation;
    DescrEntry shared;
    TupleDesc tupdesc;
    int nindices;
    IndexDescr indices[kMaxIndices];
};

// A parsed "indices" definition.
struct ParsedField {
    char *name;
    List *collation;  // qualified name or NIL
    List *opclass;    // qualified name or NIL
    int ordering;     // 0 default, 1 asc, 2 desc
};
struct ParsedIndex {
    bool unique;
    List *fields;  // of ParsedField *
};

// Keys and comparison (keys.cpp).
int compare_key_values(const IndexField &f, const KeyValue &a, const KeyValue &b);
int rmx_fdw_cmp(const Btree *t, const void *a, int kind_a, const void *b, int kind_b);
void rmx_fdw_form_key_array(const IndexDescr *index, const void *key, int kind, KeyValues *out);
MinimalTuple form_key_tuple(const IndexDescr *index, const char *tuple);
void set_tree_functions(Btree *tree);
FmgrInfo *get_comparator(Oid opfamily, Oid left, Oid right, Oid collation, bool missing_ok);
SortSupport get_sort_support(Oid opfamily, Oid type, Oid collation);
Datum tuple_attr(const TableDescr *table, const char *tuple, AttrNumber attnum, bool *isnull);

// Descriptors (descr.cpp).
TableDescr *rmxFetchDescrForOidWithShared(Oid relid, const DescrEntry *shared);
TableDescr *descr_for_relation(Oid relid);
bool descr_shared_lookup(Oid database, Oid relid, DescrEntry *out);
void descr_shared_delete(Oid database, Oid relid);
void descr_fill_indices(TableDescr *d, TupleDesc tupdesc, List *parsed, bool with_comparators);
const Btree *descr_tree();
LWLock *descr_lock();

// The "indices" option (indices_option.cpp).
List *parse_indices_option(const char *text);
List *indices_option_of(List *options);

// Tree changes of the current transaction by command `cid`, with the page
// cleanup of an error.
int btree_modify(const Btree *t, int op, const void *data, const void *search, int search_kind,
                 ModifyCallback cb, void *arg, uint64_t snapshot_csn, CommandId cid);
void btree_check_tuple_size(uint32_t length, const char *relname);

// DDL (ddl.cpp, ddl_rows.cpp).
bool is_ramtab_table(Oid relid);
// Refuses a type change that would convert the stored values of a table
// that has rows.
void check_type_change_against_rows(Oid relid, const char *column, Oid newtype, int32 newtypmod,
                                    bool with_using);
// Before an ALTER: the column counts of the in-memory tables it reaches,
// when it adds columns.  After it: new columns' defaults given to the
// stored rows, and the constraints checked over them.
List *columns_before_alter(AlterTableStmt *stmt);
void check_altered_rows(AlterTableStmt *stmt, List *columns_before);
// The rows of a table as the ALTER sees them (ddl_rows.cpp): its descriptor,
// nullptr when it never stored any; an iterator over every row; any row.
TableDescr *stored_descr(Oid relid);
BtreeIterator *open_rows(TableDescr *d);
bool has_rows(Oid relid);
// After an ALTER DOMAIN that checks rows: the stored rows of the in-memory
// columns of the domain, checked (ddl_domains.cpp).
void check_domain_rows(AlterDomainStmt *stmt);

// Tuple and key printing for dumps and messages.
void print_tuple_values(StringInfo out, TupleDesc desc, const char *mtuple, const AttrNumber *cols,
                        int ncols);

}  // namespace ramtab
