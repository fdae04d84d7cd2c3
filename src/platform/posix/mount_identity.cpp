/*
 * Opens absolute paths one name at a time while keeping every look-up off FUSE mounts served by
 * other users. A descriptor's mount ID comes from statx, or else from fdinfo, and is looked up in
 * a MountTable that keeps each read of /proc/self/mountinfo. The matching line's type and user_id=
 * option decide whether the mount is foreign. open_path_avoiding_user_fuse drives the walk:
 * push_path_names fills a stack of names, link targets are pushed on top, and foreign_fuse_mount
 * checks each entry before it is stat'ed or entered.
 */
#include "platform/posix/mount_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "platform/posix/loop_device.h"
#include "platform/small_file.h"

namespace kavel_lib::platform::posix {

namespace {

// The mount table is read up to this size; a larger one is not searched (every mount then
// counts as one that cannot be told).
constexpr std::size_t kMaxMountTable = std::size_t{16} << 20;
// How often one table is read in all: once, and again for a few mounts made since.
constexpr std::size_t kMaxTableReads = 4;
// The fdinfo text is read up to this size.
constexpr std::size_t kMaxFdInfo = 64 * 1024;
// On the 41st link followed in one walk, the walk fails with ELOOP.
constexpr int kMaxLinks = 40;
// Each name is opened path-only and without following a link at that name, so a link is seen as
// itself and its target is walked by hand.
constexpr int kPathFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// The lines of `text`, each without its line end.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    lines.push_back(text.substr(0, newline));
    // A final line end leaves the text empty, so "a\n\nb\n" gives "a", "" and "b", with no empty
    // line at the end.
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
  }
  return lines;
}

// The "mnt_id:" of /proc/self/fdinfo/FD: the kernel writes it from the open file alone.
std::optional<std::uint64_t> fdinfo_mount_id(int fd) {
  const auto text = read_small_file(fmt::format("/proc/self/fdinfo/{}", fd), kMaxFdInfo);
  if (!text) return std::nullopt;
  constexpr std::string_view kKey = "mnt_id:";
  for (auto line : lines_of(*text)) {
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return parse_decimal_number(line);
  }
  return std::nullopt;
}

}  // namespace

void push_path_names(std::vector<std::string>& pending, std::string_view path) {
  std::vector<std::string_view> names;
  std::size_t at = 0;
  // The "<=" lets a path without a trailing slash still yield its last name; the break below ends
  // the loop.
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    // Empty pieces from leading, doubled or trailing slashes are skipped: "/a//b/" gives a and b.
    if (end > at) names.push_back(path.substr(at, end - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  // Pushed in reverse, so "/a/b" leaves pending as [b, a] and a is taken first from the back.
  for (auto it = names.rbegin(); it != names.rend(); ++it) pending.emplace_back(*it);
}

std::optional<std::uint64_t> mount_id_of(int fd) {
  struct statx sx {};
  // The empty path with AT_EMPTY_PATH asks about fd itself, which also works for an O_PATH
  // descriptor.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) == 0 &&
      (sx.stx_mask & STATX_MNT_ID) != 0) {
    return sx.stx_mnt_id;
  }
  return fdinfo_mount_id(fd);
}

bool is_fuse_type(std::string_view type) { return type == "fuse" || type == "fuseblk" || type.starts_with("fuse."); }

std::optional<uid_t> fuse_mount_user(std::string_view super_options) {
  while (!super_options.empty()) {
    const auto comma = super_options.find(',');
    const std::string_view option = super_options.substr(0, comma);
    super_options = comma == std::string_view::npos ? std::string_view{} : super_options.substr(comma + 1);
    constexpr std::string_view kKey = "user_id=";
    if (!option.starts_with(kKey)) continue;
    const std::string_view digits = option.substr(kKey.size());
    uid_t user = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), user);
    // An empty, overflowing or partly numeric value such as "user_id=12x" gives nothing; only the
    // first user_id= option is read.
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return user;
  }
  return std::nullopt;
}

void MountTable::read() {
  const auto text = read_small_file("/proc/self/mountinfo", kMaxMountTable);
  if (!text) {
    // A failed read is kept as a null entry, so it counts toward kMaxTableReads and lines()
    // reports nothing.
    reads_.push_back(nullptr);
    return;
  }
  auto lines = std::make_unique<std::vector<MountLine>>();
  for (const auto line : lines_of(*text)) {
    // Lines that do not parse are dropped from the read.
    if (auto parsed = parse_mount_line(line)) lines->push_back(std::move(*parsed));
  }
  // Earlier reads are kept, so pointers that find returned from them stay valid.
  reads_.push_back(std::move(lines));
}

const std::vector<MountLine>* MountTable::lines() {
  if (reads_.empty()) read();
  return reads_.back().get();
}

const MountLine* MountTable::find(std::uint64_t id) {
  const auto look = [&]() -> const MountLine* {
    const auto* table = lines();
    if (table == nullptr) return nullptr;
    const auto it = std::find_if(table->begin(), table->end(), [&](const MountLine& line) { return line.id == id; });
    return it == table->end() ? nullptr : &*it;
  };
  if (const auto* found = look()) return found;
  // The first look reads once; each miss rereads until four reads exist, after which misses return
  // null without reading.
  if (reads_.size() >= kMaxTableReads) return nullptr;
  read();
  return look();
}

