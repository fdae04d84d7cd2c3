// Inside the backend: which mount an object lies on, and whether a user's FUSE daemon answers for
// it, told without asking the object's own file system.
//
// On a FUSE mount every syncing fstat or statx, every statfs, getxattr, look-up and open for
// reading is a request to the mount's daemon, which runs as the user who mounted it; a daemon
// that takes a request and never answers holds the asking thread for good (the kernel waits for
// the answer even through SIGKILL). So the mount of a path-only descriptor is found from the
// descriptor alone: statx with AT_STATX_DONT_SYNC for its mount ID, which the kernel answers from
// what it holds, else the mnt_id of /proc/self/fdinfo where the mount refuses even that (one
// without allow_other refuses every user but its own). FUSE is told by that mount's type in the
// mount table (fuse, fuse.*, fuseblk), never by statfs, and the mount's user by its user_id=
// option. A FUSE mount of a user other than root and the service's user is foreign: nothing on it
// may be asked anything, and no owner is taken from it (a fresh FUSE root shows uid 0 until its
// daemon is first asked).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/owned_fd.h"
#include "platform/posix/storage_trace.h"

namespace kavel_lib::platform::posix {

// The names of `path` pushed onto `pending`, the first one last: a walk takes the next name from
// the back, and a link's target pushed on top is walked before the names after the link.
void push_path_names(std::vector<std::string>& pending, std::string_view path);

// The mount ID of the mount the open file, folder or path-only descriptor `fd` lies on (the first
// field of its /proc/self/mountinfo line); nothing when neither statx nor fdinfo tells it.
std::optional<std::uint64_t> mount_id_of(int fd);

// Whether a mount of this type is served by a FUSE daemon.
bool is_fuse_type(std::string_view type);

// The user_id= of a FUSE mount's super options; nothing when it is missing or malformed.
std::optional<uid_t> fuse_mount_user(std::string_view super_options);

// The mount table, read when first asked and kept; read again when an ID is not in it, a few times at most (a
// mount made meanwhile, an automount point just mounted).
// A line found stays valid for the table's life, also across such reads.
class MountTable {
 public:
  // The mount with this ID, from the newest read.
  const MountLine* find(std::uint64_t id);
  // Every line of the newest read; nothing when the table cannot be read.
  const std::vector<MountLine>* lines();

 private:
  void read();
  std::vector<std::unique_ptr<const std::vector<MountLine>>> reads_;  // a failed read holds nothing
};

// Why an object's mount must not be asked anything.
struct ForeignMount {
  bool unknown = false;  // its mount cannot be told (or a FUSE mount shows no user)
  uid_t user = 0;        // else the user whose FUSE daemon serves it
};

// Nothing when the mount `fd` lies on is no FUSE mount, or one of root's or `service_user`'s;
// else who serves it.
std::optional<ForeignMount> foreign_fuse_mount(int fd, uid_t service_user, MountTable& table);

// An absolute path that could not be opened: `error` (errno) or, where `foreign` is set, it
// leads into (or onto) a foreign FUSE mount at `place`.
struct PathRefused {
  int error = 0;
  std::optional<ForeignMount> foreign;
  std::string place;
};

// Opens the absolute `path` path-only as open(2) with O_PATH would, links followed (the last
// one only where `follow_last`), but name by name, each object's mount checked before it is
// asked anything: nothing is looked up inside, and nothing returned on, a foreign FUSE mount.
std::expected<Fd, PathRefused> open_path_avoiding_user_fuse(std::string_view path, bool follow_last,
                                                             uid_t service_user, MountTable& table);

}  // namespace kavel_lib::platform::posix
