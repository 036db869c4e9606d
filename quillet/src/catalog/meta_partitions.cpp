// Partition questions about sharded tables: is a relation one of their
// partitions, which hash partition takes a row, which partition comes first.
#include "quillet.hpp"
#include "catalog/meta.hpp"

// Answers from the syscache and from the partition descriptor that an open table carries. The two
// yes/no functions raise an error for an OID with no pg_class row, while the two lookups return
// InvalidOid for a relation that is not a partitioned table. Descriptor and key belong to the open
// relation, so the lookups take what they need from them before table_close.
CRV_PG_BEGIN
#include "access/htup_details.h"
#include "access/table.h"
#include "catalog/partition.h"
#include "catalog/pg_class.h"
#include "partitioning/partbounds.h"
#include "partitioning/partdesc.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/partcache.h"
#include "utils/rel.h"
#include "utils/syscache.h"
CRV_PG_END

namespace quillet {

namespace {

bool relation_is_partition(Oid relid) {
    HeapTuple tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
    if (!HeapTupleIsValid(tuple))
        elog(ERROR, "cache lookup failed for relation %u", relid);
    bool is_partition = reinterpret_cast<Form_pg_class>(GETSTRUCT(tuple))->relispartition;
    ReleaseSysCache(tuple);
    return is_partition;
}

}  // namespace

// Checks the parent, then the grandparent. With sharded table s, its partition p and subpartition
// q, p answers true at the first IsShardedRel and q at the second. The relispartition test comes
// before each get_partition_parent, which raises an error for a relation without a parent.
bool IsShardedRelPart(Oid relid) {
    if (!relation_is_partition(relid))
        return false;
    // Detached partitions count as well.
    Oid parent = get_partition_parent(relid, true);
    if (IsShardedRel(parent))
        return true;
    // One level of subpartitions; deeper levels are not sharded parts.
    if (!relation_is_partition(parent))
        return false;
    return IsShardedRel(get_partition_parent(parent, true));
}

bool IsPartitionedRel(Oid relid) {
    HeapTuple tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
    if (!HeapTupleIsValid(tuple))
        elog(ERROR, "cache lookup failed for relation %u", relid);
    bool partitioned =
        reinterpret_cast<Form_pg_class>(GETSTRUCT(tuple))->relkind == RELKIND_PARTITIONED_TABLE;
    ReleaseSysCache(tuple);
    return partitioned;
}

Oid GetPartitionOidForValue(Oid relid, Datum *values, bool *isnull, Oid *types, int32 *typmods,
                            int nvalues) {
    if (get_rel_relkind(relid) != RELKIND_PARTITIONED_TABLE)
        return InvalidOid;

    Relation rel = table_open(relid, AccessShareLock);
    PartitionDesc desc = RelationGetPartitionDesc(rel, true);
    // A partitioned table without partitions has no boundinfo, so it ends here with an error, not
    // with InvalidOid. The nindexes test also keeps the modulo below from dividing by zero.
    if (desc->boundinfo == nullptr || desc->boundinfo->nindexes == 0) {
        table_close(rel, AccessShareLock);
        ereport(ERROR, (errmsg("partition bound info is missing for relation %d", relid)));
    }
    PartitionKey key = RelationGetPartitionKey(rel);
    if (key == nullptr) {
        table_close(rel, AccessShareLock);
        ereport(ERROR, (errmsg("partition key is missing for relation %d", relid)));
    }
    if (key->partnatts != nvalues) {
        table_close(rel, AccessShareLock);
        ereport(ERROR, (errmsg("number of values doesn't match key size")));
    }
    for (int i = 0; i < nvalues; i++) {
        if (isnull[i])
            continue;
        // Type and typmod must both match exactly: a varchar value without a length is refused for
        // a varchar(10) key column. Nulls skip the test, and the hash leaves them out.
        if (types[i] != key->parttypid[i] || typmods[i] != key->parttypmod[i]) {
            auto render = [](Oid type, int32 typmod) {
                return format_type_extended(type, typmod,
                                            typmod == -1 ? 0 : FORMAT_TYPE_TYPEMOD_GIVEN);
            };
            char *expected = render(key->parttypid[i], key->parttypmod[i]);
            char *supplied = render(types[i], typmods[i]);
            table_close(rel, AccessShareLock);
            ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                            errmsg("column %d of the partition key has type %s, but supplied "
                                   "value is of type %s",
                                   i + 1, expected, supplied)));
        }
    }
    if (key->strategy != PARTITION_STRATEGY_HASH) {
        int strategy = key->strategy;
        table_close(rel, AccessShareLock);
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("unsupported partition strategy: %d", strategy)));
    }

    // The row hash of the server's own hash partitioning; the greatest
    // modulus is the number of index entries.
    uint64 rowhash = compute_partition_hash_value(key->partnatts, key->partsupfunc,
                                                  key->partcollation, values, isnull);
    uint64 remainder = rowhash % static_cast<uint64>(desc->boundinfo->nindexes);
    // The array has one slot per remainder of the greatest modulus, and a slot no partition covers
    // holds -1. With partitions (modulus 2, remainder 0) and (modulus 4, remainder 1), nindexes is
    // 4: row hash 10 gives remainder 2, which belongs to the first partition, and row hash 7 gives
    // 3, which has none.
    int index = desc->boundinfo->indexes[remainder];
    Oid result = index < 0 ? InvalidOid : desc->oids[index];
    table_close(rel, AccessShareLock);
    return result;
}

Oid GetAnyPartition(Oid relid) {
    if (get_rel_relkind(relid) != RELKIND_PARTITIONED_TABLE)
        return InvalidOid;
    Relation rel = table_open(relid, AccessShareLock);
    PartitionDesc desc = RelationGetPartitionDesc(rel, true);
    Oid result = InvalidOid;
    // Unlike in GetPartitionOidForValue, a table without partitions only draws a warning here and
    // the answer stays InvalidOid. Otherwise entry 0 is the first partition in bound order, not
    // the first created.
    if (desc->boundinfo == nullptr || desc->nparts == 0)
        ereport(WARNING, (errmsg("partition bound info is missing for relation %d", relid)));
    else
        result = desc->oids[0];
    table_close(rel, AccessShareLock);
    return result;
}

}  // namespace quillet
