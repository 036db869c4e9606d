// Names for the object OIDs of legacy rule files: which catalog holds an
// object type, and the object's name as pg_identify_object gives it.
#include "host/pg.hpp"

// Turns an object type and OID into a name. catalog_access_possible() tells whether the catalog
// may be read at this moment, catalog_of_object_type() maps the type to the catalog that holds it,
// and getObjName() asks the server for the name through SPI. A caller needs them in that order,
// and an InvalidOid from the second step leaves nothing to look up. The functions keep no state
// between calls; the name goes into the caller's buffer.
CRV_PG_BEGIN
#include "access/xact.h"
#include "catalog/objectaddress.h"
#include "catalog/pg_am.h"
#include "catalog/pg_amop.h"
#include "catalog/pg_amproc.h"
#include "catalog/pg_attrdef.h"
#include "catalog/pg_authid.h"
#include "catalog/pg_cast.h"
#include "catalog/pg_class.h"
#include "catalog/pg_collation.h"
#include "catalog/pg_constraint.h"
#include "catalog/pg_conversion.h"
#include "catalog/pg_database.h"
#include "catalog/pg_default_acl.h"
#include "catalog/pg_event_trigger.h"
#include "catalog/pg_extension.h"
#include "catalog/pg_foreign_data_wrapper.h"
#include "catalog/pg_foreign_server.h"
#include "catalog/pg_language.h"
#include "catalog/pg_largeobject_metadata.h"
#include "catalog/pg_namespace.h"
#include "catalog/pg_opclass.h"
#include "catalog/pg_operator.h"
#include "catalog/pg_opfamily.h"
#include "catalog/pg_policy.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_publication.h"
#include "catalog/pg_publication_rel.h"
#include "catalog/pg_rewrite.h"
#include "catalog/pg_statistic_ext.h"
#include "catalog/pg_subscription.h"
#include "catalog/pg_tablespace.h"
#include "catalog/pg_transform.h"
#include "catalog/pg_trigger.h"
#include "catalog/pg_ts_config.h"
#include "catalog/pg_ts_dict.h"
#include "catalog/pg_ts_parser.h"
#include "catalog/pg_ts_template.h"
#include "catalog/pg_type.h"
#include "catalog/pg_user_mapping.h"
#include "executor/spi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "utils/memutils.h"
CRV_PG_END

#include <cstring>

#include "legacy_names.hpp"
#include "rule.hpp"

