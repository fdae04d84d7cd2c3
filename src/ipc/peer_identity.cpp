/*
 * Works out from a connection's peer credentials whose identity a request's file operations act
 * as, whether the service serves its drives to that peer, and which creation mask the peer's
 * process uses. Unknown credentials are refused an identity and are served drives only by a root
 * service.
 */
#include "ipc/peer_identity.h"

#include "platform/errors.h"
#include "platform/process_info.h"

namespace kavel_lib::ipc {

std::expected<std::optional<platform::FileIdentity>, std::string> acting_identity_for(
    const std::optional<platform::PeerCredentials>& peer, const platform::FileIdentity& service) {
  const auto refused = [] {
    return std::unexpected(platform::OsError::from_code(platform::win::ERROR_ACCESS_DENIED).display());
  };
  if (!peer) return refused();
  const platform::FileIdentity client{peer->uid, peer->gid, peer->groups};
  // A peer with the service's uid needs no switch even when its groups differ, so it acts as the
  // service itself.
  if (platform::same_identity(client, service) || client.uid == service.uid) return std::nullopt;
  // Only a root service may take on another user's identity.
  if (service.uid != 0) return refused();
  return std::optional<platform::FileIdentity>(client);
}

bool serves_drives_to(const std::optional<platform::PeerCredentials>& peer, const platform::FileIdentity& service) {
  if (service.uid == 0) return true;
  return peer && peer->uid == service.uid;
}

std::uint32_t client_creation_mask(const std::optional<platform::PeerCredentials>& peer) {
  return platform::process_umask(peer ? peer->pid : 0);
}

}  // namespace kavel_lib::ipc
