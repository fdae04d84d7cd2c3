#include "platform/program_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "platform/drive_pins.h"
#include "platform/errors.h"
#include "platform/posix/drive_path_trust.h"
#include "platform/posix/owned_fd.h"
#include "platform/posix/posix_acl.h"

namespace kavel_lib::platform {

namespace {

std::expected<void, std::string> check_program_file(const std::filesystem::path& program) {
  const auto service_user = drive_pins_service_user();
  if (!service_user) return {};
  const auto walked = posix::walk_drive_path(program.native(), static_cast<uid_t>(*service_user));
  if (const auto* fault = std::get_if<posix::UntrustedPlace>(&walked)) return std::unexpected(posix::describe(*fault));
  if (std::holds_alternative<posix::NothingThere>(walked)) return std::unexpected(std::string("nothing is there"));
  if (const auto* failed = std::get_if<posix::WalkFailed>(&walked)) {
    return std::unexpected(
        fmt::format("its path cannot be followed: {}", WinError{windows_code_from_errno(failed->error)}.display()));
  }
  // The walk followed every link, so this is what a start of the path runs.
  const auto& file = std::get<posix::ReachedObject>(walked).status;
  if (!S_ISREG(file.st_mode)) return std::unexpected(std::string("it is not a regular file"));
  if (file.st_uid != 0 && file.st_uid != *service_user) {
    return std::unexpected(fmt::format("its file belongs to user {}", file.st_uid));
  }
  // The group bits stand for the ACL mask where the file has one: the ACL then names who may
  // write (the walk passed its mount, so it may be asked).
  if ((file.st_mode & S_IWOTH) != 0) return std::unexpected(std::string("its file may be changed by any user"));
  if ((file.st_mode & S_IWGRP) != 0) {
    const auto& reached = std::get<posix::ReachedObject>(walked);
    const posix::Fd object(::openat(reached.folder.get(), reached.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    const auto writer = object.get() >= 0 ? posix::acl_writer_of(object.get()) : std::nullopt;
    if (writer) {
      return std::unexpected(
          fmt::format("its file may be changed by {} {}", writer->is_group ? "group" : "user", writer->id));
    }
    return std::unexpected(fmt::format("its file may be changed by group {}", file.st_gid));
  }
  return {};
}

// ---- scripts: the interpreter a "#!" line names runs too ----------------------------------

// How much of a program's start the kernel reads when it looks for "#!" (the name of the
// interpreter must end within it).
constexpr std::size_t kStartBytes = 256;
// How many interpreters the rule follows when each one is a script again: no more than the
// kernel starts before it gives up.
constexpr int kMostInterpreters = 4;

bool space_or_tab(char c) { return c == ' ' || c == '\t'; }

// The interpreter named by the first line of a program's start, read as the kernel reads it:
// "#!", then spaces or tabs, then the name up to a space, tab or the line's end. A first line
// that ends beyond the bytes read still names an interpreter when its name ends within them.
// Nothing when the start is no script (or one that the kernel refuses to start).
std::optional<std::string> interpreter_named(std::string_view start) {
  if (start.size() < 2 || start[0] != '#' || start[1] != '!') return std::nullopt;
  std::array<char, kStartBytes> buffer{};  // what the file does not fill reads as NUL bytes
  std::copy_n(start.begin(), std::min(start.size(), buffer.size()), buffer.begin());
  const std::string_view bytes(buffer.data(), buffer.size());
  const auto line_or_nul = bytes.find_first_of(std::string_view("\n\0", 2));
  std::size_t line_end = bytes.size() - 1;
  if (line_or_nul != std::string_view::npos && bytes[line_or_nul] == '\n') {
    line_end = line_or_nul;
  } else {
    std::size_t first = 2;
    while (first < line_end && space_or_tab(bytes[first])) ++first;
    if (first >= line_end) return std::nullopt;
    // With no end of the name within the bytes read, the name may be cut short: not started.
    const auto cut = bytes.find_first_of(std::string_view(" \t\0", 3), first);
    if (cut == std::string_view::npos || cut > line_end) return std::nullopt;
  }
  std::size_t name = 2;
  while (name < line_end && space_or_tab(bytes[name])) ++name;
  std::size_t end = name;
  while (end < line_end && !space_or_tab(bytes[end]) && bytes[end] != '\0') ++end;
  if (end == name) return std::nullopt;
  return std::string(bytes.substr(name, end - name));
}

// The first bytes of a program that passed the rule (so only root and the service's user can
// change what its path leads to).
std::expected<std::string, std::string> program_start(const std::filesystem::path& program) {
  const posix::Fd file(::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  const auto unreadable = [](int error) {
    return std::unexpected(
        fmt::format("its first line cannot be read: {}", WinError{windows_code_from_errno(error)}.display()));
  };
  if (file.get() < 0) return unreadable(errno);
  std::string start(kStartBytes, '\0');
  std::size_t got = 0;
  while (got < start.size()) {
    const ssize_t n = ::read(file.get(), start.data() + got, start.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  start.resize(got);
  return start;
}

// The program, and the interpreter of each script on the way, under the rule; `depth` counts
// the interpreters followed so far.
std::expected<void, std::string> check_program_and_interpreters(const std::filesystem::path& program, int depth) {
  if (auto passed = check_program_file(program); !passed) return passed;
  if (!drive_pins_service_user()) return {};
  const auto start = program_start(program);
  if (!start) return std::unexpected(start.error());
  const auto interpreter = interpreter_named(*start);
  if (!interpreter) return {};
  const std::filesystem::path path(*interpreter);
  if (depth == kMostInterpreters) {
    return std::unexpected(
        fmt::format("its interpreter {} is nested deeper than {} interpreters", *interpreter, kMostInterpreters));
  }
  if (!path.is_absolute()) {
    return std::unexpected(fmt::format("its interpreter {} is named by a relative path", *interpreter));
  }
  // env starts whatever its search path finds first, and nothing here checks that path.
  if (path.filename() == "env") {
    return std::unexpected(
        fmt::format("its interpreter {} looks the program it starts up in a search path that is not checked",
                    *interpreter));
  }
  if (auto passed = check_program_and_interpreters(path, depth + 1); !passed) {
    return std::unexpected(fmt::format("its interpreter {} is refused: {}", *interpreter, passed.error()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_program_path(const std::filesystem::path& program) {
  return check_program_and_interpreters(program, 0);
}

}  // namespace kavel_lib::platform
