// Inside the backend: what sysfs and the loop driver tell of a block device that is a loop
// device.
//
// sysfs names the loop device's backing file (loop/backing_file, the path the file had when it
// was attached, with " (deleted)" once that name is gone); the driver holds the file itself and
// tells its device and inode, the device number it names when it is itself a block device node,
// and the offset and size limit the loop device reads it at (LOOP_GET_STATUS64).
//
// Asking the driver means opening the loop device. That is safe also for one set to clear itself
// at its last close: while it is attached and in use something else holds it (whatever stacks on
// it, or the process that set it up), and should that holder close first, the asker's close
// detaches it as the holder's own would have. An open made while it is being detached fails
// (ENXIO), which counts as "cannot tell".
//
// The driver is asked only on a helper thread, and waited for at most a second
// (loop_driver_questions.h): it asks the file's own file system, which may be a user's FUSE
// mount whose daemon never answers. Its answer counts only where the name sysfs gives the file
// opens, around users' FUSE mounts, onto the very file the driver names: a file on a mount
// detached since, or removed, cannot be asked about, and neither can a loop device whose
// question did not come back in time. Such a device is refused as a drive, leaves a
// destination's trace unfinished, and keeps as a pinned drive's evidence the file its pin
// recorded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/posix/mount_identity.h"

namespace kavel_lib::platform::posix {

// The loop device's view of what it reads.
struct LoopStatus {
  dev_t backing_device = 0;  // the file system the backing file (or device node) lies on
  ino_t backing_inode = 0;
  dev_t backing_rdev = 0;    // the device number the backing names when it is a block device node, else 0
  std::uint64_t offset = 0;
  std::uint64_t size_limit = 0;  // 0: none, the loop device ends where the file does
  std::uint32_t flags = 0;       // LO_FLAGS_*
};

// "/sys/dev/block/MAJOR:MINOR", the sysfs folder of a block device by its number.
std::string block_sysfs_folder(dev_t device);

// One line of a small sysfs attribute, without its line end; nothing when it cannot be read.
std::optional<std::string> read_sysfs_attribute(const std::string& path);

// Decimal digits only (no sign, no space), within 64 bits.
std::optional<std::uint64_t> parse_decimal_number(std::string_view text);

// "MAJOR:MINOR" as sysfs writes a device number.
std::optional<dev_t> parse_device_number(std::string_view text);

// Whether the block device with this number is a loop device (its sysfs folder has loop/).
bool is_loop_device(dev_t device);

// The name sysfs gives the loop device's backing file (loop/backing_file); nothing when the
// device is no loop device or has nothing attached.
std::optional<std::string> loop_backing_file_name(dev_t device);

// Whether the loop device's file, by the name sysfs gives (its " (deleted)" mark taken off),
// lies on a FUSE mount of a user other than root and the service's (mount_identity.h): the
// driver asks the file's file system for its attributes when asked what it reads, a request
// that user's daemon may never answer. Where it does, where and whose; a name that leads nowhere
// tells nothing (nothing).
std::optional<PathRefused> loop_file_on_user_fuse(dev_t loop);

// What the loop driver says of the open loop device `fd` (or of the loop device a partition
// `fd` lies on), asked through a copy of `fd` on a helper thread; nothing when nothing is
// attached, the driver did not answer within the bound, its file lies on a user's FUSE mount
// (loop_file_on_user_fuse, where the driver is not asked), or the name sysfs gives does not lead
// to the file the driver named.
std::optional<LoopStatus> loop_status(int fd);

// The same for the loop device with this number, opened read-only on the helper thread by the
// name the kernel gives it in sysfs (its uevent's DEVNAME under /dev) and asked only when that
// node proves to be this very device; the helper closes it again.
std::optional<LoopStatus> loop_status_of(dev_t device);

// The driver's answer as it came, proven or not.
struct LoopAnswer {
  std::optional<LoopStatus> status;  // what the driver said, where it answered in time
  bool proven = false;               // the name sysfs gives leads to the file it named
};

// What loop_status_of asks, with the answer also where the name does not prove it: what the
// device reads by the driver's word alone, which may be taken to protect more, never to trust.
LoopAnswer loop_answer_of(dev_t device);

// The node the kernel names the block device with this number by ("/dev/loop0", "/dev/dm-1"):
// the name in its uevent, under /dev; nothing when sysfs does not tell it.
std::optional<std::string> kernel_block_node(dev_t device);

// The loop device that the block device with this number is (with a file attached or not), or
// is a partition of; nothing for any other device.
std::optional<dev_t> loop_device_of(dev_t device);

// Where the partition with this number starts on its disk, in bytes (sysfs start, in 512-byte
// sectors); nothing for a device that is no partition.
std::optional<std::uint64_t> partition_start(dev_t device);

}  // namespace kavel_lib::platform::posix
