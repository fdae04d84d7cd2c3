#include "system/child_processes.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "logging/logging.h"

namespace kavel_lib::system {

namespace {

constexpr std::string_view kLogTarget = "kavel_lib::system::child_processes";

// One started child: its number, and its life while somebody holds it (nothing for a number
// recorded by track_child alone).
struct Entry {
  std::uint32_t id;
  std::weak_ptr<platform::ChildLife> life;
};

struct ChildPidRegistry {
  std::mutex mutex;
  std::vector<Entry> entries;
  bool stopping = false;  // set by end_tracked_children: no child starts afterwards
};

// Created on first use and never destroyed: waiter threads that outlive a run may still untrack
// while the process ends.
ChildPidRegistry& registry() {
  static auto* const instance = new ChildPidRegistry;
  return *instance;
}

void record(std::uint32_t process_id, std::weak_ptr<platform::ChildLife> life) {
  if (process_id == 0) return;
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  r.entries.push_back(Entry{process_id, std::move(life)});
}

}  // namespace

std::expected<platform::SpawnedChild, platform::OsError> spawn_tracked(const platform::ProcessRequest& request) {
  auto& r = registry();
  const auto aborted = platform::OsError::from_code(platform::win::ERROR_OPERATION_ABORTED);
  {
    const std::lock_guard lock(r.mutex);
    if (r.stopping) return std::unexpected(aborted);
  }
  // No lock is held across the start, so the stop never waits for one. A start that the stop
  // overtook ends its child itself: a child is either recorded before the stop looks, or ended
  // by its own start.
  auto child = platform::spawn_hidden(request);
  if (!child) {
    logging::warn(kLogTarget, "Tool {} could not be started: {}", request.program.string(), child.error().display());
    return child;
  }
  {
    const std::lock_guard lock(r.mutex);
    if (!r.stopping) {
      r.entries.push_back(Entry{child->life->id(), child->life});
      return child;
    }
  }
  child->life->signal_if_unreaped(&kill_process_tree);
  return std::unexpected(aborted);  // the child's life, ending here, reaps it
}

void track_child(std::uint32_t process_id) { record(process_id, {}); }

void untrack_child(std::uint32_t process_id) {
  if (process_id == 0) return;
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  std::erase_if(r.entries, [process_id](const Entry& entry) { return entry.id == process_id; });
}

void untrack_child(const platform::ChildLife& life) {
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  std::erase_if(r.entries, [&life](const Entry& entry) {
    const auto held = entry.life.lock();
    return held.get() == &life;
  });
}

void end_tracked_children() {
  std::vector<std::shared_ptr<platform::ChildLife>> lives;
  {
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    r.stopping = true;
    for (const auto& entry : r.entries) {
      if (auto life = entry.life.lock()) lives.push_back(std::move(life));
    }
  }
  // Outside the lock: each group is signalled only while its leader is known not to be reaped,
  // so a number that was given back and reused is never reached.
  for (const auto& life : lives) life->signal_if_unreaped(&kill_process_tree);
}

void kill_process_tree(std::uint32_t process_id) { (void)platform::kill_process_group(process_id); }

std::size_t tracked_count(std::uint32_t process_id) {
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  return static_cast<std::size_t>(
      std::count_if(r.entries.begin(), r.entries.end(), [process_id](const Entry& entry) { return entry.id == process_id; }));
}

}  // namespace kavel_lib::system
