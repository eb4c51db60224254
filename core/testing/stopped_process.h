// Stopping a server process for a test that needs it to answer nothing.
// kill(SIGSTOP) returns before every thread of the target has stopped; on a
// loaded machine a thread can run on for milliseconds and still answer the
// request the test sends next. Tests only.
#pragma once

#include <sys/types.h>

namespace tarvon::testing_support {

// Sends SIGSTOP and returns once every thread of `pid` shows the stopped
// state in /proc (true), or after 5 s (false).
bool stop_process(pid_t pid);

}  // namespace tarvon::testing_support
