#include "support/stalled_fuse.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kavel_test {

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::expected<std::unique_ptr<StalledFuseMount>, std::string> StalledFuseMount::make(const std::filesystem::path& at,
                                                                                     uid_t user, gid_t group,
                                                                                     bool allow_other) {
  const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) return std::unexpected(errno_text("cannot open /dev/fuse"));
  std::string options = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=" + std::to_string(user) +
                        ",group_id=" + std::to_string(group);
  if (allow_other) options += ",allow_other";
  if (::mount("stalled", at.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    const auto why = errno_text("cannot mount FUSE");
    ::close(device);
    return std::unexpected(why);
  }
  std::unique_ptr<StalledFuseMount> mount(new StalledFuseMount(at, device));

  // The INIT the kernel queued at the mount, answered so that the mount is fully up.
  pollfd ready{device, POLLIN, 0};
  if (::poll(&ready, 1, 30000) != 1) return std::unexpected(std::string("no FUSE INIT came"));
  std::vector<unsigned char> buffer(std::size_t{1} << 20 | 4096);
  const ssize_t got = ::read(device, buffer.data(), buffer.size());
  if (got < static_cast<ssize_t>(sizeof(fuse_in_header) + sizeof(fuse_init_in))) {
    return std::unexpected(errno_text("cannot read FUSE INIT"));
  }
  fuse_in_header in{};
  fuse_init_in init{};
  std::memcpy(&in, buffer.data(), sizeof in);
  std::memcpy(&init, buffer.data() + sizeof in, sizeof init);
  if (in.opcode != FUSE_INIT) return std::unexpected("the first FUSE request is " + std::to_string(in.opcode));
  struct {
    fuse_out_header header;
    fuse_init_out init;
  } reply{};
  reply.header.len = sizeof reply;
  reply.header.unique = in.unique;
  reply.init.major = FUSE_KERNEL_VERSION;
  reply.init.minor = init.minor < FUSE_KERNEL_MINOR_VERSION ? init.minor : FUSE_KERNEL_MINOR_VERSION;
  reply.init.max_readahead = init.max_readahead;
  reply.init.max_write = 4096;
  if (::write(device, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) {
    return std::unexpected(errno_text("cannot answer FUSE INIT"));
  }
  return mount;
}

void StalledFuseMount::abort() {
  if (device_ >= 0) ::close(device_);  // the last descriptor of the connection: it is aborted
  device_ = -1;
}

StalledFuseMount::~StalledFuseMount() {
  abort();
  ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace kavel_test
