// Liveness of a running link.  TCP keepalive cannot tell a stopped or stuck
// pooler from a live one (its kernel still answers), so each end pings its
// peer at the link's own level when it has heard nothing for a while, and
// the peer's loop answers.  A peer silent for two thirds of
// wendrel.p2p_peer_lost_timeout loses its connection, and the link counts
// it lost from the moment it was last heard: its sessions end within the
// timeout even when its process never runs again.  Bytes of a message still
// arriving are heard too (at least 1 KiB within the silence bound): a big
// message on a slow network keeps the connection, a trickle does not.  Off
// without a timeout.
#pragma once

#include "interconnect/wd_link.hpp"

// Arms the check for the connection that has just reached the running state.
void wd_link_liveness_start(wd_link *link);
void wd_link_liveness_stop(wd_link *link);
// Every message read counts as a sign of life; a ping or a pong is consumed
// here (true), anything else goes on to the numbering.
bool wd_link_liveness_receive(wd_link *link, wd_wendrel_message *message);
// Whether the write coroutine owes a ping or a pong.
bool wd_link_liveness_due(const wd_link *link);
// Writes what is owed; false when the write failed.
bool wd_link_liveness_write(wd_link *link, wd_i_stream *stream);
