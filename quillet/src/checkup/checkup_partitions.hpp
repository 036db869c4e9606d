// Partition consistency inside one group: the partitions of a partitioned
// index or table are compared with one another, through sub-partitions.
#pragma once

#include "checkup/checkup_manager.hpp"

namespace quillet {

// The text that describes the first difference found, or NULL.
char *check_partition_indexes_internal(const char *relation, const char *schema,
                                       const char *definition, const char *prefix);
char *check_partition_table_internal(const char *relation, const char *schema, const char *prefix);
// The rows grouped by the value in `column`, each group with its partitions'
// names (column 0); NULL when all rows agree, else `message` followed by
// the groups.
char *check_field(int nrows, int column, char ***values, const char *message);

}  // namespace quillet
