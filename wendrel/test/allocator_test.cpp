// Standard and instrumented allocators: size classes, statistics, guards.
#include <gtest/gtest.h>
#include <string.h>

#include "memory/wd_allocator.hpp"
#include "metrics/wd_memory_metric.hpp"
#include "services/wd_metrics_registry.hpp"
#include "services/wd_services_link.hpp"
#include "wd_test_support.hpp"

namespace {

// Switches to the instrumented allocator for one test and back.
class InstrumentedAllocator : public ::testing::Test {
protected:
    // The allocator is switched for the whole process, so blocks made in a test must also be freed
    // in it: one allocated with guards cannot go back through the standard allocator.
    void SetUp() override {
        wd_allocator_ops ops;
        wd_allocator_ops_instrumented(&ops);
        wd_allocator_init(ops);
        counts = wd_allocator_counts_get();
    }
    void TearDown() override {
        wd_allocator_ops ops;
        wd_allocator_ops_standard(&ops);
        wd_allocator_init(ops);
    }
    // Reads the live blocks of one size class, which the tests compare with a value taken earlier.
    uint64_t in_class(unsigned k) { return counts->blocks_by_class[k].load(); }
    wd_allocator_counts *counts = nullptr;
};

}  // namespace

// The class is the position of the highest set bit: 4095 gives 11 and 4096 gives 12. Size 0 shares
// class 0 with size 1, and everything from 2^24 up stays in class 24.
TEST(AllocatorSizeClass, Boundaries) {
    struct {
        size_t n;
        unsigned k;
    } cases[] = {{0, 0},         {1, 0},        {2, 1},     {3, 1},     {4, 2},
                 {15, 3},        {16, 4},       {4095, 11}, {4096, 12}, {(1u << 24) - 1, 23},
                 {1u << 24, 24}, {SIZE_MAX, 24}};
    for (auto &c : cases)
        EXPECT_EQ(wd_allocator_size_class(c.n), c.k) << c.n;
}

TEST_F(InstrumentedAllocator, CountsLiveBlocksBytesAndAllocations) {
    // The counters may hold blocks from elsewhere, so each check is a difference from these
    // starting values.
    uint64_t allocations = counts->allocations.load();
    uint64_t bytes = counts->live_bytes.load();
    uint64_t c12 = in_class(12), c3 = in_class(3);

    void *a = wd_malloc(4096);
    char *b = static_cast<char *>(wd_calloc(10));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(b[i], 0);
    // 4096 is 2^12, hence class 12; 10 lies between 8 and 15, hence class 3. The live bytes grow
    // by the requested sizes alone, 4096 + 10 = 4106, without the guards.
    EXPECT_EQ(in_class(12), c12 + 1);
    EXPECT_EQ(in_class(3), c3 + 1);
    EXPECT_EQ(counts->live_bytes.load(), bytes + 4106);
    EXPECT_EQ(counts->allocations.load(), allocations + 2);

    memcpy(b, "0123456789", 10);
    // The block leaves class 3 because 100 belongs to class 6. The bytes become 4096 + 100 = 4196,
    // and the realloc counts as one more allocation.
    b = static_cast<char *>(wd_realloc(b, 100));
    EXPECT_EQ(memcmp(b, "0123456789", 10), 0);
    EXPECT_EQ(in_class(3), c3);
    EXPECT_EQ(counts->live_bytes.load(), bytes + 4196);
    EXPECT_EQ(counts->allocations.load(), allocations + 3);

    EXPECT_EQ(wd_realloc(b, 0), nullptr);  // frees
    wd_free(a);
    wd_free(nullptr);
    EXPECT_EQ(in_class(12), c12);
    EXPECT_EQ(counts->live_bytes.load(), bytes);
}

// The product of SIZE_MAX / 2 and 4 does not fit in size_t. The call goes through the ops table
// because wd_calloc takes a single size.
TEST_F(InstrumentedAllocator, OverflowingCallocFails) {
    wd_allocator_ops ops;
    wd_allocator_ops_instrumented(&ops);
    EXPECT_EQ(ops.calloc(SIZE_MAX / 2, 4), nullptr);
    EXPECT_STREQ(ops.name, "standard memory allocator with instrumentation");
}

