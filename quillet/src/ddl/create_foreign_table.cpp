// CREATE FOREIGN TABLE ... PARTITION OF: a foreign partition cannot take
// part in a publication that publishes through the partition root.
#include "quillet.hpp"
#include "ddl/create_table.hpp"

// Starts from the parent named in PARTITION OF, climbs through its ancestors and raises an error
// at the first publication with pubviaroot set. The parent is used because the foreign table has
// no catalog entry of its own to start from.
CRV_PG_BEGIN
#include "catalog/namespace.h"
#include "catalog/partition.h"
#include "catalog/pg_publication.h"
#include "utils/lsyscache.h"
CRV_PG_END

namespace quillet {

void CheckPartitionRootPublications(Oid relid) {
    // get_partition_ancestors leaves out the relation itself, so it is put in front.
    List *relations = lcons_oid(relid, get_partition_ancestors(relid));
    List *all_tables = GetAllTablesPublications();
    ListCell *cell;
    foreach (cell, relations) {
        Oid rel = lfirst_oid(cell);
        List *publications = list_concat(GetRelationPublications(rel),
                                         GetSchemaPublications(get_rel_namespace(rel)));
        // list_concat extends only its first argument, so all_tables stays intact for the next
        // relation.
        publications = list_concat(publications, all_tables);
        ListCell *pub;
        foreach (pub, publications) {
            Publication *publication = GetPublication(lfirst_oid(pub));
            if (publication->pubviaroot)
                ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                                errmsg("cannot attach foreign partition to published table"),
                                errhint("Table published by \"%s\".", publication->name)));
        }
    }
}

void Qlet_create_foreign_table_post_analyze(Node *node) {
    auto *stmt = castNode(CreateForeignTableStmt, node);
    // Without a partition bound the foreign table joins no partition tree.
    if (stmt->base.partbound == nullptr || stmt->base.inhRelations == NIL)
        return;
    Oid parent =
        RangeVarGetRelid(linitial_node(RangeVar, stmt->base.inhRelations), AccessShareLock, true);
    // A parent that cannot be resolved is passed over here without an error.
    if (OidIsValid(parent))
        CheckPartitionRootPublications(parent);
}

}  // namespace quillet
