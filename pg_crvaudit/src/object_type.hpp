// The object type a relation's audit records carry.  Every path that
// records a relation (the executor's permission checks, COPY, TRUNCATE,
// CLUSTER, REINDEX) takes it from here, so a rule naming an object type
// sees one relation the same way whichever path reaches it.
#pragma once

#include "host/pg.hpp"

namespace crvaudit {

// Catalog and TOAST schemas: their relations are "CATALOG RELATION".
bool in_catalog_schema(Oid nsp);

// The object type of a relation of kind `relkind` in namespace `nsp`;
// nullptr for a kind that gives no record.
const char *relation_object_type(char relkind, Oid nsp);

// The object type of the relation a utility statement named: "TABLE" when
// it does not exist (the statement was refused before it was found).
const char *named_relation_object_type(Oid relid);

}  // namespace crvaudit
