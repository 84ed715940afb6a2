#pragma once
// Every thread of the fleet work and of the command-line tool starts here, so
// that a test can make a start fail as it fails for a process at its thread
// limit (root is not held to RLIMIT_NPROC, so the limit cannot show it).

#include <functional>
#include <thread>

// Starts `work` on a new thread; throws std::system_error as std::thread does
// when the system refuses one.
std::thread StartThread(std::function<void()> work);

// From now on only `starts` more threads start; every later start fails with
// EAGAIN. A negative number lifts the limit.
void LimitThreadStarts(int starts);
