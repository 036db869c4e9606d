// Object model: class records, the checked downcast, deletion, status names.
#include <gtest/gtest.h>

#include "object/wd_i_object.hpp"

namespace {

// Two classes over the backend base, in the shape the pooler's backends use.
extern const wd_class_record test_local_backend__vtable;
extern const wd_class_record test_remote_backend__vtable;
extern const wd_class_record test_lonely__vtable;

// Ends with a null entry and lists the ancestors only, not the class itself, so a cast to the
// object's own class has to match on its record rather than on this list.
const wd_typeid k_backend_parents[] = {&wd_base_backend__vtable, &wd_i_object__vtable, nullptr};
// Just the terminator: no parents are declared, even though test_lonely derives from wd_i_object
// in C++.
const wd_typeid k_empty_parents[] = {nullptr};
const wd_class_record test_local_backend__vtable = {k_backend_parents, "wd_local_backend_t",
                                                    "local backend"};
// Has no C++ class here; it serves as a sibling cast target with the same parents as the local
// backend.
const wd_class_record test_remote_backend__vtable = {k_backend_parents, "wd_remote_backend_t",
                                                     "remote backend"};
const wd_class_record test_lonely__vtable = {k_empty_parents, "wd_lonely_t", "lonely"};

// Counts destructor runs of test_local_backend, including those of objects on the stack.
int g_destroyed = 0;

class test_local_backend : public wd_i_object {
public:
    ~test_local_backend() override { ++g_destroyed; }
    // Run-time class identity comes from the address of this record, which the casts below are
    // given as their target.
    const wd_class_record *wd_class() const override { return &test_local_backend__vtable; }
};

class test_lonely : public wd_i_object {
public:
    const wd_class_record *wd_class() const override { return &test_lonely__vtable; }
};

}  // namespace

TEST(ObjectModel, DowncastFollowsTheParentList) {
    test_local_backend backend;
    EXPECT_EQ(wd_i_object_dynamic_cast(&backend, &wd_i_object__vtable), &backend);
    EXPECT_EQ(wd_i_object_dynamic_cast(&backend, &wd_base_backend__vtable), &backend);
    EXPECT_EQ(wd_i_object_dynamic_cast(&backend, &test_local_backend__vtable), &backend);
    // A sibling shares both parents, yet its own record is neither the object's class nor in its
    // parent list, so the cast yields null.
    EXPECT_EQ(wd_i_object_dynamic_cast(&backend, &test_remote_backend__vtable), nullptr);
    EXPECT_EQ(wd_i_object_dynamic_cast(&backend, &wd_base_metric__vtable), nullptr);
    EXPECT_EQ(wd_i_object_dynamic_cast(nullptr, &wd_i_object__vtable), nullptr);
    EXPECT_EQ(wd_i_object_dynamic_cast(&backend, nullptr), nullptr);
    EXPECT_TRUE(wd_is(&backend, test_local_backend));
    // The display name is the record's third field, not the type name in the second.
    EXPECT_STREQ(wd_typeid_display_name(&backend), "local backend");
}

TEST(ObjectModel, EmptyParentListMatchesOnlyItsOwnClass) {
    test_lonely lonely;
    EXPECT_EQ(wd_i_object_dynamic_cast(&lonely, &test_lonely__vtable), &lonely);
    // The C++ base class does not count: the parent list is empty, so even the root record is
    // refused.
    EXPECT_EQ(wd_i_object_dynamic_cast(&lonely, &wd_i_object__vtable), nullptr);
}

TEST(ObjectModel, DeleteRunsTheDestructorAndFrees) {
    // The stack object in the downcast test also bumps the counter when it goes out of scope, so
    // the count must start afresh here.
    g_destroyed = 0;
    auto *backend = wd_object_new<test_local_backend>();
    ASSERT_NE(backend, nullptr);
    wd_delete(backend);
    // Deleting null must be harmless and leave the count at 1.
    wd_delete(nullptr);
    EXPECT_EQ(g_destroyed, 1);
}

TEST(ObjectModel, StatusNames) {
    struct {
        // 23 has a name and 24 does not, which pins the upper edge; a code outside the range,
        // negative ones included, gives a placeholder text instead of null.
        int code;
        const char *name;
    } cases[] = {{0, "WD_OBJECT_OK"},
                 {5, "WD_OBJECT_NO_MEMORY"},
                 {10, "WD_OBJECT_CANCELED"},
                 {17, "WD_OBJECT_NOT_LINKED"},
                 {18, "WD_OBJECT_ALREADY_LINKED"},
                 {23, "WD_OBJECT_UNKNOWN_COMMAND"},
                 {24, "<unknown>"},
                 {-1, "<unknown>"}};
    for (auto &c : cases)
        EXPECT_STREQ(wd_object_status_name(c.code), c.name) << c.code;
}
