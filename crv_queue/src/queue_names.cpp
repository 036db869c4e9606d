/*
 * Splits a copy of the text, because SplitIdentifierString writes into its input and the returned
 * names point there.
 */
#include "queue_names.hpp"

CRV_PG_BEGIN
#include "utils/varlena.h"
CRV_PG_END

namespace crv::queue {

List *split_database_list(const char *value) {
    List *names = NIL;
    if (!SplitIdentifierString(pstrdup(value), ',', &names))
        ereport(ERROR, (errmsg("List syntax is invalid")));
    return names;
}

}  // namespace crv::queue
