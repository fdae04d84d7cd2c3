// Inside the backend: the identity of an image file or block device as stat gives it, and, for
// a loop device or a partition of one, as the loop driver tells what it reads.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/drive_pins.h"
#include "platform/posix/drive_path_trust.h"

namespace kavel_lib::platform::posix {

// The identity of what `st` describes. For a loop device or a partition of one, the loop driver
// is asked what it reads: through `fd`, an open descriptor of that very device, or, without one,
// through the loop device's own node (loop_device.h says why that is safe), on a helper thread
// with a bound; one with a file attached that cannot be asked about is marked loop_unasked.
DriveObject drive_object_of(const struct stat& st, int fd = -1);

// Why a drive whose path `path` walked to `reached` is no device, when the walk ended on anything
// but an image file or a block device (a folder, a FIFO, a socket, a character device): "its path
// ends on /srv/f, which is not an image file or a block device", naming the place as the kernel
// names the folder it was found in. Nothing for an image file or a block device. Only the walk's
// status is looked at: nothing is opened, so a FIFO is never waited on.
std::optional<std::string> not_a_device(const ReachedObject& reached, std::string_view path);

}  // namespace kavel_lib::platform::posix
