#include "platform/posix/posix_acl.h"

#include <sys/xattr.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/posix/ntfs_model/bytes.h"

namespace kavel_lib::platform::posix {

namespace {

using ntfs_model::u16_at;
using ntfs_model::u32_at;

constexpr std::uint32_t kVersion = 2;
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kEntrySize = 8;
constexpr std::uint16_t kNamedUser = 0x02;
constexpr std::uint16_t kNamedGroup = 0x08;
constexpr std::uint16_t kMask = 0x10;
constexpr std::uint16_t kWrite = 0x02;
// The kernel keeps no attribute longer than this.
constexpr std::size_t kMaxAttribute = 64 * 1024;

}  // namespace

std::optional<AclWriter> acl_writer(std::span<const unsigned char> attribute) {
  if (attribute.size() < kHeaderSize || (attribute.size() - kHeaderSize) % kEntrySize != 0) return std::nullopt;
  if (u32_at(attribute, 0) != kVersion) return std::nullopt;
  const std::size_t count = (attribute.size() - kHeaderSize) / kEntrySize;
  const auto entry = [](std::size_t i) { return kHeaderSize + i * kEntrySize; };
  // Without a mask the ACL has no named entries that count (the kernel requires one with them).
  std::uint16_t mask = 0xffff;
  for (std::size_t i = 0; i < count; ++i) {
    if (u16_at(attribute, entry(i)) == kMask) mask = u16_at(attribute, entry(i) + 2);
  }
  for (const auto tag : {kNamedUser, kNamedGroup}) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = entry(i);
      if (u16_at(attribute, at) == tag && (u16_at(attribute, at + 2) & mask & kWrite) != 0) {
        return AclWriter{tag == kNamedGroup, u32_at(attribute, at + 4)};
      }
    }
  }
  return std::nullopt;
}

std::optional<AclWriter> acl_writer_of(int fd) {
  // A path-only descriptor takes no f*xattr call; its /proc link leads to the object itself.
  const std::string path = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t size = ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0);
  if (size <= 0 || static_cast<std::size_t>(size) > kMaxAttribute) return std::nullopt;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  const ssize_t got = ::getxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size());
  if (got <= 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(got));
  return acl_writer(bytes);
}

}  // namespace kavel_lib::platform::posix
