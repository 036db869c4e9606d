// In-memory transaction ids on their own: the fate of a transaction as other
// backends read it from its slot, slot reuse, the committing window, and the
// suspended ancestors of an autonomous transaction.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rmxid_slots.hpp"

using namespace ramtab;

namespace {

constexpr uint64_t kNoVxid = kInvalidRmxid;

struct Backends {
    explicit Backends(int n) : entries(size_t(n)) {
        for (auto &e : entries)
            rmxid_entry_init(e);
    }
    RmxidBackend backend(uint32_t procno) {
        RmxidBackend b;
        b.attach(entries.data(), procno);
        return b;
    }
    uint64_t csn(uint64_t x) {
        return rmxid_lookup_csn(entries.data(), x, [] { std::this_thread::yield(); });
    }
    std::vector<BackendTxnEntry> entries;
};

TEST(RamtabRmxid, IdCarriesProcessNumberAndCounterAndIsStableInTheTransaction) {
    Backends all(4);
    RmxidBackend b = all.backend(3);
    EXPECT_EQ(b.current(), kInvalidRmxid);
    uint64_t x = b.assign((3ull << 32) | 77);
    EXPECT_EQ(x, (3ull << 32) | 1);
    EXPECT_EQ(b.assign(kNoVxid), x);
    EXPECT_EQ(b.current(), x);
    const RmxidSlot &slot = all.entries[3].slots[1];
    EXPECT_EQ(slot.rmxid, x);
    EXPECT_EQ(slot.vxid, (3ull << 32) | 77);
    EXPECT_EQ(all.csn(x), CSN_INPROGRESS);
}

TEST(RamtabRmxid, OutcomesAsOthersSeeThem) {
    Backends all(2);
    RmxidBackend b = all.backend(1);

    uint64_t committed = b.assign(kNoVxid);
    b.mark_committing();
    b.mark_committed(42);
    EXPECT_EQ(b.current(), kInvalidRmxid);

    uint64_t aborted = b.assign(kNoVxid);
    b.mark_aborted();

    EXPECT_NE(committed, aborted);
    EXPECT_EQ(all.csn(committed), 42u);
    EXPECT_EQ(all.csn(aborted), CSN_ABORTED);
    // Marks without an id change nothing.
    b.mark_committed(99);
    b.mark_aborted();
    EXPECT_EQ(all.csn(committed), 42u);
}

TEST(RamtabRmxid, ReusedSlotAnswersFrozen) {
    Backends all(1);
    RmxidBackend b = all.backend(0);
    uint64_t old = b.assign(kNoVxid);
    b.mark_aborted();
    for (uint32_t i = 0; i < kRmxidSlots - 1; i++) {
        b.assign(kNoVxid);
        b.mark_committed(100 + i);
    }
    EXPECT_EQ(all.csn(old), CSN_ABORTED);  // 128 later: slot still its own
    uint64_t reuser = b.assign(kNoVxid);
    EXPECT_EQ(reuser % kRmxidSlots, old % kRmxidSlots);
    EXPECT_EQ(all.csn(old), CSN_FROZEN);
    EXPECT_EQ(all.csn(reuser), CSN_INPROGRESS);
}

// A reader that finds the writer between pre-commit and commit must wait for
// the number, never answer "committing".
TEST(RamtabRmxid, LookupWaitsThroughTheCommittingWindow) {
    Backends all(2);
    RmxidBackend writer = all.backend(1);
    uint64_t x = writer.assign(kNoVxid);
    writer.mark_committing();

    std::atomic<int> spins{0};
    std::atomic<uint64_t> seen{CSN_COMMITTING};
    std::thread reader([&] {
        seen = rmxid_lookup_csn(all.entries.data(), x, [&] {
            spins++;
            std::this_thread::yield();
        });
    });
    while (spins.load() < 3)
        std::this_thread::yield();
    writer.mark_committed(1234);
    reader.join();
    EXPECT_EQ(seen.load(), 1234u);

    uint64_t vxid = 0;
    EXPECT_EQ(writer.check_wait(x, &vxid), RmxidWait::Finished);
}

TEST(RamtabRmxid, WaitDecisions) {
    Backends all(3);
    RmxidBackend me = all.backend(1);
    RmxidBackend other = all.backend(2);

    uint64_t running = other.assign((2ull << 32) | 9);
    uint64_t vxid = 0;
    EXPECT_EQ(me.check_wait(running, &vxid), RmxidWait::WaitVxid);
    EXPECT_EQ(vxid, (2ull << 32) | 9);
    other.mark_committing();
    EXPECT_EQ(me.check_wait(running, &vxid), RmxidWait::WaitVxid);
    other.mark_committed(50);
    EXPECT_EQ(me.check_wait(running, &vxid), RmxidWait::Finished);
}

// An autonomous transaction: the parent's id is set aside, the child gets
// its own, and the parent's id comes back when the child ends.
TEST(RamtabRmxidAutonomous, SaveAndRestoreAroundAChild) {
    Backends all(2);
    RmxidBackend b = all.backend(1);
    uint64_t parent = b.assign(kNoVxid);

    SuspendedRmxid node;
    node.state = b.save_state();
    b.push_suspended(&node);
    EXPECT_EQ(b.current(), kInvalidRmxid);

    uint64_t child = b.assign(kNoVxid);
    EXPECT_NE(child, parent);
    EXPECT_TRUE(b.is_suspended_ancestor(parent));
    EXPECT_FALSE(b.is_suspended_ancestor(child));
    b.mark_committed(77);

    SuspendedRmxid *popped = b.pop_suspended();
    ASSERT_EQ(popped, &node);
    b.restore_state(popped->state);
    EXPECT_EQ(b.current(), parent);
    EXPECT_FALSE(b.is_suspended_ancestor(parent));
    EXPECT_EQ(all.csn(parent), CSN_INPROGRESS);
    EXPECT_EQ(all.csn(child), 77u);
    EXPECT_EQ(b.pop_suspended(), nullptr);
}

// Waiting on a suspended ancestor would wait on itself; a transaction of
// another backend with the same counter is no ancestor.
TEST(RamtabRmxidAutonomous, WaitingOnAnAncestorIsADeadlock) {
    Backends all(3);
    RmxidBackend b = all.backend(1);
    RmxidBackend other = all.backend(2);
    uint64_t parent = b.assign((1ull << 32) | 5);
    uint64_t twin = other.assign((2ull << 32) | 6);
    ASSERT_EQ(uint32_t(parent), uint32_t(twin));

    SuspendedRmxid node;
    node.state = b.save_state();
    b.push_suspended(&node);

    uint64_t vxid = 0;
    EXPECT_EQ(b.check_wait(parent, &vxid), RmxidWait::Deadlock);
    EXPECT_EQ(b.check_wait(twin, &vxid), RmxidWait::WaitVxid);
    EXPECT_EQ(vxid, (2ull << 32) | 6);
}

// Children of a long-suspended parent go round all 129 slots: none may take
// the parent's slot while the parent is undecided.
TEST(RamtabRmxidAutonomous, ChildrenSkipTheSlotOfASuspendedAncestor) {
    Backends all(1);
    RmxidBackend b = all.backend(0);
    uint64_t parent = b.assign(kNoVxid);
    SuspendedRmxid node;
    node.state = b.save_state();
    b.push_suspended(&node);

    for (uint32_t i = 0; i < 2 * kRmxidSlots; i++) {
        uint64_t child = b.assign(kNoVxid);
        ASSERT_NE(child % kRmxidSlots, parent % kRmxidSlots) << "child " << i;
        b.mark_committed(CSN_FIRST_NORMAL + i);
    }
    EXPECT_EQ(all.csn(parent), CSN_INPROGRESS);
}

}  // namespace
