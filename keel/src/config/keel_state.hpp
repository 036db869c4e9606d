// keel.state: the node's id, term, leader, rewind state and node error, which
// survive restarts; and init.signal, through which the first node claims the
// leadership.
#pragma once

#include "host/pg.hpp"
#include "core/node_error.hpp"

namespace keel {

inline constexpr const char *kKeelStatePath = "./pg_keel/keel.state";
inline constexpr const char *kInitSignal = "init.signal";

// rewind_state values.
enum RewindState {
    kRewindNone = 0,
    kRewindScheduled = 1,
    kRewindFailed = 2,
    kRewindDone = 3,  // restart pending or completed
    kRewindManual = 4,
};

struct KsState {
    int32 node_id;
    int32 term;
    int32 leader_id;
    int32 rewind_state;
    KsNodeError node_error;
    int32 vote_term;  // highest term this node granted a vote for; -1 none
};

void ks_load();
void ks_save();
void create_initial_state();

int32 ks_get_term();
bool ks_set_term(int32 value);
int32 ks_get_leader_id();
bool ks_set_leader_id(int32 value);
int32 ks_get_rewind_state();
bool ks_set_rewind_state(int32 value);
int32 ks_get_vote_term();
// Stores the term of a granted vote and saves keel.state (flushed to disk)
// before the vote is sent.
void ks_record_vote(int32 term);
KsNodeError *ks_get_node_error();
void ks_set_node_error(const KsNodeError &error);

void log_keel_node_state(int32 term, int32 leader_id);

}  // namespace keel
