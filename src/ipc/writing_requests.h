// How many of one user's requests that write files (icat_to_file and the exports) may hold
// files at once.
//
// A request that writes into a client's destination takes a place before it touches the
// destination. The place is a shared token: the request's thread holds it, and so does
// everything that holds one of the request's files after the answer (the working file, the
// destination, the copy, the destination's close, the tool's writer); the place is given back
// when the last of them ends. A user's file system that stops answering thus keeps at most 16
// of that user's requests, with their threads, and no more: the 17th is refused at once with
// kWritingRequestsBoundText, and the log says so once each time the user reaches the bound.
// Root and the service's own user are not counted, as they are not for the connection cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/local_pipe.h"

namespace kavel_lib::ipc {

inline constexpr std::size_t kWritingRequestsPerUser = 16;
inline constexpr std::string_view kWritingRequestsBoundText =
    "16 of your requests that write files are still running or still wait on their destinations' file systems; "
    "try again when one ends";

// The user a peer counts as for the per-user limits: nothing for root and for the service's
// own user. Unknown credentials count as their own, capped, user.
std::optional<std::uint32_t> capped_peer_user(const std::optional<platform::PeerCredentials>& peer,
                                              std::uint32_t own_user);

// One request's place; given back when the last copy of its shared pointer goes.
class WritingPlace;
using WritingToken = std::shared_ptr<const WritingPlace>;

// The places of the users' writing requests, at most `per_user` per user.
class WritingRequests {
 public:
  explicit WritingRequests(std::size_t per_user);

  // A place for a request of `user` (nothing: a user who is not counted, who always gets one);
  // nothing when the user holds `per_user` places already.
  [[nodiscard]] std::optional<WritingToken> take(std::optional<std::uint32_t> user);

  // How many places the user holds now.
  [[nodiscard]] std::size_t held(std::uint32_t user) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The service's own places, kWritingRequestsPerUser per user.
WritingRequests& service_writing_requests();

// A place among the service's for a request from `peer`; nothing when its user is at the bound.
std::optional<WritingToken> take_writing_place(const std::optional<platform::PeerCredentials>& peer);

}  // namespace kavel_lib::ipc
