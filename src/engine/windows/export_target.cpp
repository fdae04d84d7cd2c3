/*
 * Hands an exporter either the caller's open file, untouched, or the destination path, created on
 * the first open and closed at finish.
 */
#include "engine/windows/export_target.h"

namespace kavel_lib::engine::windows {

std::expected<void, platform::OsError> ExportTarget::make_folders() const {
  if (opened_ != nullptr) return {};
  return platform::create_parent_folders(*destination_);
}

std::expected<platform::DestinationFile*, platform::OsError> ExportTarget::open() {
  if (opened_ != nullptr) return opened_;
  // A second open returns the file already created rather than creating and truncating it again.
  if (!created_.is_open()) {
    if (auto made = make_folders(); !made) return std::unexpected(made.error());
    auto created = platform::DestinationFile::create(*destination_);
    if (!created) return std::unexpected(created.error());
    created_ = std::move(*created);
  }
  return &created_;
}

std::expected<void, platform::OsError> ExportTarget::finish() {
  if (opened_ != nullptr) return {};
  return created_.close();
}

}  // namespace kavel_lib::engine::windows
