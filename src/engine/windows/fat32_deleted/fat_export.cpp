/*
 * Exports a deleted FAT file by following its cluster chain. It opens the device, parses the boot
 * region, refuses FAT12 and builds a FAT cache. It then follows the chain from the start cluster
 * and copies the clusters in order, up to size bytes, through an ExportTarget.
 */
#include "engine/windows/fat32_deleted/fat_export.h"

#include <span>
#include <string>

#include "engine/windows/drive_device_path.h"
#include "engine/windows/export_target.h"
#include "engine/windows/fat32_deleted/fat_chain.h"
#include "engine/windows/fat32_deleted/fat_geometry.h"
#include "engine/windows/fat32_deleted/fat_table.h"
#include "engine/windows/fat32_deleted/fat_volume.h"
#include "ipc/device_open.h"
#include "platform/file_ops.h"

namespace kavel_lib::engine::windows::fat32_deleted {

using platform::OsError;

namespace {

std::expected<void, OsError> export_chain(char32_t drive_letter, std::uint32_t start_cluster, std::uint64_t size,
                                          ExportTarget& target, std::optional<std::string_view> device_path) {
  // An explicit device path wins over the drive letter; export_fat32_into passes none, so it
  // always uses the letter.
  const std::string path = device_path ? std::string(*device_path) : drive_device_path(drive_letter);
  auto volume = ipc::open_device_or_via_service(path);
  if (!volume) return std::unexpected(volume.error());
  auto geometry = parse_fat_boot(*volume);
  if (!geometry) return std::unexpected(geometry.error());
  // Its 12-bit FAT entries read as 16-bit ones would give chains and free clusters that are not
  // there.
  if (geometry->is_fat12()) {
    return std::unexpected(OsError::with_text(platform::OsErrorKind::InvalidData, "FAT12 volumes are not supported"));
  }

  const auto cache = build_fat_cache(*geometry, *volume);
  auto chain = follow_cluster_chain(*geometry, *volume, start_cluster, cache, size);
  if (!chain) return std::unexpected(chain.error());

  // The target is opened only once the chain was found, so a chain error creates no destination
  // file.
  auto out = target.open();
  if (!out) return std::unexpected(out.error());

  std::uint64_t remaining = size;
  for (const std::uint32_t cluster : *chain) {
    // Stops once size is met exactly: size 8192 with 4096-byte clusters writes two clusters and
    // breaks on the third. Size 0 writes nothing but still creates the file.
    if (remaining == 0) break;
    auto data = read_fat_cluster(*geometry, *volume, cluster);
    if (!data) return std::unexpected(data.error());
    // Each step takes the rest of size, capped at one cluster. Size 10000 with 4096-byte clusters
    // takes 4096, 4096, then 1808.
    const std::uint64_t take = remaining < geometry->cluster_bytes ? remaining : geometry->cluster_bytes;
    if (auto written = (*out)->write_all(std::span(*data).first(static_cast<std::size_t>(take))); !written) {
      return std::unexpected(written.error());
    }
    // A partial cluster is the file's last. A chain shorter than size ends the loop with bytes
    // still remaining, and what was written is finished as it is.
    if (take < geometry->cluster_bytes) break;
    remaining -= geometry->cluster_bytes;
  }
  return target.finish();
}

}  // namespace

std::expected<void, OsError> export_fat32(char32_t drive_letter, std::uint32_t start_cluster, std::uint64_t size,
                                          const std::filesystem::path& destination,
                                          std::optional<std::string_view> device_path) {
  ExportTarget target(destination);
  return export_chain(drive_letter, start_cluster, size, target, device_path);
}

// Writes into the caller's open file, which finish leaves open.
std::expected<void, OsError> export_fat32_into(char32_t drive_letter, std::uint32_t start_cluster, std::uint64_t size,
                                               platform::DestinationFile& out) {
  ExportTarget target(out);
  return export_chain(drive_letter, start_cluster, size, target, std::nullopt);
}

}  // namespace kavel_lib::engine::windows::fat32_deleted
