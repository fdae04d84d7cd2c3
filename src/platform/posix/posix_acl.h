// Inside the backend: who a file's POSIX ACL lets write it.
//
// Where a file has an ACL with named entries, its mode's group bits stand for the ACL's mask,
// not for the owning group: write in the group bits then means that some named user or group may
// write, or the owning group. The ACL (the system.posix_acl_access attribute) tells which.
// Reading it asks the object's file system: on FUSE only after the mount passed
// (mount_identity.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>

namespace kavel_lib::platform::posix {

// One who may write through the ACL: a named user, else a named group.
struct AclWriter {
  bool is_group = false;
  std::uint32_t id = 0;
};

// The first named user whose entry, masked, grants write, else the first such named group,
// from the attribute's bytes; nothing when none does or the bytes are no ACL this reads
// (version 2, entries of a 16-bit tag, a 16-bit permission and a 32-bit ID, little-endian).
std::optional<AclWriter> acl_writer(std::span<const unsigned char> attribute);

// The same for the object the path-only descriptor `fd` stands for; nothing also when it has no
// ACL or its ACL cannot be read.
std::optional<AclWriter> acl_writer_of(int fd);

}  // namespace kavel_lib::platform::posix
