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
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/posix/capability_sets.h"

extern char** environ;

namespace kavel_lib::platform {

namespace {

constexpr std::size_t kChunk = 8192;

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
  (void)wait();
}

// ---- starting and ending -------------------------------------------------------------------

namespace {

// What the child does between the fork and the program's start, every piece of it made before
// the fork: between the two the child may only make async-signal-safe calls (another thread may
// have held a lock of the allocator or of anything else at the moment of the fork), so it
// allocates nothing, and it changes its identity through the raw system calls, not glibc's
// setresuid and setgroups, which in a threaded process signal every thread to follow.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_folder = nullptr;  // nullptr: the caller's current folder
  int out_write = -1;
  int err_write = -1;
  int passed = -1;  // becomes descriptor 3; -1: none
  int report = -1;  // the write end of the start report, above 3, close-on-exec
  int close_limit = 0;  // where closing descriptors one by one stops, where close_range is missing
  bool lowered = false;
  bool change_user = false;
  uid_t user = 0;
  gid_t group = 0;
};

// Where a start failed, as the child reports it: the step and its errno.
struct StartReport {
  int step = 0;
  int error = 0;
};

[[noreturn]] void fail_start(const ChildPlan& plan, int step) {
  const StartReport report{step, errno};
  (void)!::write(plan.report, &report, sizeof report);
  ::_exit(127);
}

constexpr std::size_t kSearchWord = posix::capability_word(CAP_DAC_READ_SEARCH);
constexpr std::uint32_t kSearchBit = posix::capability_bit(CAP_DAC_READ_SEARCH);

// The lowered start: the unprivileged user (for a service run as root), no capability but
// CAP_DAC_READ_SEARCH where the user cannot open its descriptor 3 without it, and
// no-new-privileges. Gives the step that failed, 0 when none did.
int lower_child(const ChildPlan& plan) {
  if (plan.change_user) {
    // The permitted set outlives the change of user only with this flag; the effective set is
    // emptied by the change either way. The flag itself ends with the program's start.
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return 10;
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) return 11;
    if (::syscall(SYS_setresgid, plan.group, plan.group, plan.group) != 0) return 12;
    if (::syscall(SYS_setresuid, plan.user, plan.user, plan.user) != 0) return 13;
  }
  posix::CapabilitySets sets{};
  if (!posix::get_capability_sets(sets)) return 14;
  // The probe below sees the user's own rights: no effective capability while it runs.
  for (auto& set : sets) set.effective = 0;
  if (!posix::set_capability_sets(sets)) return 15;
  bool keep_search = false;
  if (plan.passed >= 0 && (sets[kSearchWord].permitted & kSearchBit) != 0) {
    const int probe = ::open("/proc/self/fd/3", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (probe >= 0) {
      ::close(probe);
    } else {
      keep_search = errno == EACCES || errno == EPERM;
    }
  }
  for (auto& set : sets) set.effective = set.permitted = set.inheritable = 0;
  if (keep_search) {
    sets[kSearchWord].effective = sets[kSearchWord].permitted = sets[kSearchWord].inheritable = kSearchBit;
  }
  if (!posix::set_capability_sets(sets)) return 16;
  // An ambient capability is what a program that carries no capabilities of its own keeps
  // through its start.
  if (keep_search && ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_DAC_READ_SEARCH, 0, 0) != 0) return 17;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 18;
  return 0;
}

