// Files that tool runs are writing for their clients and that must not outlive the service.
//
// A run reserves a place before it creates its incomplete output file and registers the file
// for as long as it may be left incomplete. When the service stops, remove_partial_files
// refuses reservations and registrations from then on and removes every file registered, as
// the identity that registered it. Nothing here waits for a run or for a file system: the
// removals go on threads of their own, and the stop waits for them only within its bound (a
// user's file system may never answer); a file created while the stop looks is removed by its
// own run, which registration refuses.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_ops.h"

namespace kavel_lib::system {

class PartialFile {
 public:
  // A place for one file; nothing once the stop has begun (the caller then creates nothing).
  static std::optional<PartialFile> reserve();

  // Registers the created file `name` in `folder`, to be removed from that folder (whatever
  // its path has become) as the calling thread's acting identity; `shown` names it in the log.
  // False when the stop began meanwhile: nothing is registered, and the caller removes the file
  // itself.
  [[nodiscard]] bool track(platform::OpenedFolder folder, std::filesystem::path name, std::string shown);

  // Forgets the file: its run renamed it into place or removed it.
  ~PartialFile();
  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&& other) noexcept;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

 private:
  PartialFile() = default;
  void forget();
  std::uint64_t id_ = 0;  // 0: nothing registered
};

// The service's stop: refuses later reservations and registrations and removes every registered
// file, each on a thread of its own. Returns once all removals ended or `within` has passed,
// giving the files (as registered) whose removal did not end by then, or failed other than
// because the file was gone already: they are left behind.
std::vector<std::string> remove_partial_files(std::chrono::milliseconds within);

}  // namespace kavel_lib::system
