// Finding the top index and the leaf indexes of a gbtree partition tree.
#include "gbt_tree.hpp"
#include "gbt_options.hpp"

CRV_PG_BEGIN
#include "access/genam.h"
#include "catalog/index.h"
#include "catalog/partition.h"
#include "catalog/pg_class.h"
#include "catalog/pg_inherits.h"
#include "nodes/pg_list.h"
#include "storage/lmgr.h"
#include "utils/lsyscache.h"
CRV_PG_END

namespace crv::gbtree {

Oid gbt_root_index(Oid index) {
    List *ancestors = get_partition_ancestors(index);
    Oid root = ancestors != NIL ? llast_oid(ancestors) : index;
    list_free(ancestors);
    return root;
}

bool gbt_is_unique_root(Oid root) {
    if (get_rel_relkind(root) != RELKIND_PARTITIONED_INDEX)
        return false;
    Relation rel = index_open(root, AccessShareLock);
    bool unique = rel->rd_indam->amoptions == gbtoptions && gbt_option_unique(rel);
    index_close(rel, AccessShareLock);
    return unique;
}

GbtTree *gbt_tree_load(Oid index, LOCKMODE root_lock, MemoryContext cxt) {
    auto *tree = static_cast<GbtTree *>(MemoryContextAllocZero(cxt, sizeof(GbtTree)));
    Oid root = gbt_root_index(index);
    if (gbt_is_unique_root(root)) {
        LockRelationOid(IndexGetRelation(root, false), root_lock);
        // Attaching or detaching a partition may have finished while we
        // waited; with the lock held the tree stays as read now.
        root = gbt_root_index(index);
    }
    tree->root_index = root;
    tree->global_unique = gbt_is_unique_root(root);
    tree->root_table = IndexGetRelation(root, false);
    tree->root_name = MemoryContextStrdup(cxt, get_rel_name(root));
    if (!tree->global_unique)
        return tree;

    List *members = find_all_inheritors(root, NoLock, nullptr);
    tree->leaves = static_cast<GbtLeaf *>(MemoryContextAllocZero(cxt, sizeof(GbtLeaf) * list_length(members)));
    ListCell *lc;
    foreach (lc, members) {
        Oid member = lfirst_oid(lc);
        if (get_rel_relkind(member) != RELKIND_INDEX)
            continue;
        Oid heap = IndexGetRelation(member, true);
        if (!OidIsValid(heap))
            continue;   // dropped meanwhile
        tree->leaves[tree->nleaves++] = GbtLeaf{member, heap};
    }
    list_free(members);
    return tree;
}

}  // namespace crv::gbtree