namespace crvaudit {

// The conditions run from cheap process state to transaction state. An aborted transaction block
// still counts as a block but can run no query, so it is ruled out separately, and without a
// database id there is no catalog to read from.
bool catalog_access_possible() {
    // Not inside a parallel operation: the load waits for a use outside it.
    return IsUnderPostmaster && IsTransactionState() && !IsAbortedTransactionBlockState() &&
           !IsInParallelMode() && OidIsValid(MyDatabaseId);
}

// Several types share one catalog, so the mapping cannot be reversed: a pg_class OID alone does
// not say whether a table, an index or a view was meant.
Oid catalog_of_object_type(ObjectType type) {
    switch (type) {
    case OBJECT_ACCESS_METHOD: return AccessMethodRelationId;
    // Aggregates and procedures are rows of pg_proc, just like plain functions.
    case OBJECT_AGGREGATE:
    case OBJECT_FUNCTION:
    case OBJECT_PROCEDURE:
    case OBJECT_ROUTINE: return ProcedureRelationId;
    case OBJECT_AMOP: return AccessMethodOperatorRelationId;
    case OBJECT_AMPROC: return AccessMethodProcedureRelationId;
    case OBJECT_CAST: return CastRelationId;
    // A column has no OID of its own, so its type leads to pg_class, where the OID stands for the
    // relation.
    case OBJECT_COLUMN:
    case OBJECT_FOREIGN_TABLE:
    case OBJECT_INDEX:
    case OBJECT_MATVIEW:
    case OBJECT_SEQUENCE:
    case OBJECT_TABLE:
    case OBJECT_VIEW: return RelationRelationId;
    case OBJECT_COLLATION: return CollationRelationId;
    case OBJECT_CONVERSION: return ConversionRelationId;
    case OBJECT_DATABASE: return DatabaseRelationId;
    case OBJECT_DEFAULT: return AttrDefaultRelationId;
    case OBJECT_DEFACL: return DefaultAclRelationId;
    // A domain is stored as a row of pg_type.
    case OBJECT_DOMAIN:
    case OBJECT_TYPE: return TypeRelationId;
    // Constraints on domains and on tables live together in pg_constraint.
    case OBJECT_DOMCONSTRAINT:
    case OBJECT_TABCONSTRAINT: return ConstraintRelationId;
    case OBJECT_EVENT_TRIGGER: return EventTriggerRelationId;
    case OBJECT_EXTENSION: return ExtensionRelationId;
    case OBJECT_FDW: return ForeignDataWrapperRelationId;
    case OBJECT_FOREIGN_SERVER: return ForeignServerRelationId;
    case OBJECT_LANGUAGE: return LanguageRelationId;
    case OBJECT_LARGEOBJECT: return LargeObjectMetadataRelationId;
    case OBJECT_OPCLASS: return OperatorClassRelationId;
    case OBJECT_OPERATOR: return OperatorRelationId;
    case OBJECT_OPFAMILY: return OperatorFamilyRelationId;
    case OBJECT_POLICY: return PolicyRelationId;
    case OBJECT_PUBLICATION: return PublicationRelationId;
    case OBJECT_PUBLICATION_REL: return PublicationRelRelationId;
    case OBJECT_ROLE: return AuthIdRelationId;
    case OBJECT_RULE: return RewriteRelationId;
    case OBJECT_SCHEMA: return NamespaceRelationId;
    case OBJECT_SUBSCRIPTION: return SubscriptionRelationId;
    case OBJECT_STATISTIC_EXT: return StatisticExtRelationId;
    case OBJECT_TABLESPACE: return TableSpaceRelationId;
    case OBJECT_TRANSFORM: return TransformRelationId;
    case OBJECT_TRIGGER: return TriggerRelationId;
    case OBJECT_TSCONFIGURATION: return TSConfigRelationId;
    case OBJECT_TSDICTIONARY: return TSDictionaryRelationId;
    case OBJECT_TSPARSER: return TSParserRelationId;
    case OBJECT_TSTEMPLATE: return TSTemplateRelationId;
    case OBJECT_USER_MAPPING: return UserMappingRelationId;
    default: return InvalidOid;  // attribute, parameter privilege, publication schema
    }
}

// Runs one query for the object and copies the name into the caller's buffer, which is written
// only when the result is true. It needs a transaction in which SPI can run; an SPI failure raises
// an ERROR rather than returning false.
bool getObjName(Oid classid, Oid objid, char (&name)[64]) {
    MemoryContext tmp =
        AllocSetContextCreate(CurrentMemoryContext, "pg_crvaudit_func_getObjName temporary context",
                              ALLOCSET_DEFAULT_SIZES);
    // Makes the temporary context current before SPI_connect(), so SPI_finish() returns to it and
    // the switch back below restores the caller's own context.
    MemoryContext old = MemoryContextSwitchTo(tmp);

    int rc = SPI_connect();
    if (rc != SPI_OK_CONNECT)
        elog(ERROR, "getObjName: SPI_connect returned %d", rc);
    // Qualified: whoever triggers the load, their search_path picks no
    // function of their own here.
    char *query = psprintf("SELECT schema, name FROM pg_catalog.pg_identify_object(%u, %u, 0);",
                           classid, objid);
    // Read-only and limited to one row. The 0 passed as the sub-object id in the query asks for
    // the object as a whole, not for one of its columns.
    rc = SPI_execute(query, true, 1);
    if (rc != SPI_OK_SELECT)
        elog(ERROR, "getObjName: SPI_execute returned %d", rc);

    // Stays false both when no row comes back and when the row has a null name.
    bool found = false;
    if (SPI_processed > 0) {
        char *schema = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);
        char *objname = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 2);
        if (objname) {
            // An empty schema and public are left off: public and orders give "orders", while
            // sales and orders give "sales.orders".
            if (schema && (schema[0] == '\0' || pg_strcasecmp(schema, "public") == 0))
                schema = nullptr;
            // Both come quoted where needed already.
            const char *q = schema ? psprintf("%s.%s", schema, objname) : objname;
            // Cut on a character boundary: a half character would never match.
            int len = pg_mbcliplen(q, int(strlen(q)), kNameMax - 1);
            // The clipped length is at most kNameMax - 1, which leaves room for the terminator as
            // long as kNameMax does not exceed the 64 bytes of the buffer. A longer name is
            // shortened without any notice to the caller.
            std::memcpy(name, q, size_t(len));
            name[len] = '\0';
            found = true;
        }
    }
    // Frees the row and the strings built from it, so the copy into the caller's buffer has to
    // come first.
    SPI_finish();
    MemoryContextSwitchTo(old);
    MemoryContextDelete(tmp);
    return found;
}

// Second pass: the whole file again, in the legacy form.

}  // namespace crvaudit
