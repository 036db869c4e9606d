// Finding the top index and the leaf indexes of a gbtree partition tree.
#include "gbt_tree.hpp"
#include "gbt_options.hpp"

// Climbs from an index through its partition ancestors to the topmost one with unique on, then
// lists the leaf indexes below that root. The root's table is locked before the leaves are read,
// and the climb is repeated under the lock to confirm the root. Without such a root the result
// describes the index alone, with no leaves.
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

bool gbt_shows_unique(Oid index) {
    char kind = get_rel_relkind(index);
    if (kind != RELKIND_INDEX && kind != RELKIND_PARTITIONED_INDEX)
        return false;
    Relation rel = index_open(index, AccessShareLock);
    // The amoptions test must come first: another method's rd_options has a different layout and
    // cannot be read as GbtOptions.
    bool unique = rel->rd_indam->amoptions == gbtoptions && gbt_option_unique(rel);
    index_close(rel, AccessShareLock);
    return unique;
}

Oid gbt_unique_root(Oid index) {
    Oid root = gbt_shows_unique(index) ? index : InvalidOid;
    // The last match wins: with unique on both parent and grandparent, root becomes the parent,
    // then the grandparent.
    List *ancestors = get_partition_ancestors(index);  // parent first
    ListCell *lc;
    foreach (lc, ancestors)
        if (gbt_shows_unique(lfirst_oid(lc)))
            root = lfirst_oid(lc);
    list_free(ancestors);
    return root;
}

GbtTree *gbt_tree_load(Oid index, LOCKMODE root_lock, MemoryContext cxt) {
    auto *tree = static_cast<GbtTree *>(MemoryContextAllocZero(cxt, sizeof(GbtTree)));
    Oid root = gbt_unique_root(index);
    while (OidIsValid(root)) {
        LockRelationOid(IndexGetRelation(root, false), root_lock);
        // Attaching or detaching a partition may have finished while we
        // waited; with the lock held the tree stays as read now.
        Oid again = gbt_unique_root(index);
        if (again == root)
            break;
        // If the old root was attached below another unique index during the wait, the new root's
        // table is locked next; the earlier lock stays until transaction end.
        root = again;
    }
    tree->global_unique = OidIsValid(root);
    tree->root_index = tree->global_unique ? root : index;
    tree->root_table = IndexGetRelation(tree->root_index, false);
    tree->root_name = MemoryContextStrdup(cxt, get_rel_name(tree->root_index));
    if (!tree->global_unique)
        return tree;

    List *members = find_all_inheritors(root, NoLock, nullptr);
    tree->leaves =
        static_cast<GbtLeaf *>(MemoryContextAllocZero(cxt, sizeof(GbtLeaf) * list_length(members)));
    ListCell *lc;
    foreach (lc, members) {
        Oid member = lfirst_oid(lc);
        // The list also holds the root and intermediate partitioned indexes, which store no
        // entries.
        if (get_rel_relkind(member) != RELKIND_INDEX)
            continue;
        Oid heap = IndexGetRelation(member, true);
        if (!OidIsValid(heap))
            continue;  // dropped meanwhile
        tree->leaves[tree->nleaves++] = GbtLeaf{member, heap};
    }
    list_free(members);
    return tree;
}

}  // namespace crv::gbtree
