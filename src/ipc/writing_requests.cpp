/*
 * Counts the writing places each user holds and refuses a new one once a user holds per_user of
 * them. take raises the user's count under the shared mutex and wraps a heap WritingPlace in a
 * shared_ptr token. The place's destructor gives the count back and erases the entry at zero. The
 * State is shared by the registry and every place, so a token may outlive its registry.
 * capped_peer_user picks which user a peer counts as, and take_writing_place joins it with the
 * process-wide registry.
 */
#include "ipc/writing_requests.h"

#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "ipc/server.h"
#include "logging/logging.h"
#include "platform/acting_identity.h"

namespace kavel_lib::ipc {

struct WritingRequests::State {
  explicit State(std::size_t limit) : per_user(limit) {}
  std::size_t per_user;
  mutable std::mutex mutex;
  struct User {
    std::size_t held = 0;
    bool told = false;  // the log said this user reached the bound
  };
  std::unordered_map<std::uint32_t, User> users;
};

class WritingPlace {
 public:
  WritingPlace(std::shared_ptr<WritingRequests::State> state, std::optional<std::uint32_t> user)
      : state_(std::move(state)), user_(user) {}
  ~WritingPlace() {
    if (!user_) return;
    const std::lock_guard lock(state_->mutex);
    const auto entry = state_->users.find(*user_);
    if (entry == state_->users.end()) return;
    // Below the bound again: the next time the user reaches it is logged.
    entry->second.told = false;
    if (--entry->second.held == 0) state_->users.erase(entry);
  }
  WritingPlace(const WritingPlace&) = delete;
  WritingPlace& operator=(const WritingPlace&) = delete;

 private:
  std::shared_ptr<WritingRequests::State> state_;  // outlives the registry that made the place
  std::optional<std::uint32_t> user_;
};

std::optional<std::uint32_t> capped_peer_user(const std::optional<platform::PeerCredentials>& peer,
                                              std::uint32_t own_user) {
  constexpr std::uint32_t kUnknownUser = 0xFFFFFFFF;
  // Peers without credentials all share the one capped user kUnknownUser, so together they hold at
  // most per_user places.
  if (!peer) return kUnknownUser;
  // Nothing is returned for root and for the service's own user, and take counts nothing for them.
  if (peer->uid == 0 || peer->uid == own_user) return std::nullopt;
  return peer->uid;
}

WritingRequests::WritingRequests(std::size_t per_user) : state_(std::make_shared<State>(per_user)) {}

std::optional<WritingToken> WritingRequests::take(std::optional<std::uint32_t> user) {
  if (user) {
    const std::lock_guard lock(state_->mutex);
    // operator[] makes a zeroed entry for a user seen first. With per_user 16, the 17th take sees
    // held 16 and is refused.
    State::User& counted = state_->users[*user];
    if (counted.held >= state_->per_user) {
      // told limits the warning to once each time the user reaches the bound, since the place
      // destructor clears it.
      if (!counted.told) {
        counted.told = true;
        logging::warn(kServerLogTarget,
                      "user {} holds {} requests that write files, still running or waiting on their "
                      "destinations' file systems; the user's further ones are refused until one ends",
                      *user, counted.held);
      }
      return std::nullopt;
    }
    ++counted.held;
  }
  // A place that cannot be made is no place: the request is refused as one over the bound.
  auto* place = new (std::nothrow) WritingPlace(state_, user);
  if (place == nullptr) {
    // The count was raised before the allocation, so it is given back here, erasing the entry at
    // zero as the destructor does.
    if (user) {
      const std::lock_guard lock(state_->mutex);
      const auto entry = state_->users.find(*user);
      if (entry != state_->users.end() && --entry->second.held == 0) state_->users.erase(entry);
    }
    return std::nullopt;
  }
  try {
    return WritingToken(place);
  } catch (const std::bad_alloc&) {
    // shared_ptr deleted the place, which gave its count back.
    return std::nullopt;
  }
}

// A user without an entry holds 0.
std::size_t WritingRequests::held(std::uint32_t user) const {
  const std::lock_guard lock(state_->mutex);
  const auto entry = state_->users.find(user);
  return entry == state_->users.end() ? 0 : entry->second.held;
}

WritingRequests& service_writing_requests() {
  static auto* requests = new WritingRequests(kWritingRequestsPerUser);  // never destroyed: places outlive main
  return *requests;
}

std::optional<WritingToken> take_writing_place(const std::optional<platform::PeerCredentials>& peer) {
  // The process's uid is passed as the service's own user, so peers running as that uid are not
  // counted.
  return service_writing_requests().take(capped_peer_user(peer, platform::process_identity().uid));
}

}  // namespace kavel_lib::ipc
