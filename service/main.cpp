// PolvaneService: the privileged service, under the service manager or as a console program.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/windows/wtf8.h"
#include "platform/process.h"
#include "platform/service_capabilities.h"
#include "service/service_control.h"

int main(int argc, char** argv) {
  // Run as root, the service holds the unit's four capabilities and no more, however it was
  // started. First of all, while this is the only thread: every thread started later inherits
  // the reduced sets.
  if (const auto kept = kavel_lib::platform::keep_service_capabilities_only(); !kept) {
    std::fprintf(stderr, "Polvane Service stopped: it could not give up the capabilities it does not use: %s\n",
                 kept.error().display().c_str());
    return 1;
  }
  // Tools start from a process forked now, while nothing of any client's is open and before any
  // thread starts: a fork of the serving process later would carry other requests' files into
  // every tool, and a user's file system could hold the start in their closes.
  if (const auto starter = kavel_lib::platform::start_tool_starter(); !starter) {
    std::fprintf(stderr, "Polvane Service stopped: it could not start its tool starter: %s\n",
                 starter.error().display().c_str());
    return 1;
  }
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  // Arguments are taken as UTF-8; invalid sequences become U+FFFD.
  for (int i = 0; i < argc; ++i) args.push_back(kavel_lib::engine::windows::lossy_utf8(argv[i]));
  return kavel_lib::service::program_main(args);
}
