// Descriptor hand-over: a process asks the router for the four eventfds of
// its slot over a UNIX stream socket and receives duplicates (SCM_RIGHTS).
// The request also tells the router to prepare the slot's two queues.
//
// Only processes of the server's own operating-system user are served: the
// socket sits in a directory only that user can enter, and the router checks
// each peer's credentials and that the peer holds the process number it
// names.
#pragma once

#include "weft/shm/efd_latch.hpp"

namespace quillet {

// Router: create, bind and listen, and watch the socket on the default loop.
void fds_transfer_serve();
// Backend or executor worker: fills fd_owner of the four latches or raises.
void fds_transfer_request(efd_latch latches[4]);
// Router, at exit: remove the socket and its directory.
void fds_transfer_unlink();

}  // namespace quillet
