#include "system/partial_files.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/acting_identity.h"
#include "platform/errors.h"
#include "platform/file_ops.h"

namespace kavel_lib::system {

namespace {

struct Registered {
  platform::OpenedFolder folder;
  std::filesystem::path name;
  std::string shown;
  std::optional<platform::FileIdentity> identity;  // nothing: the service's own
};

// Never held across a file-system call.
struct PartialFileRegistry {
  std::mutex mutex;
  std::map<std::uint64_t, Registered> files;
  std::uint64_t last_id = 0;
  bool stopping = false;
};

// Never destroyed: request threads may still forget their files while the process ends.
PartialFileRegistry& registry() {
  static auto* const instance = new PartialFileRegistry;
  return *instance;
}

// The removals of one stop, shared with their threads, which may outlive the stop's wait.
struct Removals {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t pending = 0;
  std::vector<bool> removed;  // by file: its removal ended, and the file is gone
};

}  // namespace

std::optional<PartialFile> PartialFile::reserve() {
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  if (r.stopping) return std::nullopt;
  return PartialFile();
}

bool PartialFile::track(platform::OpenedFolder folder, std::filesystem::path name, std::string shown) {
  forget();
  auto identity = platform::current_acting_identity();
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  if (r.stopping) return false;
  id_ = ++r.last_id;
  r.files.emplace(id_, Registered{std::move(folder), std::move(name), std::move(shown), std::move(identity)});
  return true;
}

PartialFile::~PartialFile() { forget(); }

PartialFile::PartialFile(PartialFile&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    forget();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void PartialFile::forget() {
  if (id_ == 0) return;
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  r.files.erase(std::exchange(id_, 0));
}

std::vector<std::string> remove_partial_files(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::vector<Registered> files;
  {
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    r.stopping = true;
    for (auto& [id, file] : r.files) files.push_back(std::move(file));
    r.files.clear();
  }
  std::vector<std::string> shown;
  for (const auto& file : files) shown.push_back(file.shown);
  auto removals = std::make_shared<Removals>();
  removals->removed.assign(files.size(), false);
  for (std::size_t index = 0; index < files.size(); ++index) {
    {
      const std::lock_guard lock(removals->mutex);
      ++removals->pending;
    }
    try {
      // A removal acts as the file's client and may never end (a user's file system that does
      // not answer). A file its run has already renamed into place or removed is not there any
      // more, and that failure is dropped.
      std::thread([removals, index, file = std::move(files[index])] {
        const platform::ScopedActingIdentity acting(file.identity);
        const auto removed = file.folder.remove(file.name);
        const bool gone = removed || removed.error().code() == platform::win::ERROR_FILE_NOT_FOUND;
        const std::lock_guard lock(removals->mutex);
        removals->removed[index] = gone;
        --removals->pending;
        removals->changed.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread: the file is left, and named.
      const std::lock_guard lock(removals->mutex);
      --removals->pending;
    }
  }
  std::vector<std::string> left;
  std::unique_lock lock(removals->mutex);
  removals->changed.wait_until(lock, deadline, [&] { return removals->pending == 0; });
  for (std::size_t index = 0; index < shown.size(); ++index) {
    if (!removals->removed[index]) left.push_back(shown[index]);
  }
  return left;
}

}  // namespace kavel_lib::system
