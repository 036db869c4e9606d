// The option set of gbtree indexes: the B-tree's options with their defaults
// and limits, and `unique`.
#include "gbt_options.hpp"

// Registers the index options at load time and later parses an index's stored options into a
// GbtOptions, from which the unique flag is read back. Registration must come first, because it
// sets the gbt_relopt_kind that parsing hands to build_reloptions. An option needs an entry in
// both places: registration gives its default, limits and lock level, the parse table its type and
// position in the struct.
CRV_PG_BEGIN
#include "access/reloptions.h"
CRV_PG_END

#include <cstddef>

namespace crv::gbtree {

namespace {

relopt_kind gbt_relopt_kind;

}  // namespace

void gbt_register_options() {
    gbt_relopt_kind = add_reloption_kind();
    add_int_reloption(gbt_relopt_kind, "fillfactor",
                      "Packs btree index pages only to this percentage", BTREE_DEFAULT_FILLFACTOR,
                      BTREE_MIN_FILLFACTOR, 100, ShareUpdateExclusiveLock);
    // The default of -1 lies below the minimum of 0.0, so no user can set it and it marks the
    // option as unset.
    add_real_reloption(gbt_relopt_kind, "vacuum_cleanup_index_scale_factor",
                       "Deprecated B-Tree parameter.", -1, 0.0, 1e10, ShareUpdateExclusiveLock);
    add_bool_reloption(gbt_relopt_kind, "deduplicate_items",
                       "Enables \"deduplicate items\" feature for this btree index", true,
                       ShareUpdateExclusiveLock);
    // Changing it changes what inserts check: nobody may insert meanwhile.
    add_bool_reloption(gbt_relopt_kind, "unique",
                       "Keys are unique across all partitions of the partitioned table", false,
                       AccessExclusiveLock);
}

bytea *gbtoptions(Datum reloptions, bool validate) {
    // Offsets count from the start of GbtOptions, so a B-tree field adds its offset within bt.
    static const relopt_parse_elt tab[] = {
        {"fillfactor", RELOPT_TYPE_INT, offsetof(GbtOptions, bt) + offsetof(BTOptions, fillfactor)},
        {"vacuum_cleanup_index_scale_factor", RELOPT_TYPE_REAL,
         offsetof(GbtOptions, bt) + offsetof(BTOptions, vacuum_cleanup_index_scale_factor)},
        {"deduplicate_items", RELOPT_TYPE_BOOL,
         offsetof(GbtOptions, bt) + offsetof(BTOptions, deduplicate_items)},
        {"unique", RELOPT_TYPE_BOOL, offsetof(GbtOptions, unique)},
    };
    return static_cast<bytea *>(build_reloptions(reloptions, validate, gbt_relopt_kind,
                                                 sizeof(GbtOptions), tab, lengthof(tab)));
}

bool gbt_option_unique(Relation index) {
    auto *opts = reinterpret_cast<GbtOptions *>(index->rd_options);
    // rd_options is null for an index stored without options.
    return opts != nullptr && opts->unique;
}

}  // namespace crv::gbtree
