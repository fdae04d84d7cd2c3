/*
 * Two FUSE file systems served straight over /dev/fuse, for tests that need writes which never
 * finish. StalledFuseMount mounts, answers only the INIT handshake and then reads nothing more, so
 * every later request on the mount hangs until abort closes the device. StallingFuse runs a daemon
 * thread that answers INIT, attribute, statfs and create requests and reports every lookup as
 * absent. It answers a set number of writes, then holds later writes (and, while it keeps serving,
 * flushes) unanswered, counting them under a mutex so tests can wait on them. end stops the thread
 * before it closes the device and detaches the mount.
 */
#include "support/stalled_fuse.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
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
  // No object owns the device yet, so a failed mount closes it here; past this point each early
  // return destroys mount, whose destructor closes the device and detaches the mount.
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
  // The minor version offered is the lower of the kernel's and these headers', so a kernel at 31
  // with headers at 38 gives 31.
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
  // Closing the device first ends every request the mount still holds with an error; the lazy
  // detach then removes the mount even while files on it are open.
  abort();
  ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace kavel_test

namespace kavel_test {

namespace {

fuse_attr attributes(std::uint64_t node, std::uint32_t uid, std::uint32_t gid, uid_t owner) {
  fuse_attr attr{};
  attr.ino = node;
  // The root is a directory open to all and owned by the mount's owner; every other node is a
  // private regular file owned by the caller's uid and gid, so the process that created it may
  // open it again.
  attr.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0777) : (S_IFREG | 0600);
  attr.nlink = node == FUSE_ROOT_ID ? 2 : 1;
  attr.uid = node == FUSE_ROOT_ID ? owner : uid;
  attr.gid = node == FUSE_ROOT_ID ? 0 : gid;
  attr.blksize = 4096;
  return attr;
}

}  // namespace

StallingFuse::StallingFuse(std::filesystem::path target, StallingFuseOptions options)
    : target_(std::move(target)), options_(options) {
  std::filesystem::create_directories(target_);
  fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  // A failure leaves why_ set and starts no thread; mounted_ stays false, so end does not unmount.
  if (fd_ < 0) {
    why_ = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
    return;
  }
  const std::string mount_options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=" +
                                    std::to_string(options_.owner) + ",group_id=" + std::to_string(options_.group) +
                                    ",allow_other";
  if (::mount("kavel-stall", target_.c_str(), "fuse.kavel-stall", MS_NOSUID | MS_NODEV, mount_options.c_str()) != 0) {
    why_ = std::string("cannot mount a FUSE file system: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
  // The thread starts only once the mount succeeded, and serve answers the INIT the kernel queues
  // at mount time.
  daemon_ = std::thread([this] { serve(); });
}

bool StallingFuse::wait_stalled(std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  // Gives false when limit passes before any write is held; serve notifies changed_ under mutex_
  // each time it holds one.
  return changed_.wait_for(lock, limit, [this] { return held_writes_ > 0; });
}

bool StallingFuse::wait_holding(std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return held_writes_ + held_flushes_ > 0; });
}

int StallingFuse::held_writes() {
  const std::lock_guard lock(mutex_);
  return held_writes_;
}

int StallingFuse::held_flushes() {
  const std::lock_guard lock(mutex_);
  return held_flushes_;
}

void StallingFuse::end() {
  quit_ = true;
  // serve rechecks quit_ at least every 100 ms, so the join returns within about that time;
  // joining before closing keeps serve from reading a descriptor that is closed or reused.
  if (daemon_.joinable()) daemon_.join();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  mounted_ = false;
}

void StallingFuse::reply(std::uint64_t unique, int error, const void* data, std::size_t size) {
  fuse_out_header header{};
  header.len = static_cast<std::uint32_t>(sizeof header + size);
  // FUSE carries errors as negated errno values, so ENOENT goes out as -ENOENT; a zero size sends
  // the header alone.
  header.error = -error;
  header.unique = unique;
  iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(data), size}};
  (void)::writev(fd_, parts, size == 0 ? 1 : 2);
}

void StallingFuse::serve() {
  std::vector<char> buffer(1 << 20);
  while (!quit_) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    // Interrupted or retryable reads loop again; any other failure, or a read shorter than a
    // header, ends the thread.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
    fuse_in_header in{};
    std::memcpy(&in, buffer.data(), sizeof in);
    const char* body = buffer.data() + sizeof(fuse_in_header);
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in init{};
        std::memcpy(&init, body, sizeof init);
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = init.max_readahead;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.max_write = 4096;
        out.time_gran = 1;
        reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr = attributes(in.nodeid, in.uid, in.gid, options_.owner);
        reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.blocks = out.st.bfree = out.st.bavail = 1 << 20;
        out.st.files = out.st.ffree = 1 << 20;
        out.st.bsize = out.st.frsize = 4096;
        out.st.namelen = 255;
        reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_LOOKUP:
        // Every name is absent, so opening a new file with O_CREAT goes to FUSE_CREATE.
        reply(in.unique, ENOENT);
        break;
      case FUSE_CREATE: {
        struct {
          fuse_entry_out entry;
          fuse_open_out open;
        } out{};
        // Each created file gets a fresh node id, which also serves as its file handle.
        out.entry.nodeid = ++last_node_;
        out.entry.generation = 1;
        out.entry.attr = attributes(out.entry.nodeid, in.uid, in.gid, options_.owner);
        out.open.fh = out.entry.nodeid;
        reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_WRITE: {
        // The first options_.answered_writes writes are answered as fully written by echoing the
        // requested size back.
        if (answered_writes_ < options_.answered_writes) {
          ++answered_writes_;
          fuse_write_in write{};
          std::memcpy(&write, body, sizeof write);
          fuse_write_out out{};
          out.size = write.size;
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        // Taken, never answered.
        const std::lock_guard lock(mutex_);
        ++held_writes_;
        changed_.notify_all();
        // With keep_serving false the thread returns here, so this request and every later one
        // waits until end closes the device.
        if (!options_.keep_serving) return;  // the daemon reads nothing more
        break;
      }
      case FUSE_FLUSH: {
        // Without keep_serving, flushes are refused with ENOSYS rather than held; with it, each
        // flush is counted and left unanswered.
        if (!options_.keep_serving) {
          reply(in.unique, ENOSYS);
          break;
        }
        const std::lock_guard lock(mutex_);
        ++held_flushes_;
        changed_.notify_all();
        break;
      }
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        // FORGET and BATCH_FORGET take no reply in the protocol; an INTERRUPT is ignored, so a
        // held request stays held.
        break;
      default:
        reply(in.unique, ENOSYS);
        break;
    }
  }
}

}  // namespace kavel_test
