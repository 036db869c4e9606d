// Names for the object OIDs of legacy rule files, read from the catalog.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/parsenodes.h"
CRV_PG_END

namespace crvaudit {

// A backend connected to a database, inside a live transaction: only there
// may the catalog be read.  (Not during authentication, for one.)
bool catalog_access_possible();

// The catalog holding objects of a type, or InvalidOid when an OID of that
// type names nothing that can be looked up.
Oid catalog_of_object_type(ObjectType type);

// The object's name as the current form keeps it: schema-qualified unless
// the schema is public, quoted where needed, at most 62 bytes.  Returns
// false when the object does not exist or has no name of its own (the
// catalog reports none for overloadable objects such as functions).
bool getObjName(Oid classid, Oid objid, char (&name)[64]);

}  // namespace crvaudit
