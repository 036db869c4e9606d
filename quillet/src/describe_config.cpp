// The server's settings described as a YAML list, for cluster tooling that
// learns which settings exist and how they may be set.  Only the settings
// table is read; nothing is changed.
#include "quillet.hpp"

CRV_PG_BEGIN
#include "lib/stringinfo.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/guc_tables.h"

PGDLLEXPORT Datum describe_config_yaml(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(describe_config_yaml);
CRV_PG_END

#include <cstdio>
#include <cstdlib>

namespace quillet {

namespace {

// Values a YAML reader would take for booleans or numbers stay strings; so
// does the empty value (ssl_max_protocol_version has one), which a reader
// would take for null.
bool needs_quotes(const char *value) {
    if (value[0] == '\0')
        return true;
    static const char *const kWords[] = {"on", "off", "0", "1", "false", "true", "yes", "no"};
    for (const char *word : kWords)
        if (strcmp(value, word) == 0)
            return true;
    return false;
}

void append_kind(StringInfo out, const config_generic *conf) {
    switch (conf->vartype) {
    case PGC_BOOL: appendStringInfoString(out, "bool"); break;
    case PGC_INT: {
        auto *c = reinterpret_cast<const config_int *>(conf);
        appendStringInfo(out, "integer\n  minval: \"%d\"\n  maxval: \"%d\"", c->min, c->max);
        break;
    }
    case PGC_REAL: {
        auto *c = reinterpret_cast<const config_real *>(conf);
        appendStringInfo(out, "real\n  minval: \"%lf\"\n  maxval: \"%e\"", c->min, c->max);
        break;
    }
    case PGC_STRING: appendStringInfoString(out, "string"); break;
    case PGC_ENUM: {
        auto *c = reinterpret_cast<const config_enum *>(conf);
        appendStringInfoString(out, "enum\n  enumvals:");
        for (const config_enum_entry *e = c->options; e->name != nullptr; e++)
            appendStringInfo(out, needs_quotes(e->name) ? "\n  - \"%s\"" : "\n  - %s", e->name);
        break;
    }
    default: fprintf(stderr, "internal error: unrecognized run-time parameter type\n"); break;
    }
}

void append_context(StringInfo out, GucContext context) {
    switch (context) {
    case PGC_INTERNAL: appendStringInfoString(out, "internal"); break;
    case PGC_POSTMASTER: appendStringInfoString(out, "postmaster"); break;
    case PGC_SIGHUP: appendStringInfoString(out, "sighup"); break;
    case PGC_SU_BACKEND: appendStringInfoString(out, "superuser-backend"); break;
    case PGC_BACKEND: appendStringInfoString(out, "backend"); break;
    case PGC_SUSET: appendStringInfoString(out, "superuser"); break;
    case PGC_USERSET: appendStringInfoString(out, "user"); break;
    default: fprintf(stderr, "internal error: unrecognized postgresql context type\n"); break;
    }
}

int by_name(const void *a, const void *b) {
    return strcmp((*static_cast<config_generic *const *>(a))->name,
                  (*static_cast<config_generic *const *>(b))->name);
}

}  // namespace

char *describe_config_yaml_internal() {
    int count;
    config_generic **settings = get_guc_variables(&count);
    // The server keeps its settings in a hash: sorted by name, as SHOW ALL
    // lists them, the text is the same from call to call.
    qsort(settings, count, sizeof(config_generic *), by_name);
    StringInfoData out;
    initStringInfo(&out);
    for (int i = 0; i < count; i++) {
        config_generic *conf = settings[i];
        // As in pg_settings: a setting kept from the caller is not listed.
        if ((conf->flags & GUC_NO_SHOW_ALL) || !ConfigOptionIsVisible(conf))
            continue;
        appendStringInfo(&out, "- name: %s\n  vartype: ", conf->name);
        append_kind(&out, conf);
        appendStringInfoString(&out, "\n  context: ");
        append_context(&out, conf->context);
        const char *unit = get_config_unit_name(conf->flags);
        if (unit != nullptr)
            appendStringInfo(&out, "\n  unit: %s", unit);
        appendStringInfoChar(&out, '\n');
    }
    return out.data;
}

}  // namespace quillet

Datum describe_config_yaml(PG_FUNCTION_ARGS) {
    PG_RETURN_TEXT_P(cstring_to_text(quillet::describe_config_yaml_internal()));
}
