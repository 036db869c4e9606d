// The plan selection function (see rp_selection.hpp).
#include "rp_selection.hpp"

CRV_PG_BEGIN
#include "access/htup_details.h"
#include "catalog/namespace.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_type_d.h"
#include "miscadmin.h"
#include "parser/parse_func.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/regproc.h"
#include "utils/syscache.h"
CRV_PG_END

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace crv::rp {

namespace {

bool integer_type(Oid type) { return type == INT8OID || type == INT4OID || type == INT2OID; }

// The stored OID, if the value is one and names a fitting function.
Oid stored_function(const char *stored) {
    char *end;
    errno = 0;
    unsigned long value = strtoul(stored, &end, 10);
    if (errno != 0 || end == stored || *end != '\0' || value > 0xFFFFFFFFUL)
        return InvalidOid;
    Oid oid = static_cast<Oid>(value);
    HeapTuple tuple = SearchSysCache1(PROCOID, ObjectIdGetDatum(oid));
    if (!HeapTupleIsValid(tuple))
        return InvalidOid;
    auto *proc = reinterpret_cast<Form_pg_proc>(GETSTRUCT(tuple));
    bool fits = proc->pronargs == 0 && integer_type(proc->prorettype) && !proc->proretset;
    ReleaseSysCache(tuple);
    return fits ? oid : InvalidOid;
}

}  // namespace

Oid selection_function_oid(const char *name) {
    Oid oid = LookupFuncName(stringToQualifiedNameList(name, nullptr), 0, nullptr, false);
    if (!integer_type(get_func_rettype(oid)) || get_func_retset(oid))
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("plan selection function %s must return an integer", name)));
    return oid;
}

char *selection_function_display(const char *stored) {
    Oid oid = stored_function(stored);
    if (!OidIsValid(oid))
        return pstrdup(stored);
    return quote_qualified_identifier(get_namespace_name(get_func_namespace(oid)),
                                      get_func_name(oid));
}

std::optional<int64> call_selection_function(const char *stored, Oid collation) {
    Oid oid = stored_function(stored);
    if (!OidIsValid(oid)) {
        // A stored object id of a function that is gone has no name left to
        // give, and the number tells a user nothing; any other value is
        // shown as it stands.
        if (strspn(stored, "0123456789") == strlen(stored))
            ereport(NOTICE,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("failed to find function: the plan selection function was dropped"),
                     errhint("Choose another with crv_rp_set_plan_selection_function.")));
        else
            ereport(NOTICE, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                             errmsg("failed to find function \"%s\"", stored)));
        return std::nullopt;
    }
    // Called as the logging-in user would call it in SQL.
    AclResult acl = object_aclcheck(ProcedureRelationId, oid, GetUserId(), ACL_EXECUTE);
    if (acl != ACLCHECK_OK)
        aclcheck_error(acl, OBJECT_FUNCTION, get_func_name(oid));
    FmgrInfo flinfo;
    fmgr_info(oid, &flinfo);
    LOCAL_FCINFO(call, 0);
    InitFunctionCallInfoData(*call, &flinfo, 0, collation, nullptr, nullptr);
    Datum result = FunctionCallInvoke(call);
    if (call->isnull)
        return 0;  // no plan
    switch (get_func_rettype(oid)) {
    case INT2OID: return DatumGetInt16(result);
    case INT4OID: return DatumGetInt32(result);
    default: return DatumGetInt64(result);
    }
}

}  // namespace crv::rp
