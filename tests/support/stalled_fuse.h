// FUSE mounts whose daemon is the test itself.
//
// StalledFuseMount answers the kernel's INIT and then reads no
// more, as a user's stopped daemon would, so every request made of the mount waits. Ending it
// closes the connection (every request still waiting then fails) and detaches the mount, so
// nothing stays stuck however a test ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

// A FUSE file system that the test serves itself, with allow_other: an empty folder in which
// files can be made, whose daemon answers the first `answered_writes` writes and then holds
// the next one (takes it and never answers it), as a user who stops their daemon then does.
// By default it then reads nothing more; with `keep_serving` it goes on reading, holds every
// later write and every flush too, and answers the rest (a lookup of a missing name, a file's
// attributes...), as a daemon that holds only what writes a file's bytes. The kernel holds the
// waiting thread for as long as the file system lives, through SIGKILL too; ending the object
// closes the device, which ends every request still waiting, and unmounts the folder.
struct StallingFuseOptions {
  uid_t owner = 0;  // the mount's user_id= and the owner of its root folder
  gid_t group = 0;  // the mount's group_id=
  int answered_writes = 0;
  bool keep_serving = false;
};

class StallingFuse {
 public:
  explicit StallingFuse(std::filesystem::path target, StallingFuseOptions options = {});
  ~StallingFuse() { end(); }
  StallingFuse(const StallingFuse&) = delete;
  StallingFuse& operator=(const StallingFuse&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& why() const { return why_; }

  // Whether a write was taken, and left unanswered, within the limit.
  bool wait_stalled(std::chrono::seconds limit);
  // Whether a write or a flush was taken, and left unanswered, within the limit.
  bool wait_holding(std::chrono::seconds limit);
  // How many writes and flushes are held now.
  [[nodiscard]] int held_writes();
  [[nodiscard]] int held_flushes();

  // Ends every request still waiting, and the mount.
  void end();

 private:
  void reply(std::uint64_t unique, int error, const void* data = nullptr, std::size_t size = 0);
  void serve();

  std::filesystem::path target_;
  StallingFuseOptions options_;
  int fd_ = -1;
  bool mounted_ = false;
  std::string why_;
  std::atomic<bool> quit_{false};
  std::uint64_t last_node_ = 1;
  int answered_writes_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_writes_ = 0;
  int held_flushes_ = 0;
  std::thread daemon_;
};

}  // namespace kavel_test