using InstrumentedAllocatorDeathTest = InstrumentedAllocator;

// Offset 16 is the first byte after the block and -1 the last one before it. Both free and realloc
// must check the guards. EXPECT_DEATH runs its statement in a child process, so the damage never
// reaches this one.
TEST_F(InstrumentedAllocatorDeathTest, GuardViolationsPanic) {
    struct {
        int offset;  // byte to overwrite, relative to the user block of 16 bytes
        bool realloc;
        const char *message;
    } cases[] = {
        {16, false, "PANIC: free: Tail memory block protector is corrupted"},
        {-1, false, "PANIC: free: Head memory block protector is corrupted"},
        {16, true, "PANIC: realloc: Tail memory block protector is corrupted"},
        {-8, true, "PANIC: realloc: Head memory block protector is corrupted"},
    };
    for (auto &c : cases) {
        EXPECT_DEATH(
            {
                char *p = static_cast<char *>(wd_malloc(16));
                p[c.offset] = 0;
                if (c.realloc)
                    p = static_cast<char *>(wd_realloc(p, 32));
                wd_free(p);
            },
            c.message);
    }
}

// Needs a process without linked services, which is why the last test must put an empty link back.
TEST(MemoryMetric, RegistrationWithoutServicesWarnsAndFails) {
    wd_captured_log log;
    EXPECT_FALSE(wd_memory_metric_register());
    EXPECT_TRUE(
        log.contains("[WENDREL:!] <0.0> failed to register memory metrics: invalid dynamic cast"));
}

TEST(MemoryMetric, RecordAndClass) {
    // The metric is built in place in this aligned storage, so the test ends it with an explicit
    // destructor call and frees nothing.
    alignas(wd_memory_metric) unsigned char storage[sizeof(wd_memory_metric)];
    wd_allocator_counts counts;
    wd_memory_metric *m = wd_memory_metric_place_new(storage, &counts);
    EXPECT_STREQ(m->wd_class()->type_name, "wd_memory_metrics_t");
    EXPECT_STREQ(wd_typeid_display_name(m), "memory metrics");
    EXPECT_TRUE(wd_is(m, wd_base_metric));
    EXPECT_EQ(m->counts, &counts);
    m->~wd_memory_metric();
}

namespace {

// Reports the class record of the real metrics service, so that a check by class accepts it. It
// remembers a single metric.
class fake_metrics_service : public wd_i_object {
public:
    const wd_class_record *wd_class() const override { return &wd_metrics_service__vtable; }
    wd_i_object *linked = nullptr;
};

fake_metrics_service g_service;

// Any index but 2 yields null, so registration succeeds only if it asks for that slot.
wd_i_object *fake_services_get(unsigned index) { return index == 2 ? &g_service : nullptr; }

// Adding the same metric again is refused, which the test uses to make a second registration fail.
int fake_add(wd_i_object *service, wd_i_object *metric) {
    auto *s = static_cast<fake_metrics_service *>(service);
    if (s->linked == metric)
        return WD_OBJECT_ALREADY_LINKED;
    s->linked = metric;
    return WD_OBJECT_OK;
}

int fake_remove(wd_i_object *service, wd_i_object *metric) {
    auto *s = static_cast<fake_metrics_service *>(service);
    if (s->linked != metric)
        return WD_OBJECT_NOT_LINKED;
    s->linked = nullptr;
    return WD_OBJECT_OK;
}

}  // namespace

TEST(MemoryMetric, RegistersWithTheLinkedMetricsService) {
    wd_allocator_ops ops;
    wd_allocator_ops_standard(&ops);
    wd_allocator_init(ops);
    wd_services_link_set(wd_services_link{fake_services_get, fake_add, fake_remove});
    EXPECT_TRUE(wd_memory_metric_register());
    EXPECT_EQ(g_service.linked, wd_memory_metric_get());
    // fake_add finds the metric already in place, so the repeated call fails and leaves the first
    // link as it was.
    EXPECT_FALSE(wd_memory_metric_register());  // already linked
    wd_memory_metric_unregister();
    EXPECT_EQ(g_service.linked, nullptr);
    wd_services_link_set(wd_services_link{nullptr, nullptr, nullptr});
}
