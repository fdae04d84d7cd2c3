// Inside the backend: the tool starter, a process forked at the program's start, before any
// thread and before any client's file is opened, that creates every tool afterwards.
//
// A tool created by a fork of the serving process would inherit every descriptor the process
// holds at that moment, other requests' destinations included, and close each of them on its
// way to the program's start; a file system a user serves is sent a flush for every one, and a
// user whose daemon never answers holds the new tool, its start and every start after it. The
// starter holds only its end of a socket pair and the null device. It takes one start at a time:
// the plan's texts in one message and the tool's standard output and error and its descriptor
// 3 passed with it (SCM_RIGHTS), creates the tool with clone(CLONE_PARENT), so that the tool
// is the serving process's own child (reaped, signalled and tracked there as any child),
// closes what it received and answers the tool's number or the errno of its failed start.
// It ends with the serving process (a parent-death signal) and is never started again.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace kavel_lib::platform::posix {

// Whether this process set up a starter: from then on every tool is created through it, and
// never by a fork of this process.
bool tool_starter_set_up();

// What a start asks of the starter.
struct StarterOrder {
  std::string program;
  std::vector<std::string> arguments;  // the program's own name first
  std::vector<std::string> environment;
  std::string working_folder;  // empty: the starter's current folder
  bool lowered = false;
  int out_write = -1;
  int err_write = -1;
  int passed = -1;  // -1: none
};

// Has the starter create the tool and gives its number. Waits at most kStarterAnswerBound (for
// its turn and the answer together); a start that got no answer by then fails, and a tool whose
// answer comes later is ended and reaped. A start the starter answered with a failure was
// reaped here. Once the starter has ended, every start fails at once.
std::expected<pid_t, OsError> start_through_starter(const StarterOrder& order);

}  // namespace kavel_lib::platform::posix
