#include "platform/service_capabilities.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/posix/capability_sets.h"

namespace kavel_lib::platform {

namespace {

constexpr std::array<int, 4> kKept = {CAP_DAC_READ_SEARCH, CAP_SETUID, CAP_SETGID, CAP_KILL};
// Capability numbers run from 0 up to the kernel's last; the bounding-set read says EINVAL
// past it. 64 is the most the version-3 sets can hold.
constexpr int kMostCapabilities = 64;

bool is_kept(int capability) {
  for (const int kept : kKept) {
    if (kept == capability) return true;
  }
  return false;
}

// The kept capabilities as the two 32-bit words of a version-3 set.
std::array<std::uint32_t, 2> kept_mask() {
  std::array<std::uint32_t, 2> mask{};
  for (const int capability : kKept) mask[posix::capability_word(capability)] |= posix::capability_bit(capability);
  return mask;
}

}  // namespace

std::expected<void, OsError> keep_service_capabilities_only() {
  if (::geteuid() != 0) return {};
  // The bounding set first: dropping from it takes CAP_SETPCAP, which leaves with the rest.
  for (int capability = 0; capability < kMostCapabilities; ++capability) {
    if (is_kept(capability)) continue;
    const int held = ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0);
    if (held < 0) {
      if (errno == EINVAL) break;  // past the kernel's last capability
      return std::unexpected(OsError::last());
    }
    if (held == 0) continue;  // already gone (under the unit: all but the four)
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return std::unexpected(OsError::last());
  }

  posix::CapabilitySets sets{};
  if (!posix::get_capability_sets(sets)) return std::unexpected(OsError::last());
  const auto mask = kept_mask();
  for (std::size_t word = 0; word < sets.size(); ++word) {
    sets[word].effective &= mask[word];
    sets[word].permitted &= mask[word];
    sets[word].inheritable &= mask[word];
  }
  // Lowering the permitted set lowers the ambient set with it.
  if (!posix::set_capability_sets(sets)) return std::unexpected(OsError::last());
  return {};
}

}  // namespace kavel_lib::platform