std::optional<ForeignMount> foreign_fuse_mount(int fd, uid_t service_user, MountTable& table) {
  const auto id = mount_id_of(fd);
  // A mount that cannot be told is treated as foreign, with unknown set.
  if (!id) return ForeignMount{true, 0};
  const MountLine* line = table.find(*id);
  if (line == nullptr) return ForeignMount{true, 0};
  if (!is_fuse_type(line->type)) return std::nullopt;
  const auto user = fuse_mount_user(line->super_options);
  if (!user) return ForeignMount{true, 0};
  // FUSE mounts of root or of the service's own user are allowed.
  if (*user == 0 || *user == service_user) return std::nullopt;
  return ForeignMount{false, *user};
}

std::expected<Fd, PathRefused> open_path_avoiding_user_fuse(std::string_view path, bool follow_last,
                                                             uid_t service_user, MountTable& table) {
  // Relative or empty paths are refused with ENOENT before anything is opened.
  if (path.empty() || path.front() != '/') return std::unexpected(PathRefused{ENOENT, std::nullopt, {}});
  std::vector<std::string> pending;
  push_path_names(pending, path);
  std::string place;  // where the walk is, as a path
  const auto open_root = [&]() -> std::expected<Fd, PathRefused> {
    // The root folder's mount is checked too, so a FUSE mount on "/" refuses every path.
    Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return std::unexpected(PathRefused{errno, std::nullopt, "/"});
    if (auto foreign = foreign_fuse_mount(root.get(), service_user, table)) {
      return std::unexpected(PathRefused{0, foreign, "/"});
    }
    return root;
  };
  auto folder = open_root();
  if (!folder) return folder;
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    // ".." is not skipped here: openat resolves it from the current folder, and its mount is
    // checked like any other name.
    if (name == ".") continue;
    const std::string here = place + "/" + name;
    Fd entry(::openat(folder->get(), name.c_str(), kPathFlags));
    if (entry.get() < 0) return std::unexpected(PathRefused{errno, std::nullopt, here});
    // The look-up was made in the folder, which passed; the entry may still be a mount's root.
    if (auto foreign = foreign_fuse_mount(entry.get(), service_user, table)) {
      return std::unexpected(PathRefused{0, foreign, here});
    }
    // The last name with follow_last unset is returned before any fstat, so a final link is
    // returned as the link itself.
    if (pending.empty() && !follow_last) return entry;
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) return std::unexpected(PathRefused{errno, std::nullopt, here});
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return std::unexpected(PathRefused{ELOOP, std::nullopt, here});
      std::array<char, PATH_MAX> target{};
      const ssize_t length = ::readlinkat(entry.get(), "", target.data(), target.size());
      if (length < 0) return std::unexpected(PathRefused{errno, std::nullopt, here});
      // A target that fills the whole buffer may be truncated and is refused as too long.
      if (length == 0 || static_cast<std::size_t>(length) >= target.size()) {
        return std::unexpected(PathRefused{length == 0 ? ENOENT : ENAMETOOLONG, std::nullopt, here});
      }
      const std::string_view text(target.data(), static_cast<std::size_t>(length));
      push_path_names(pending, text);
      // An absolute target restarts the walk at a freshly checked root; a relative one continues
      // in the folder that holds the link.
      if (text.front() == '/') {
        folder = open_root();
        if (!folder) return folder;
        place.clear();
      }
      continue;
    }
    // Once the last name is followed and is no link, it is returned whatever its type.
    if (pending.empty()) return entry;
    if (!S_ISDIR(st.st_mode)) return std::unexpected(PathRefused{ENOTDIR, std::nullopt, here});
    if (name == "..") {
      // ".." drops the last piece of place: "/a/b" becomes "/a", and "" stays "".
      const auto slash = place.rfind('/');
      place = slash == std::string::npos ? std::string{} : place.substr(0, slash);
    } else {
      place = here;
    }
    // An automount point not mounted yet is mounted by a folder open, and what is mounted there
    // is checked in its turn.
    if (const auto id = mount_id_of(entry.get()); id && name != "..") {
      if (const auto* line = table.find(*id); line != nullptr && line->type == "autofs") {
        // Reopening the same name in the parent with O_DIRECTORY triggers the mount; the new entry
        // is then checked.
        entry = Fd(::openat(folder->get(), name.c_str(), kPathFlags | O_DIRECTORY));
        if (entry.get() < 0) return std::unexpected(PathRefused{errno, std::nullopt, place});
        if (auto foreign = foreign_fuse_mount(entry.get(), service_user, table)) {
          return std::unexpected(PathRefused{0, foreign, place});
        }
      }
    }
    *folder = std::move(entry);
  }
  // The path named a folder (or only "/"): the folder itself.
  return folder;
}

}  // namespace kavel_lib::platform::posix
