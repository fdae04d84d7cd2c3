#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/posix/child_start.h"
#include "platform/posix/tool_starter.h"

extern char** environ;

namespace kavel_lib::platform {

namespace {

constexpr std::size_t kChunk = 8192;
// How long the end of an unreaped child waits, after the kill, to reap it itself.
constexpr auto kReapGrace = std::chrono::milliseconds(200);

void close_descriptor(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A descriptor above the standard three (a caller that closed its own standard streams would
// otherwise get a pipe end at 0, 1 or 2, which the child's redirections would clobber).
std::expected<int, OsError> above_standard(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  ::close(fd);
  if (moved < 0) return std::unexpected(OsError::from_errno(saved));
  return moved;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_descriptor(read);
    close_descriptor(write);
  }
};

std::expected<void, OsError> open_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(OsError::last());
  auto read = above_standard(fds[0]);
  auto write = above_standard(fds[1]);
  if (!read || !write) {
    if (read) ::close(*read);
    if (write) ::close(*write);
    return std::unexpected(!read ? read.error() : write.error());
  }
  pipe.read = *read;
  pipe.write = *write;
  return {};
}

// The caller's copy of a descriptor passed on to a child; closed once the child is started.
struct Fd3Copy {
  int fd = -1;
  Fd3Copy() = default;
  Fd3Copy(const Fd3Copy&) = delete;
  Fd3Copy& operator=(const Fd3Copy&) = delete;
  ~Fd3Copy() { close_descriptor(fd); }
};

std::optional<std::uint32_t> exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  return std::nullopt;  // ended by a signal: no exit code
}

}  // namespace

// ---- pipes ---------------------------------------------------------------------------------

PipeReader::PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void PipeReader::close() { close_descriptor(fd_); }

std::expected<std::size_t, OsError> PipeReader::read(std::span<std::uint8_t> buffer) {
  if (fd_ < 0) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(OsError::last());
  }
}

std::expected<void, OsError> read_both_to_end(PipeReader& out, PipeReader& err,
                                              const std::function<void(int, std::span<const std::uint8_t>)>& on_chunk) {
  std::uint8_t buffer[kChunk];
  PipeReader* readers[2] = {&out, &err};
  std::expected<void, OsError> result;
  while (out.is_open() || err.is_open()) {
    pollfd fds[2];
    nfds_t count = 0;
    int stream_of[2];
    for (int i = 0; i < 2; ++i) {
      if (!readers[i]->is_open()) continue;
      fds[count] = pollfd{readers[i]->fd_, POLLIN, 0};
      stream_of[count] = i;
      ++count;
    }
    const int ready = ::poll(fds, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(OsError::last());
      break;
    }
    for (nfds_t j = 0; j < count; ++j) {
      if (fds[j].revents == 0) continue;
      PipeReader& reader = *readers[stream_of[j]];
      const auto n = reader.read(buffer);
      if (!n) {
        result = std::unexpected(n.error());
        break;
      }
      if (*n == 0) {
        reader.close();
        continue;
      }
      on_chunk(stream_of[j] + 1, std::span<const std::uint8_t>(buffer, *n));
    }
    if (!result) break;
  }
  out.close();
  err.close();
  return result;
}

// ---- the life of a child -------------------------------------------------------------------

bool ChildLife::signal_if_unreaped(void (*signal)(std::uint32_t)) {
  const std::lock_guard lock(mutex_);
  if (reaped_) return false;
  signal(id_);
  return true;
}

bool ChildLife::reaped() const {
  const std::lock_guard lock(mutex_);
  return reaped_;
}

std::expected<std::optional<std::uint32_t>, OsError> ChildLife::wait() {
  const auto pid = static_cast<pid_t>(id_);
  // Wait for the end without reaping: until the reap below, the number stays this child's, so a
  // group kill under the guard cannot reach anyone else.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    const int saved = errno;
    const std::lock_guard lock(mutex_);
    if (reaped_) return exit_code_;  // another waiter reaped it meanwhile
    return std::unexpected(OsError::from_errno(saved));
  }
  const std::lock_guard lock(mutex_);
  if (reaped_) return exit_code_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return std::unexpected(OsError::last());
  reaped_ = true;
  exit_code_ = exit_code_of(status);
  return exit_code_;
}

