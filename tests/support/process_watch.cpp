/*
 * Test helpers that watch processes through /proc. A process counts as ended once its stat file is
 * gone or its state is zombie or dead, and the waits poll that test every 10 ms up to a deadline.
 * Thread counts come from the entries under the process's task folder.
 */
#include "support/process_watch.h"

#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>

#include "support/test_env.h"

namespace kavel_test {

std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
  return path;
}

bool process_ended(std::uint32_t pid) {
  // stdio, not a stream: a read that fails because the process vanished meanwhile (ESRCH) makes
  // the stream library throw.
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
  if (stat == nullptr) return true;
  char buffer[1024];
  const std::size_t n = std::fread(buffer, 1, sizeof buffer, stat);
  std::fclose(stat);
  const std::string content(buffer, n);
  // The command name sits in parentheses and may itself hold ')', so the last one is searched for;
  // the state letter follows one space later, as in "42 (sh) S 1", where close+2 gives 'S'.
  const auto close = content.rfind(')');
  if (close == std::string::npos || close + 2 >= content.size()) return true;
  const char state = content[close + 2];
  return state == 'Z' || state == 'X';
}

bool wait_process_ended(std::uint32_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<std::size_t> thread_count(std::uint32_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  if (ec) return std::nullopt;
  return count;
}

std::string wait_file_line(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(path);
    std::string line;
    // good() after getline holds only when a newline ended the line, so a first line still being
    // written without its newline is not returned yet.
    if (in && std::getline(in, line) && !line.empty() && in.good()) return line;
    if (std::chrono::steady_clock::now() > deadline) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string expected_descriptor_listing() { return "0\n1\n2\n3\n"; }

}  // namespace kavel_test
