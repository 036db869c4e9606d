// The node controller's host of the shared skeleton (core/controller_host):
// each step the skeleton asks for is the controller's own function on its
// records, the server and the transport.  A host lives on the worker's
// stack for one pass or one switch; it holds only the controller's pointer,
// so the server unwinding past it skips nothing.
#pragma once

#include "controller/node_controller.hpp"
#include "core/controller_host.hpp"

namespace keel {

class NcServerHost final : public NcHost {
public:
    explicit NcServerHost(NodeController *nc) : nc_(nc) {}

    int64_t now() override;
    int32_t state() override;
    bool stopped() override;
    NcPassMode begin_pass() override;
    int64_t next_heartbeat() override;
    void send_heartbeat() override;
    void note_online() override;
    void adopt_higher_term() override;
    void before_votes() override;
    bool vote_request_pending() override;
    void answer_vote_request() override;
    void state_step(int32_t state) override;
    void end_pass() override;
    void fence_checks() override;
    void forget_election() override;
    void set_state(int32_t state) override;
    void mark_leader_alive() override;
    bool in_recovery() override;
    bool promotion_triggered() override;
    void request_demotion() override;
    void reload_own_history() override;
    void stop_streaming() override;
    NcTally &tally() override;
    int32_t election_term() override;
    void record_own_vote(int32_t term) override;
    bool voter_counted(int32_t voter) override;
    void note_voter(int32_t voter) override;
    void forget_voters() override;
    void note_vote_granted(int32_t voter, int32_t term) override;
    void send_vote_request(int32_t term) override;
    void set_deadline(int64_t at) override;

private:
    NodeController *nc_;
    NcPassMode mode_ = NcPassMode::kHeld;
    bool idle_ = false;  // no callbacks ran at the vote request
};

}  // namespace keel
