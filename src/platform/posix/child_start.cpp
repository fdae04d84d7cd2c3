#include "platform/posix/child_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <sched.h>

#include "platform/posix/capability_sets.h"

namespace kavel_lib::platform::posix {

namespace {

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


constexpr uid_t kNobody = 65534;

}  // namespace

void choose_lowered_user(ChildPlan& plan) {
  plan.change_user = false;
  if (plan.lowered && ::geteuid() == 0) {
    plan.change_user = true;
    plan.user = kNobody;
    plan.group = static_cast<gid_t>(kNobody);
  }
}

int descriptor_close_limit() {
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  return open_max > 0 && open_max < std::numeric_limits<int>::max() ? static_cast<int>(open_max) : 65536;
}

std::vector<std::string> lowered_tool_environment() { return {"PATH=/usr/bin:/bin", "LC_ALL=C"}; }

std::expected<pid_t, int> create_child(const ChildPlan& plan, bool as_sibling) {
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // The starter's clone is the raw system call, without a stack of its own: like fork, the
  // child runs on a copy of the caller's memory and returns here, so the same plan and the same
  // child code serve both roads (glibc's clone() would want a stack and a function, and its
  // fork handlers are of no use to the one-threaded starter). The exit signal is the starter's
  // own, SIGCHLD, so the parent reaps the tool as any child it forked.
  const pid_t pid = as_sibling ? static_cast<pid_t>(::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0))
                               : ::fork();
  if (pid == 0) run_child(plan);
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(error);
  return pid;
}

int read_start_report(int report_read) {
  StartReport failed{};
  std::size_t got = 0;
  while (got < sizeof failed) {
    const ssize_t n = ::read(report_read, reinterpret_cast<char*>(&failed) + got, sizeof failed - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return 0;
  return got == sizeof failed && failed.error != 0 ? failed.error : EIO;
}

}  // namespace kavel_lib::platform::posix