// Closes every descriptor from `first` up, the report's write end excepted.
void close_from(int first, const ChildPlan& plan) {
  const auto close_range = [&](unsigned low, unsigned high) {
    if (low > high) return;
    if (::syscall(SYS_close_range, low, high, 0) == 0) return;
    const unsigned limit = static_cast<unsigned>(plan.close_limit);
    for (unsigned fd = low; fd <= high && fd < limit; ++fd) ::close(static_cast<int>(fd));
  };
  close_range(static_cast<unsigned>(first), static_cast<unsigned>(plan.report) - 1);
  close_range(static_cast<unsigned>(plan.report) + 1, ~0u);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  // Every handler of the caller's goes back to the default (the signal mask, all blocked since
  // before the fork, keeps any from running meanwhile); what the caller ignores stays ignored,
  // SIGTERM and SIGPIPE excepted.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN && signal != SIGTERM && signal != SIGPIPE) continue;
    if (current.sa_handler == SIG_DFL) continue;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    (void)::sigaction(signal, &fallback, nullptr);
  }
  // A session of its own: a process group whose number is the child's own (the group kill ends
  // it with everything it starts) and no controlling terminal, even when the service runs in a
  // console.
  if (::setsid() < 0) fail_start(plan, 1);

  const int null = ::open("/dev/null", O_RDONLY | O_NOCTTY);
  if (null < 0) fail_start(plan, 2);
  if (null != 0) {
    if (::dup2(null, 0) < 0) fail_start(plan, 2);
    ::close(null);
  }
  if (::dup2(plan.out_write, 1) < 0 || ::dup2(plan.err_write, 2) < 0) fail_start(plan, 3);
  if (plan.passed >= 0 && ::dup2(plan.passed, 3) < 0) fail_start(plan, 3);
  // Nothing else above the standard three (and the passed 3) reaches the tool, whoever opened
  // it and however: a descriptor that some other part of the process opened without
  // close-on-exec (a library, a sanitizer's runtime) would otherwise be inherited.
  close_from(plan.passed >= 0 ? 4 : 3, plan);

  if (plan.lowered) {
    if (const int step = lower_child(plan); step != 0) fail_start(plan, step);
  }
  // The working folder is entered as the user the tool runs as.
  if (plan.working_folder != nullptr && ::chdir(plan.working_folder) != 0) fail_start(plan, 4);
  sigset_t empty;
  ::sigemptyset(&empty);
  if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) fail_start(plan, 5);
  ::execve(plan.program, plan.argv, plan.envp);
  fail_start(plan, 6);
}

// The user a lowered tool runs as: nobody (65534) for a service run as root, else the
// service's own user, left as it is.
constexpr uid_t kNobody = 65534;

}  // namespace

std::expected<SpawnedChild, OsError> spawn_hidden(const ProcessRequest& request) {
  // The working folder changes before the program is looked up, so the program's path is fixed
  // against the current folder first.
  std::error_code ec;
  const auto program = request.program.is_absolute() ? request.program : std::filesystem::absolute(request.program, ec);
  if (ec) return std::unexpected(OsError::from_errno(ec.value()));

  Pipe out;
  Pipe err;
  Pipe report;
  if (auto opened = open_pipe(out); !opened) return std::unexpected(opened.error());
  if (auto opened = open_pipe(err); !opened) return std::unexpected(opened.error());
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

  std::vector<std::string> texts;
  texts.reserve(request.arguments.size() + 1);
  texts.push_back(program.string());
  texts.insert(texts.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv;
  argv.reserve(texts.size() + 1);
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  // The environment as it is now, copied: the child must not read the process's own list,
  // which another thread may be changing at the moment of the fork.
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  ChildPlan plan;
  plan.program = texts.front().c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  const std::string folder = request.working_folder.string();
  if (!request.working_folder.empty()) plan.working_folder = folder.c_str();
  plan.out_write = out.write;
  plan.err_write = err.write;
  plan.passed = passed.fd;
  plan.report = report.write;
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  plan.close_limit = open_max > 0 && open_max < std::numeric_limits<int>::max() ? static_cast<int>(open_max) : 65536;
  plan.lowered = request.lowered;
  if (request.lowered && ::geteuid() == 0) {
    plan.change_user = true;
    plan.user = kNobody;
    plan.group = static_cast<gid_t>(kNobody);
  }

  // No handler of this process may run in the child before it has put the default ones in
  // place: every signal is blocked across the fork, and the child clears the mask just before
  // the program's start.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(OsError::from_errno(fork_error));

  // The report's write end closes in the child at the program's start; a report before that is
  // a failed start, and the child has ended.
  close_descriptor(report.write);
  StartReport failed{};
  std::size_t got = 0;
  while (got < sizeof failed) {
    const ssize_t n = ::read(report.read, reinterpret_cast<char*>(&failed) + got, sizeof failed - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(OsError::from_errno(got == sizeof failed && failed.error != 0 ? failed.error : EIO));
  }

  SpawnedChild child;
  child.life = std::make_shared<ChildLife>(static_cast<std::uint32_t>(pid));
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
