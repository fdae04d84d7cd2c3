// Where an exporter writes the file it exports: a file its caller opened already (the service's
// working file beside the destination), or a destination path, created (with its parent
// folders, an existing regular file truncated) only once there is something to write.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "platform/errors.h"
#include "platform/file_ops.h"

namespace kavel_lib::engine::windows {

class ExportTarget {
 public:
  // The exporter writes into `opened` from its current position and leaves it open.
  explicit ExportTarget(platform::DestinationFile& opened) : opened_(&opened) {}
  // The exporter creates `destination` and closes it when done.
  explicit ExportTarget(const std::filesystem::path& destination) : destination_(&destination) {}
  ExportTarget(const ExportTarget&) = delete;
  ExportTarget& operator=(const ExportTarget&) = delete;

  // Makes the destination's parent folders (nothing to do for an opened file).
  std::expected<void, platform::OsError> make_folders() const;

  // The file to write: the opened one, or the destination created now (parent folders too).
  std::expected<platform::DestinationFile*, platform::OsError> open();

  // The end of a complete export: a created destination is closed (and its close's failure
  // reported); an opened file is left open for its caller.
  std::expected<void, platform::OsError> finish();

 private:
  platform::DestinationFile* opened_ = nullptr;
  const std::filesystem::path* destination_ = nullptr;
  platform::DestinationFile created_;
};

}  // namespace kavel_lib::engine::windows
