// Reconciliation of the slot lists against a scripted server: which slots it
// makes, drops, re-creates and advances, and what it leaves alone.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/slot_plan.hpp"

namespace {

using namespace keel;

// The server's slots by id with their restart positions (0 = not valid).
struct ScriptedServer final : PgcSlotOps {
    std::map<int32_t, uint64_t> slots;
    uint64_t reserve_at = 100;
    std::vector<std::string> calls;

    void create(int32_t id, bool exists_ok) override {
        calls.push_back("create " + std::to_string(id) + (exists_ok ? " ok" : ""));
        if (!slots.count(id))
            slots[id] = reserve_at;
    }
    std::map<int32_t, bool> busy;  // held by a WAL sender: cannot be dropped
    bool drop(int32_t id) override {
        calls.push_back("drop " + std::to_string(id));
        if (busy[id])
            return false;
        slots.erase(id);
        return true;
    }
    uint64_t position(int32_t id) override {
        auto it = slots.find(id);
        return it == slots.end() ? 0 : it->second;
    }
    void advance(int32_t id, uint64_t lsn) override {
        calls.push_back("advance " + std::to_string(id) + " " + std::to_string(lsn));
        slots[id] = lsn;
    }
    void creating(int32_t) override {}
    void created(int32_t) override {}
    void dropping(int32_t) override {}
    void dropped(int32_t) override {}
    void recreating(int32_t) override {}
    void recreated(int32_t) override {}
    void advancing(int32_t) override {}
    void advanced(int32_t, uint64_t) override {}
};

using Calls = std::vector<std::string>;

TEST(PgcSlotPlan, SlotsFollowTheDesiredList) {
    PgcSlotList current, desired;
    ScriptedServer server;
    desired.add_or_reset(2, kSlotExistsOk);
    desired.add_or_reset(3, kSlotExistsOk);
    desired.add_or_reset(0, kSlotExistsOk | kSlotRecreate);

    pgc_reconcile_slots(current, desired, server);
    EXPECT_EQ(server.calls, (Calls{"create 2 ok", "create 3 ok", "create 0 ok"}));
    ASSERT_NE(current.find(0), nullptr);
    // A slot just made is read at once: the next pass does not take it for
    // an invalid one and re-create it.
    EXPECT_EQ(current.find(0)->restart_lsn, 100u);
    server.calls.clear();
    pgc_reconcile_slots(current, desired, server);
    EXPECT_EQ(server.calls, Calls{});

    // Node 3 leaves while its WAL sender still streams: the slot stays and
    // the drop is tried again.
    desired.find(3)->dropped = true;
    server.busy[3] = true;
    pgc_reconcile_slots(current, desired, server);
    EXPECT_EQ(server.calls, Calls{"drop 3"});
    EXPECT_NE(current.find(3), nullptr);
    EXPECT_NE(desired.find(3), nullptr);
    // Free now: it goes, from the server and from both lists.
    server.busy[3] = false;
    server.calls.clear();
    pgc_reconcile_slots(current, desired, server);
    EXPECT_EQ(server.calls, Calls{"drop 3"});
    EXPECT_EQ(server.slots.count(3), 0u);
    EXPECT_EQ(current.find(3), nullptr);
    EXPECT_EQ(desired.find(3), nullptr);
    // The entry after the dropped one was still seen in that pass.
    EXPECT_EQ(desired.count, 2);

    // Node 4 joins.
    server.calls.clear();
    desired.add_or_reset(4, 0);
    pgc_reconcile_slots(current, desired, server);
    EXPECT_EQ(server.calls, Calls{"create 4"});
}

TEST(PgcSlotPlan, DroppedEntryWithoutASlotIsSkipped) {
    PgcSlotList current, desired;
    ScriptedServer server;
    desired.add_or_reset(5, kSlotExistsOk);
    desired.find(5)->dropped = true;
    pgc_reconcile_slots(current, desired, server);
    EXPECT_EQ(server.calls, Calls{});
    EXPECT_EQ(current.count, 0);
    // Asked for again, it is made.
    desired.add_or_reset(5, kSlotExistsOk);
    pgc_reconcile_slots(current, desired, server);
    EXPECT_EQ(server.calls, Calls{"create 5 ok"});
}

TEST(PgcSlotPlan, Advancement) {
    struct Case {
        const char *name;
        uint64_t have, want;
        Calls calls;
    };
    const Case cases[] = {
        {"below the wanted position", 100, 300, {"advance 2 300"}},
        {"at the wanted position", 300, 300, {}},
        {"beyond the wanted position", 400, 300, {}},
        {"no position wanted", 100, 0, {}},
        {"slot not valid", 0, 300, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PgcSlotList current, desired;
        ScriptedServer server;
        server.slots[2] = c.have;
        current.add_or_reset(2, kSlotExistsOk);
        desired.add_or_reset(2, kSlotExistsOk);
        desired.find(2)->restart_lsn = c.want;
        pgc_reconcile_slots(current, desired, server);
        EXPECT_EQ(server.calls, c.calls);
        EXPECT_EQ(current.find(2)->restart_lsn, c.have);
    }
}

TEST(PgcSlotPlan, InvalidSlotIsRecreatedOnlyWithTheFlag) {
    for (uint32_t flags : {kSlotExistsOk, kSlotExistsOk | kSlotRecreate}) {
        PgcSlotList current, desired;
        ScriptedServer server;
        server.slots[0] = 0;  // there, but not valid
        current.add_or_reset(0, flags);
        desired.add_or_reset(0, flags);
        pgc_reconcile_slots(current, desired, server);
        if (flags & kSlotRecreate) {
            EXPECT_EQ(server.calls, (Calls{"drop 0", "create 0 ok"}));
            EXPECT_EQ(current.find(0)->restart_lsn, 100u);
        } else {
            EXPECT_EQ(server.calls, Calls{});
        }
    }
}

TEST(PgcSlotPlan, RequestingAgainKeepsFlagsAndClearsTheRest) {
    PgcSlotList list;
    list.add_or_reset(7, kSlotRecreate);
    list.find(7)->restart_lsn = 50;
    list.find(7)->dropped = true;
    list.add_or_reset(7, kSlotExistsOk);
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.find(7)->flags, kSlotRecreate);
    EXPECT_EQ(list.find(7)->restart_lsn, 0u);
    EXPECT_FALSE(list.find(7)->dropped);
    for (int i = 0; i < kSlotListCapacity - 1; i++)
        EXPECT_TRUE(list.add_or_reset(100 + i, 0));
    EXPECT_FALSE(list.add_or_reset(1000, 0));
}

}  // namespace
