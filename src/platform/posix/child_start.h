// Inside the backend: the child's side of a tool start, the same whether the calling process
// forks the child itself or its tool starter creates it (tool_starter.h).
//
// Between the process's creation and the program's start the child may only make
// async-signal-safe calls (another thread may have held a lock of the allocator or of anything
// else at the moment of the fork), so every piece of the plan is made before: the child
// allocates nothing, and it changes its identity through the raw system calls, not glibc's
// setresuid and setgroups, which in a threaded process signal every thread to follow.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace kavel_lib::platform::posix {

struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_folder = nullptr;  // nullptr: the caller's current folder
  int out_write = -1;  // above 2
  int err_write = -1;  // above 2
  int passed = -1;     // becomes descriptor 3; -1: none; above 2
  int report = -1;     // the write end of the start report, above 3, close-on-exec
  int close_limit = 0;  // where closing descriptors one by one stops, where close_range is missing
  bool lowered = false;
  bool change_user = false;
  uid_t user = 0;
  gid_t group = 0;
};

// The user a lowered tool runs as: nobody (65534) for a caller running as root, else the
// caller's own user, left as it is. Fills in change_user, user and group.
void choose_lowered_user(ChildPlan& plan);

// Where closing descriptors one by one stops when close_range is missing.
int descriptor_close_limit();

// The environment a lowered tool gets, whatever the caller's holds: a fixed search path and the
// C locale, nothing else (no drive table, no home folder, no search path of the caller's).
std::vector<std::string> lowered_tool_environment();

// Creates the child and runs the plan in it: with fork, or, for the tool starter, with
// clone(CLONE_PARENT), which makes the child a child of the starter's own parent. Every signal
// is blocked across the creation, and the child clears the mask just before the program's
// start, so no handler of the caller's runs in it. Gives the child's number.
std::expected<pid_t, int> create_child(const ChildPlan& plan, bool as_sibling);

// Reads the start report from its read end (the child's copy of the write end closes at the
// program's start): 0 when the program started, else the errno of the failed step (EIO when
// the report is cut short). Waits for as long as the child takes.
int read_start_report(int report_read);

}  // namespace kavel_lib::platform::posix
