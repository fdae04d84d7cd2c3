/*
 * Wraps an opened volume device and its control call, and keeps per-handle answers in one Facts
 * block behind a mutex: the NTFS volume data, the MFT layout for one geometry, the cluster bitmap,
 * and blocks of raw MFT records. Volume data and bitmap are loaded outside the lock, and whichever
 * load finishes first is kept. The layout is loaded while the lock is held. A failed query or load
 * is remembered as empty and is not tried again. copy_kept_record serves records from whole blocks
 * read on a miss, and forget_records drops those blocks.
 */
#include "engine/windows/raw_mft/volume.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>

#include "engine/windows/raw_mft/ntfs_layout.h"
#include "platform/ntfs_control.h"

namespace kavel_lib::engine::windows {

// Each *_loaded flag separates "not asked yet" from a cached answer, including a cached failure: a
// nullopt volume_data, or a null layout or bitmap.
struct VolumeHandle::Facts {
  std::mutex mutex;
  bool volume_data_loaded = false;
  std::optional<NtfsVolumeData> volume_data;
  bool layout_loaded = false;
  VolumeGeometry layout_geometry;
  std::shared_ptr<const MftLayout> layout;
  bool bitmap_loaded = false;
  std::shared_ptr<const std::vector<std::uint8_t>> bitmap;
  // Blocks of records, most recently used first.
  struct RecordBlock {
    VolumeGeometry geometry;
    std::uint64_t first = 0;
    std::vector<std::uint8_t> bytes;
  };
  // Looked up by geometry and first record. A miss evicts the back block when the list already
  // holds kKeptRecordBlocks blocks, so the list never grows past that count.
  std::list<RecordBlock> record_blocks;
};

VolumeHandle::VolumeHandle(platform::Device device, ControlCall control)
    : device_(std::move(device)), control_(std::move(control)), facts_(std::make_unique<Facts>()) {
  // An empty control call falls back to platform::device_io_control, so a caller may supply its
  // own call or none.
  if (!control_) control_ = platform::device_io_control;
}
// A moved-from handle has a null facts_, so its caching methods must not be called afterwards.
VolumeHandle::VolumeHandle(VolumeHandle&&) noexcept = default;
VolumeHandle& VolumeHandle::operator=(VolumeHandle&&) noexcept = default;
VolumeHandle::~VolumeHandle() = default;

std::expected<std::size_t, platform::WinError> VolumeHandle::control(std::uint32_t code,
                                                                     std::span<const std::uint8_t> input,
                                                                     std::span<std::uint8_t> output) const {
  return control_(device_, code, input, output);
}

namespace {
std::shared_ptr<const MftLayout> shared_layout(const platform::Device& device, const VolumeGeometry& geometry) {
  auto layout = load_mft_layout(device, geometry);
  if (!layout) return nullptr;
  return std::make_shared<const MftLayout>(std::move(*layout));
}
}  // namespace

// Only the first geometry asked is cached. A different geometry loads a fresh layout on every call
// and leaves the cached one in place. The load runs under the lock, so concurrent callers wait for
// it.
std::shared_ptr<const MftLayout> VolumeHandle::mft_layout(const VolumeGeometry& geometry) const {
  std::lock_guard lock(facts_->mutex);
  if (facts_->layout_loaded) {
    if (facts_->layout_geometry == geometry) return facts_->layout;
    return shared_layout(device_, geometry);
  }
  facts_->layout = shared_layout(device_, geometry);
  facts_->layout_geometry = geometry;
  facts_->layout_loaded = true;
  return facts_->layout;
}

std::optional<NtfsVolumeData> VolumeHandle::cached_volume_data() const {
  {
    std::lock_guard lock(facts_->mutex);
    if (facts_->volume_data_loaded) return facts_->volume_data;
  }
  // The query runs unlocked, so two threads may both query. The check below keeps whichever answer
  // was stored first.
  auto data = query_ntfs_volume_data(*this);
  std::lock_guard lock(facts_->mutex);
  if (!facts_->volume_data_loaded) {
    if (data) facts_->volume_data = *data;
    facts_->volume_data_loaded = true;
  }
  return facts_->volume_data;
}

// The loader runs outside the lock; a loader returning empty caches a null bitmap for the handle's
// lifetime.
std::shared_ptr<const std::vector<std::uint8_t>> VolumeHandle::bitmap(const BitmapLoad& load) const {
  {
    std::lock_guard lock(facts_->mutex);
    if (facts_->bitmap_loaded) return facts_->bitmap;
  }
  auto loaded = load();
  std::lock_guard lock(facts_->mutex);
  if (!facts_->bitmap_loaded) {
    if (loaded) facts_->bitmap = std::make_shared<const std::vector<std::uint8_t>>(std::move(*loaded));
    facts_->bitmap_loaded = true;
  }
  return facts_->bitmap;
}

bool VolumeHandle::copy_kept_record(const MftLayout& layout, std::uint64_t frn, std::span<std::uint8_t> out) const {
  const std::uint64_t size = layout.geometry.record_size;
  if (size == 0 || out.size() != size || frn >= layout.record_count) return false;
  // Rounds frn down to a block start. For example, if kRecordBlock were 8, frn 19 gives first 16,
  // and the record is copied from byte 3 × size of the block.
  const std::uint64_t first = frn / kRecordBlock * kRecordBlock;
  std::lock_guard lock(facts_->mutex);
  auto& blocks = facts_->record_blocks;
  auto it = std::find_if(blocks.begin(), blocks.end(), [&](const Facts::RecordBlock& b) {
    return b.geometry == layout.geometry && b.first == first;
  });
  if (it == blocks.end()) {
    // The last block may be short. Count is clamped to the records left below record_count.
    const std::uint64_t count = std::min(kRecordBlock, layout.record_count - first);
    auto pieces = layout.pieces_for(first, count);
    if (!pieces) return false;
    // A full cache gives its least recently used block's bytes to the new block rather than
    // taking a fresh zero-filled allocation for every miss; the pieces tile the block and
    // sparse ones are written as zeros, so nothing of the old block is left in it.
    std::vector<std::uint8_t> bytes;
    if (blocks.size() >= kKeptRecordBlocks) {
      bytes = std::move(blocks.back().bytes);
      blocks.pop_back();
    }
    bytes.resize(static_cast<std::size_t>(count * size));
    // A failed read returns false with nothing added. An evicted block whose bytes were taken
    // stays gone.
    if (!read_stream_pieces(device_, *pieces, first * size, bytes)) return false;
    blocks.push_front(Facts::RecordBlock{layout.geometry, first, std::move(bytes)});
    it = blocks.begin();
  } else if (it != blocks.begin()) {
    // A hit moves to the front by relinking, with no copy of its bytes.
    blocks.splice(blocks.begin(), blocks, it);
    it = blocks.begin();
  }
  // The copy happens under the lock, so a concurrent miss cannot evict this block's bytes
  // mid-copy.
  std::memcpy(out.data(), it->bytes.data() + (frn - first) * size, out.size());
  return true;
}

// After this, every record is read from the device again.
void VolumeHandle::forget_records() const {
  std::lock_guard lock(facts_->mutex);
  facts_->record_blocks.clear();
}

std::expected<VolumeHandle, platform::OsError> open_volume_by_letter(char letter) {
  // Only ASCII a–z are changed to upper case; any other character goes into the device path
  // unchanged.
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  auto device = platform::Device::open(fmt::format("\\\\.\\{}:", letter));
  if (!device) return std::unexpected(platform::OsError::from_win_code(device.error()));
  return VolumeHandle(std::move(*device));
}

std::expected<VolumeHandle, std::string> try_open_volume_by_letter(char letter) {
  auto volume = open_volume_by_letter(letter);
  if (!volume) return std::unexpected(volume.error().display());
  return std::move(*volume);
}

std::expected<NtfsVolumeData, platform::OsError> query_ntfs_volume_data(const VolumeHandle& volume) {
  NtfsVolumeData data;
  // The answer fills data.bytes; the returned byte count is not checked.
  auto result = volume.control(platform::ctl::FSCTL_GET_NTFS_VOLUME_DATA, {}, data.bytes);
  if (!result) return std::unexpected(platform::OsError::from_win(result.error()));
  return data;
}

}  // namespace kavel_lib::engine::windows
