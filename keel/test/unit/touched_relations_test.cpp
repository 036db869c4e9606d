// Which files a broken-off rewind leaves to be fetched whole again.
#include <gtest/gtest.h>

#include "touched_relations.hpp"

namespace {

TEST(KeelTouchedRelations, RelationFileNames) {
    for (const char *name :
         {"16384", "16384.1", "16384_fsm", "16384_vm", "16384_init", "16384_vm.12", "1"})
        EXPECT_TRUE(keel_helper::is_relation_file_name(name)) << name;
    // Not relation data: pg_rewind and the server keep these as files of their own.
    for (const char *name :
         {"", "pg_control", "pg_filenode.map", "PG_VERSION", "pg_internal.init", "16384_",
          "16384_xyz", "16384.", "16384.x", "_fsm", ".1", "16384_fsm_vm", "t3_16384"})
        EXPECT_FALSE(keel_helper::is_relation_file_name(name)) << name;
}

}  // namespace
