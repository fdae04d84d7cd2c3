/*
 * Exports one deleted exFAT file. It opens the device (directly or through the service), parses
 * the boot region and builds the FAT and, for a nonzero size, the allocation bitmap. It then reads
 * the clusters a read plan names from the given start. When that data is all zero, or does not fit
 * the file name's extension, relocate_start_cluster proposes another start, which is read and
 * checked the same way. The result is trimmed to size and written through an ExportTarget, so the
 * same path serves both a destination path and a file the caller opened.
 */
#include "engine/windows/exfat_deleted/exfat_export.h"

#include <algorithm>
#include <string>

#include "engine/windows/drive_device_path.h"
#include "engine/windows/export_target.h"
#include "engine/windows/exfat_deleted/allocation_bitmap.h"
#include "engine/windows/exfat_deleted/content_check.h"
#include "engine/windows/exfat_deleted/exfat_data.h"
#include "engine/windows/exfat_deleted/exfat_geometry.h"
#include "engine/windows/exfat_deleted/relocate.h"
#include "ipc/device_open.h"
#include "platform/file_ops.h"

namespace kavel_lib::engine::windows::exfat_deleted {

using platform::OsError;
using platform::OsErrorKind;

namespace {

// std::all_of is true on an empty range, so an empty read counts as all zero: with size above 0 it
// leads to relocation and, if still empty, to NotFound.
bool empty_or_all_zero(const std::vector<std::uint8_t>& data) {
  return std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; });
}

// The single error for data that is gone. It is given both when a plan touches a cluster in use
// and when the data stays all zero.
OsError clusters_not_found() {
  return OsError::with_text(OsErrorKind::NotFound,
                            "Data clusters of the deleted file have been overwritten or cannot be located");
}

// Shared by the three entry points; only `target` differs, deciding whether a file is created and
// closed here.
std::expected<void, OsError> export_file(std::string_view device_path, std::uint32_t start_cluster,
                                         std::uint32_t offset, std::uint64_t size, bool no_fat_chain,
                                         std::optional<std::string_view> file_name, ExportTarget& target) {
  auto volume = ipc::open_device_or_via_service(device_path);
  if (!volume) return std::unexpected(volume.error());
  auto geometry = parse_exfat_boot(*volume);
  if (!geometry) return std::unexpected(geometry.error());
  // Folders are made before any read. A later NotFound leaves them but creates no file, since the
  // target is opened only at the end.
  if (auto made = target.make_folders(); !made) return std::unexpected(made.error());

  const ExfatFat fat(*geometry, *volume);
  // A cluster the bitmap marks in use belongs to a file that is there now: its bytes are not
  // the deleted file's. A cluster whose bit cannot be read counts as not in use.
  const auto bitmap = size > 0 ? AllocationBitmap::find(*geometry, *volume, fat) : std::nullopt;
  // Plans the clusters from a start and refuses the whole read with NotFound before reading any
  // bytes if any planned cluster is marked in use. Without a bitmap (size 0, or none found)
  // nothing is refused.
  const auto read = [&](StartPosition at) -> std::expected<std::vector<std::uint8_t>, OsError> {
    auto plan = plan_exfat_read(*geometry, fat, at.cluster, at.offset, size, no_fat_chain);
    if (!plan) return std::unexpected(plan.error());
    if (bitmap && std::any_of(plan->clusters.begin(), plan->clusters.end(),
                              [&](std::uint32_t c) { return bitmap->is_in_use(c); })) {
      return std::unexpected(clusters_not_found());
    }
    return read_exfat_plan(*geometry, *volume, *plan);
  };

  const StartPosition given{start_cluster, offset};
  // The given start is read first and its error returns at once, so a start in use is never
  // relocated.
  auto data = read(given);
  if (!data) return std::unexpected(data.error());

  // Size 0 skips relocation and both zero checks.
  if (size > 0) {
    const std::string_view name = file_name.value_or(std::string_view{});
    // With no file name, value_or gives an empty name, and only all-zero data triggers relocation.
    if (empty_or_all_zero(*data) || (!name.empty() && !content_matches_extension(*data, size, name))) {
      const StartPosition found = relocate_start_cluster(*geometry, *volume, fat, bitmap ? &*bitmap : nullptr,
                                                         start_cluster, offset, size, no_fat_chain, name);
      // A relocation that gives back the same start keeps the data already read instead of reading
      // it again.
      if (found != given) {
        data = read(found);
        if (!data) return std::unexpected(data.error());
      }
    }
    // The data can come back longer than size: 4096 bytes read for size 1000 keeps the first 1000.
    if (data->size() > size) data->resize(static_cast<std::size_t>(size));
    // Checked again after the trim, because bytes beyond size no longer count. If the first 1000
    // bytes are zero and only later ones are not, the result is NotFound.
    if (empty_or_all_zero(*data)) return std::unexpected(clusters_not_found());
  }

  auto out = target.open();
  if (!out) return std::unexpected(out.error());
  if (auto written = (*out)->write_all(*data); !written) return std::unexpected(written.error());
  // A created destination is closed here and its close failure is reported; a caller's file stays
  // open.
  return target.finish();
}

}  // namespace

std::expected<void, OsError> export_exfat_file(std::string_view device_path, std::uint32_t start_cluster,
                                               std::uint32_t offset, std::uint64_t size, bool no_fat_chain,
                                               std::optional<std::string_view> file_name,
                                               const std::filesystem::path& destination) {
  ExportTarget target(destination);
  return export_file(device_path, start_cluster, offset, size, no_fat_chain, file_name, target);
}

std::expected<void, OsError> export_exfat(char32_t drive_letter, std::uint32_t start_cluster, std::uint32_t offset,
                                          std::uint64_t size, bool no_fat_chain,
                                          std::optional<std::string_view> file_name,
                                          const std::filesystem::path& destination) {
  return export_exfat_file(drive_device_path(drive_letter), start_cluster, offset, size, no_fat_chain, file_name,
                           destination);
}

std::expected<void, OsError> export_exfat_into(char32_t drive_letter, std::uint32_t start_cluster,
                                               std::uint32_t offset, std::uint64_t size, bool no_fat_chain,
                                               std::optional<std::string_view> file_name,
                                               platform::DestinationFile& out) {
  ExportTarget target(out);
  return export_file(drive_device_path(drive_letter), start_cluster, offset, size, no_fat_chain, file_name, target);
}

}  // namespace kavel_lib::engine::windows::exfat_deleted