ChildLife::~ChildLife() {
  bool reaped;
  {
    const std::lock_guard lock(mutex_);
    reaped = reaped_;
  }
  if (reaped) return;
  signal_if_unreaped([](std::uint32_t id) { kill_process_group(id); });
  // A killed child ends at once, unless the kernel holds it in a request that a file system
  // does not answer: then nobody waits for it here. Once this object is gone nothing may signal
  // the number any more, so a thread of its own reaps it whenever it ends; where no thread can
  // be started it stays unreaped.
  const auto pid = static_cast<pid_t>(id_);
  const auto deadline = std::chrono::steady_clock::now() + kReapGrace;
  for (;;) {
    siginfo_t info{};
    const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited != 0 && errno == EINTR) continue;
    if (waited != 0 || info.si_pid == pid) break;  // ended (or nothing to wait for)
    if (std::chrono::steady_clock::now() >= deadline) {
      try {
        std::thread([pid] {
          int status = 0;
          while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
        }).detach();
      } catch (const std::system_error&) {
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  (void)wait();
}

// ---- starting and ending -------------------------------------------------------------------

namespace {

// The start of a process that set up no tool starter: it forks the child itself.
std::expected<pid_t, OsError> fork_child(const ProcessRequest& request, std::vector<std::string>& texts,
                                         std::vector<std::string>& environment, int out_write, int err_write) {
  Pipe report;
  if (auto opened = open_pipe(report); !opened) return std::unexpected(opened.error());
  // The descriptor passed on as 3 goes through a copy numbered above 3, and so does the report's
  // write end: the child's duplications onto 0 to 3 reach neither.
  Fd3Copy passed;
  if (request.descriptor_3 >= 0) {
    passed.fd = ::fcntl(request.descriptor_3, F_DUPFD_CLOEXEC, 4);
    if (passed.fd < 0) return std::unexpected(OsError::last());
  }
  if (report.write < 4) {
    const int moved = ::fcntl(report.write, F_DUPFD_CLOEXEC, 4);
    if (moved < 0) return std::unexpected(OsError::last());
    ::close(std::exchange(report.write, moved));
  }
  std::vector<char*> argv;
  argv.reserve(texts.size() + 1);
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix::ChildPlan plan;
  plan.program = texts.front().c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  const std::string folder = request.working_folder.string();
  if (!request.working_folder.empty()) plan.working_folder = folder.c_str();
  plan.out_write = out_write;
  plan.err_write = err_write;
  plan.passed = passed.fd;
  plan.report = report.write;
  plan.close_limit = posix::descriptor_close_limit();
  plan.lowered = request.lowered;
  posix::choose_lowered_user(plan);

  const auto pid = posix::create_child(plan, false);
  if (!pid) return std::unexpected(OsError::from_errno(pid.error()));
  // The report's write end closes in the child at the program's start; a report before that is
  // a failed start, and the child has ended.
  close_descriptor(report.write);
  if (const int failed = posix::read_start_report(report.read); failed != 0) {
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(OsError::from_errno(failed));
  }
  return *pid;
}

}  // namespace

std::expected<SpawnedChild, OsError> spawn_hidden(const ProcessRequest& request) {
  // The working folder changes before the program is looked up, so the program's path is fixed
  // against the current folder first.
  std::error_code ec;
  const auto program = request.program.is_absolute() ? request.program : std::filesystem::absolute(request.program, ec);
  if (ec) return std::unexpected(OsError::from_errno(ec.value()));

  Pipe out;
  Pipe err;
  if (auto opened = open_pipe(out); !opened) return std::unexpected(opened.error());
  if (auto opened = open_pipe(err); !opened) return std::unexpected(opened.error());

  std::vector<std::string> texts;
  texts.reserve(request.arguments.size() + 1);
  texts.push_back(program.string());
  texts.insert(texts.end(), request.arguments.begin(), request.arguments.end());

  // A lowered tool gets a fixed environment; any other the environment as it is now, copied:
  // the child must not read the process's own list, which another thread may be changing at the
  // moment of the fork.
  std::vector<std::string> environment;
  if (request.lowered) {
    environment = posix::lowered_tool_environment();
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
  }

  std::expected<pid_t, OsError> started;
  if (posix::tool_starter_set_up()) {
    // The starter creates the tool: this process, which holds clients' files, never forks one.
    posix::StarterOrder order;
    order.program = texts.front();
    order.arguments = std::move(texts);
    order.environment = std::move(environment);
    order.working_folder = request.working_folder.string();
    order.lowered = request.lowered;
    order.out_write = out.write;
    order.err_write = err.write;
    order.passed = request.descriptor_3;
    started = posix::start_through_starter(order);
  } else {
    started = fork_child(request, texts, environment, out.write, err.write);
  }
  if (!started) return std::unexpected(started.error());

  SpawnedChild child;
  child.life = std::make_shared<ChildLife>(static_cast<std::uint32_t>(*started));
  child.stdout_pipe = PipeReader(std::exchange(out.read, -1));
  child.stderr_pipe = PipeReader(std::exchange(err.read, -1));
  return child;  // the write ends close here: the child holds the only copies
}

bool may_signal_process_group(std::uint32_t process_id) {
  if (process_id <= 1) return false;
  if (process_id > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  const auto pid = static_cast<pid_t>(process_id);
  return pid != ::getpid() && pid != ::getpgrp();
}

bool kill_process_group(std::uint32_t process_id) {
  if (!may_signal_process_group(process_id)) return false;
  return ::kill(-static_cast<pid_t>(process_id), SIGKILL) == 0;
}

}  // namespace kavel_lib::platform
