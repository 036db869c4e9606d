// Calls into the server from the pooler.  Only two threads ever call the
// server: the worker's first thread (before the system thread starts and
// after it ends) and the system thread.  A call runs on the thread's own
// stack, never on a coroutine stack (the server checks its stack depth
// against the thread's stack), and a server error inside it is reported to
// the server log and turned into a false result.
#pragma once

// Marks the calling thread as the one that may call the server (a plain
// server process: _PG_init, the worker's first thread).
void wd_host_thread_enter();
// The system thread takes over: the server measures its stack depth from
// this thread's own stack from now on.  May be called from a coroutine.
void wd_host_thread_take_over();
// The first thread takes back, once the system thread has ended.
void wd_host_thread_give_back();
bool wd_host_thread_is_current();

// Runs fn(argument) as described above; false when it raised an error.
bool wd_host_call(void (*fn)(void *argument), void *argument);

// The same for a function without arguments.
bool wd_host_call0(void (*fn)());
