// A FUSE mount whose daemon is the test itself: it answers the kernel's INIT and then reads no
// more, as a user's stopped daemon would, so every request made of the mount waits. Ending it
// closes the connection (every request still waiting then fails) and detaches the mount, so
// nothing stays stuck however a test ends.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace kavel_test {

class StalledFuseMount {
 public:
  // Mounts at the existing folder `at`, as `user`'s mount (user_id=, group_id=), with
  // allow_other where asked; why not where it cannot be made (no /dev/fuse, no right to mount).
  static std::expected<std::unique_ptr<StalledFuseMount>, std::string> make(const std::filesystem::path& at,
                                                                          uid_t user, gid_t group, bool allow_other);
  ~StalledFuseMount();
  StalledFuseMount(const StalledFuseMount&) = delete;
  StalledFuseMount& operator=(const StalledFuseMount&) = delete;

  // Ends the connection now: every request waiting on the mount fails.
  void abort();

 private:
  StalledFuseMount(std::filesystem::path at, int device) : at_(std::move(at)), device_(device) {}
  std::filesystem::path at_;
  int device_;
};

}  // namespace kavel_test
