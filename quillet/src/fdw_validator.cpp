// Option validator installed on the postgres_fdw wrapper by the extension
// script.  Servers of replication groups carry two options of this system,
// weft_port and extended_features, which the stock validator does not know:
// this one checks those two on foreign servers and hands every other option
// to the stock validator unchanged.
#include "quillet.hpp"

CRV_PG_BEGIN
#include "access/reloptions.h"
#include "catalog/pg_foreign_server.h"
#include "catalog/pg_type.h"
#include "commands/defrem.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/guc.h"

PGDLLEXPORT Datum quillet_postgres_fdw_validator(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(quillet_postgres_fdw_validator);
CRV_PG_END

#include <cstring>

namespace {

bool is_own_option(const char *name) {
    return strcmp(name, "weft_port") == 0 || strcmp(name, "extended_features") == 0;
}

void check_own_option(DefElem *def) {
    if (strcmp(def->defname, "extended_features") == 0) {
        (void)defGetBoolean(def);  // raises on anything but a boolean
        return;
    }
    const char *value = defGetString(def);
    int port;
    if (!parse_int(value, &port, 0, nullptr) || port < 1 || port > 65535)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("invalid value for option \"%s\": \"%s\"", def->defname, value),
                        errhint("Valid values are port numbers from 1 to 65535.")));
}

PGFunction stock_validator() {
    static PGFunction fn = nullptr;
    if (fn == nullptr)
        fn = reinterpret_cast<PGFunction>(load_external_function("$libdir/postgres_fdw", "postgres_fdw_validator", true,
                                    nullptr));
    return fn;
}

}  // namespace

Datum quillet_postgres_fdw_validator(PG_FUNCTION_ARGS) {
    ArrayType *options = PG_GETARG_ARRAYTYPE_P(0);
    Oid catalog = PG_GETARG_OID(1);

    Datum *items;
    bool *nulls;
    int count;
    deconstruct_array_builtin(options, TEXTOID, &items, &nulls, &count);

    // Items are "name=value" texts.  Only foreign servers may carry the two
    // options of this system; elsewhere the stock validator refuses them.
    Datum *rest = static_cast<Datum *>(palloc(sizeof(Datum) * (count + 1)));
    int nrest = 0;
    ListCell *cell;
    List *defs = untransformRelOptions(PointerGetDatum(options));
    int i = 0;
    foreach (cell, defs) {
        DefElem *def = static_cast<DefElem *>(lfirst(cell));
        if (catalog == ForeignServerRelationId && is_own_option(def->defname))
            check_own_option(def);
        else
            rest[nrest++] = items[i];
        i++;
    }

    ArrayType *passed = construct_array_builtin(rest, nrest, TEXTOID);
    DirectFunctionCall2(stock_validator(), PointerGetDatum(passed), ObjectIdGetDatum(catalog));
    PG_RETURN_VOID();
}
