// A whole engine in one process for the unit tests: a page pool, free-page
// map, undo ring and transaction slots in ordinary memory, and one TestBackend
// per thread standing in for a server backend.  Tuples are
// {u32 length, u32 key, payload}; stored keys are {u32 8, u32 key}.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "btree.hpp"

namespace ramtab::testing {

// The engine reports an error through fail(), which throws this. It unwinds through modify(),
// which unlocks pages and drops the undo reservation on the way, and the tests compare error to
// tell one failure from another.
struct EngineFailure : std::runtime_error {
    EngineError error;
    explicit EngineFailure(EngineError e) : std::runtime_error("engine failure"), error(e) {}
};

// len counts the two leading words too, so a tuple of len 40 has 32 payload bytes in use.
struct TestTuple {
    uint32_t len;
    uint32_t key;
    char payload[kMaxTupleLength - 8];
};

// Fills the whole payload, not just the part that len covers, so no byte the engine copies is
// uninitialised.
inline TestTuple make_tuple(uint32_t key, uint32_t len, char fill) {
    TestTuple t;
    t.len = len;
    t.key = key;
    std::memset(t.payload, fill, sizeof t.payload);
    return t;
}

// Tuples and stored keys both hold the key in their second word, so this one reader serves both
// and t_compare can ignore which kind it is given.
inline uint32_t key_of(const void *p) { return static_cast<const uint32_t *>(p)[1]; }

inline uint32_t t_tuple_len(const Btree *, const char *t) {
    return *reinterpret_cast<const uint32_t *>(t);
}
inline uint32_t t_key_len_of_tuple(const Btree *, const char *) { return 8; }
inline uint32_t t_key_len(const Btree *, const char *k) {
    return *reinterpret_cast<const uint32_t *>(k);
}
inline void t_form_key(const Btree *, const char *tuple, char *out) {
    uint32_t k[2] = {8, key_of(tuple)};
    std::memcpy(out, k, 8);
}
// Compares instead of subtracting: the keys are unsigned, and a difference such as 0 - 3000000000
// would wrap to the wrong sign.
inline int t_compare(const Btree *, const void *a, int, const void *b, int) {
    uint32_t x = key_of(a), y = key_of(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// What the server keeps in shared memory. Backends hold a reference and raw pointers into it, so
// it must outlive their use of it, and its vectors must not grow after construction.
struct Store {
    uint64_t pages;
    std::vector<char> pool_mem;
    std::vector<uint32_t> fsm_words;
    FreePageMap fsm;
    std::vector<char> undo_mem;
    UndoRing undo;
    std::vector<BackendTxnEntry> entries;
    std::atomic<uint64_t> csn{CSN_FIRST_NORMAL};
    Btree tree{};

    // The spare page in the pool and the 64 extra bytes in the undo memory leave room for align()
    // to move the start up by as much as 63 bytes.
    Store(uint64_t npages, uint64_t undo_bytes, uint32_t backends = 16)
        : pages(npages), pool_mem(npages * kPageSize + kPageSize), entries(backends) {
        FsmGeometry g = fsm_geometry(npages);
        // Sized before the map is built on it, as the map is handed the raw data pointer.
        fsm_words.resize(g.words());
        fsm = FreePageMap(fsm_words.data(), g);
        fsm.initialise();
        undo_mem.resize(kUndoHeaderSize + undo_bytes + 64);
        undo.hdr = reinterpret_cast<UndoRingHeader *>(align(undo_mem.data()));
        undo.data = reinterpret_cast<char *>(undo.hdr) + kUndoHeaderSize;
        undo.size = undo_bytes;
        undo.entries = entries.data();
        undo.nentries = backends;
        // The ring's pointers and sizes are set before this call, in the same order as
        // undo_init(); true stands for a region that was not found, so it starts empty.
        undo.init(true);
        for (auto &e : entries)
            rmxid_entry_init(e);
        tree.tuple_len = t_tuple_len;
        tree.key_len_of_tuple = t_key_len_of_tuple;
        tree.key_len = t_key_len;
        tree.form_key = t_form_key;
        tree.compare = t_compare;
    }
    char *pool() { return align(pool_mem.data()); }
    // Rounds up to a multiple of 64: address 1000 becomes 1024, and 1024 stays as it is.
    static char *align(char *p) {
        return reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t(63));
    }
};

class TestBackend : public Backend {
public:
    TestBackend(Store &s, uint32_t procno) : store_(s), procno_(procno) {
        pool = s.pool();
        undo = &s.undo;
        rmx_.attach(s.entries.data(), procno);
    }
    // Drops pending actions without running them, so a transaction still open here is neither
    // stamped nor rolled back.
    ~TestBackend() override { clear_actions(nullptr); }

    uint64_t current_rmxid() override { return rmx_.current(); }
    uint64_t assign_rmxid() override { return rmx_.assign(kInvalidRmxid); }
    uint64_t rmxid_csn(uint64_t x) override {
        return rmxid_lookup_csn(store_.entries.data(), x, [] { std::this_thread::yield(); });
    }
    // The counter goes up before the wait begins, so another thread can watch it to learn that
    // this writer is blocked.
    void wait_for_rmxid(uint64_t x) override {
        // A writer that would wait on the same row without end is a fault.
        if (++waits > 1000)
            throw std::runtime_error("writer waits without end");
        while (rmxid_csn(x) == CSN_INPROGRESS)
            std::this_thread::yield();
    }
    void wait_for_backend(uint32_t) override { std::this_thread::yield(); }
    // Returns the value before the increment. With the counter at 10 a commit gets 10 and the next
    // snapshot is 11, so a row is visible when its number is below the snapshot.
    uint64_t next_csn() override { return store_.csn.fetch_add(1); }
    uint32_t get_page() override { return store_.fsm.get_page(); }
    void free_page(uint32_t page) override { store_.fsm.free_page(page); }
    void defer_page_free(uint32_t page) override { deferred.push_back(page); }
    void *alloc_action(size_t size) override { return std::calloc(1, size); }
    // The id is assigned first because commit() and abort() run the actions only when there is
    // one. Newest first is the order a rollback needs.
    void push_action(UndoAction *a) override {
        assign_rmxid();
        a->next = actions_;
        actions_ = a;
    }
    bool has_actions() override { return actions_ != nullptr; }
    uint64_t subxact_undo_mark() override { return marks.empty() ? kNone64 : marks.back().pos; }
    bool uses_xact_snapshot() override { return repeatable_read; }
    uint32_t own_entry() override { return procno_; }
    void spin_delay(SpinWait &) override { std::this_thread::yield(); }
    void wait_page_unlock(SpinWait &, uint32_t, uint32_t *) override { std::this_thread::yield(); }
    void page_unlocked(uint32_t) override {}
    void debug_event(int) override {}
    bool debug_enabled() override { return false; }
    [[noreturn]] void fail(EngineError e) override { throw EngineFailure(e); }

    // Transactions as the server's callbacks drive them.
    uint64_t snapshot() const { return store_.csn.load(); }
    // Takes an id even if nothing ends up changed. After a failure the locks and the reservation
    // are gone, but the transaction stays open and the caller must still abort it.
    int modify(int op, const TestTuple *data, uint32_t key, ModifyCallback cb, void *arg,
               uint64_t snap) {
        uint32_t k[2] = {8, key};
        uint64_t x = assign_rmxid();
        try {
            return btree_modify_internal(*this, &store_.tree, op, data, KeyTuple, k, KeyStored, cb,
                                         arg, x, snap);
        } catch (...) {
            unlock_all_pages(*this);
            undo_release_reserved(*this);
            throw;
        }
    }
    // Follows the order of undo_xact_callback(): the number is drawn between the two marks, and
    // the actions run once the outcome is set. Returns 0 if the transaction had no id.
    uint64_t commit() {
        uint64_t x = current_rmxid();
        uint64_t c = 0;
        if (x != kInvalidRmxid) {
            rmx_.mark_committing();
            c = next_csn();
            rmx_.mark_committed(c);
            run_actions(x, c, nullptr);
        }
        end();
        return c;
    }
    void abort() {
        uint64_t x = current_rmxid();
        if (x != kInvalidRmxid) {
            rmx_.mark_aborted();
            run_actions(x, CSN_ABORTED, nullptr);
        }
        end();
    }
    void savepoint() { marks.push_back(Mark{store_.undo.write_pos(), actions_}); }
    // Needs an open savepoint and closes it. Only actions newer than the mark run, and the
    // transaction keeps its id and its earlier changes.
    void rollback_to_savepoint() {
        Mark m = marks.back();
        marks.pop_back();
        run_actions(current_rmxid(), CSN_ABORTED, m.head);
    }
    // The actions stay on the list, so rolling back an outer savepoint or the whole transaction
    // still undoes them.
    void release_savepoint() { marks.pop_back(); }

    struct Mark {
        uint64_t pos;
        UndoAction *head;
    };
    std::vector<Mark> marks;
    std::vector<uint32_t> deferred;
    bool repeatable_read = false;
    std::atomic<int> waits{0};

private:
    // stop must be null or still on the list, or the walk would run off its end. Each action is
    // unlinked before its callback and freed after it.
    void run_actions(uint64_t x, uint64_t csn, UndoAction *stop) {
        while (actions_ != stop) {
            UndoAction *a = actions_;
            actions_ = a->next;
            a->callback(a, x, csn);
            std::free(a);
        }
    }
    void clear_actions(UndoAction *stop) {
        while (actions_ != stop) {
            UndoAction *a = actions_;
            actions_ = a->next;
            std::free(a);
        }
    }
    // Runs after the actions, so pages that a callback defers are given back as well. Both commit
    // and abort free the deferred pages. The marks are cleared because they point at actions that
    // are gone.
    void end() {
        clear_actions(nullptr);
        marks.clear();
        for (uint32_t p : deferred)
            store_.fsm.free_page(p);
        deferred.clear();
        undo_end_transaction(*this);
    }

    Store &store_;
    uint32_t procno_;
    RmxidBackend rmx_;
    UndoAction *actions_ = nullptr;
};

}  // namespace ramtab::testing
