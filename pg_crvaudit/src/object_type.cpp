// Object types of relations in audit records (see object_type.hpp).
#include "object_type.hpp"

// Maps a relation's kind and schema to the label its audit record carries. The schema is tested
// before the kind, so an index or view in a catalog schema is a CATALOG RELATION, and TOAST TABLE
// is reached only outside those schemas.
CRV_PG_BEGIN
#include "catalog/catalog.h"
#include "catalog/pg_class.h"
#include "utils/lsyscache.h"
CRV_PG_END

namespace crvaudit {

bool in_catalog_schema(Oid nsp) { return IsCatalogNamespace(nsp) || IsToastNamespace(nsp); }

const char *relation_object_type(char relkind, Oid nsp) {
    if (in_catalog_schema(nsp))
        return "CATALOG RELATION";
    switch (relkind) {
    case RELKIND_RELATION:
    case RELKIND_PARTITIONED_TABLE: return "TABLE";
    case RELKIND_INDEX:
    case RELKIND_PARTITIONED_INDEX: return "INDEX";
    case RELKIND_SEQUENCE: return "SEQUENCE";
    case RELKIND_COMPOSITE_TYPE: return "COMPOSITE TYPE";
    case RELKIND_FOREIGN_TABLE: return "FOREIGN TABLE";
    case RELKIND_MATVIEW: return "MATERIALIZED VIEW";
    case RELKIND_TOASTVALUE: return "TOAST TABLE";
    case RELKIND_VIEW: return "VIEW";
    default: return nullptr;
    }
}

const char *named_relation_object_type(Oid relid) {
    // An invalid oid, or one without a pg_class row, gives '\0' and skips the namespace look-up.
    // Kinds without a label also fall back to "TABLE" here.
    char relkind = OidIsValid(relid) ? get_rel_relkind(relid) : '\0';
    const char *type = relkind ? relation_object_type(relkind, get_rel_namespace(relid)) : nullptr;
    return type ? type : "TABLE";
}

}  // namespace crvaudit
