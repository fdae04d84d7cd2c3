#include "platform/posix/drive_object.h"

#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "platform/posix/loop_device.h"

namespace kavel_lib::platform::posix {

DriveObject drive_object_of(const struct stat& st, int fd) {
  DriveObject object;
  object.block_device = S_ISBLK(st.st_mode);
  object.device = static_cast<std::uint64_t>(st.st_dev);
  object.inode = static_cast<std::uint64_t>(st.st_ino);
  if (!object.block_device) return object;
  object.rdev = static_cast<std::uint64_t>(st.st_rdev);
  const auto loop = loop_device_of(st.st_rdev);
  if (!loop) return object;
  object.on_loop = true;
  // A partition's descriptor asks the loop device it belongs to.
  const auto status = fd >= 0 ? loop_status(fd) : loop_status_of(*loop);
  if (status) {
    object.loop = LoopBacking{static_cast<std::uint64_t>(status->backing_device),
                              static_cast<std::uint64_t>(status->backing_inode),
                              static_cast<std::uint64_t>(status->backing_rdev), status->offset, status->size_limit};
  } else {
    // sysfs shows the loop folder only while a file is attached.
    object.loop_unasked = is_loop_device(*loop);
  }
  return object;
}

std::optional<std::string> not_a_device(const ReachedObject& reached, std::string_view path) {
  if (S_ISREG(reached.status.st_mode) || S_ISBLK(reached.status.st_mode)) return std::nullopt;
  // The folder's name as the kernel keeps it for the descriptor (no file system is asked); the
  // table's own path where it cannot be read.
  std::string place(path);
  std::array<char, 4096> folder{};
  const std::string link = fmt::format("/proc/self/fd/{}", reached.folder.get());
  const ssize_t length = ::readlink(link.c_str(), folder.data(), folder.size());
  if (length > 0 && static_cast<std::size_t>(length) < folder.size() && folder[0] == '/') {
    const std::string_view folder_text(folder.data(), static_cast<std::size_t>(length));
    if (reached.name == ".") {
      place = folder_text;
    } else {
      place = folder_text == "/" ? fmt::format("/{}", reached.name) : fmt::format("{}/{}", folder_text, reached.name);
    }
  }
  return fmt::format("its path ends on {}, which is not an image file or a block device", place);
}

}  // namespace kavel_lib::platform::posix
