// Inside the backend: the calling thread's capability sets, read and written whole through the
// raw capget and capset calls (version 3: two 32-bit words for each set). No allocation and no
// lock, so a forked child may call them before it starts its program.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdint>

namespace kavel_lib::platform::posix {

using CapabilitySets = std::array<__user_cap_data_struct, 2>;

// The word and the bit of `capability` in a version-3 set.
constexpr std::size_t capability_word(int capability) { return static_cast<std::size_t>(capability) / 32; }
constexpr std::uint32_t capability_bit(int capability) { return 1u << (static_cast<unsigned>(capability) % 32); }

inline bool get_capability_sets(CapabilitySets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, sets.data()) == 0;
}

inline bool set_capability_sets(CapabilitySets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, sets.data()) == 0;
}

}  // namespace kavel_lib::platform::posix
