#include "platform/posix/tool_starter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/posix/child_start.h"
#include "platform/posix/owned_fd.h"
#include "platform/process.h"

namespace kavel_lib::platform {

namespace posix {

namespace {

// How long a start waits for its turn and the starter's answer together.
constexpr std::chrono::seconds kStarterAnswerBound{5};
// The largest order: the program, the folder, the arguments and the environment with their ends.
constexpr std::size_t kMaxOrder = 64 * 1024;
// Standard output, standard error and descriptor 3.
constexpr std::size_t kMaxPassed = 3;

struct OrderHeader {
  std::uint64_t sequence = 0;
  std::uint32_t lowered = 0;
  std::uint32_t argument_count = 0;
  std::uint32_t environment_count = 0;
  std::uint32_t passed_count = 0;
};

struct Answer {
  std::uint64_t sequence = 0;
  std::int32_t pid = 0;    // 0: no tool was created
  std::int32_t error = 0;  // 0: the program started
};

void close_all(const int* fds, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
  }
}

// ---- the starter's side --------------------------------------------------------------------

void answer(int channel, const Answer& reply) {
  while (::send(channel, &reply, sizeof reply, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// Takes the plan's texts out of the order: exactly the counted strings, each ended by its zero.
bool split_texts(const char* data, std::size_t size, std::size_t wanted, std::vector<char*>& texts) {
  std::size_t at = 0;
  while (at < size) {
    const void* end = std::memchr(data + at, '\0', size - at);
    if (end == nullptr) return false;
    texts.push_back(const_cast<char*>(data + at));
    at = static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1;
  }
  return texts.size() == wanted;
}

// One order: create the tool, close what came with the order, answer.
void serve_order(int channel, std::vector<char>& buffer) {
  int passed[kMaxPassed] = {-1, -1, -1};
  std::size_t passed_count = 0;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)];
  iovec part{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got == 0) ::_exit(0);  // the serving process has closed its end
  if (got < 0) ::_exit(1);
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (passed_count < kMaxPassed) {
        passed[passed_count++] = fd;
      } else {
        ::close(fd);
      }
    }
  }
  const auto size = static_cast<std::size_t>(got);
  OrderHeader header{};
  if (size >= sizeof header) std::memcpy(&header, buffer.data(), sizeof header);
  Answer reply{header.sequence, 0, 0};
  // A cut order, or descriptors that did not all arrive, is refused whole.
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || size < sizeof header) {
    close_all(passed, passed_count);
    reply.error = EMSGSIZE;
    return answer(channel, reply);
  }
  std::vector<char*> texts;
  const std::size_t wanted = 2 + std::size_t{header.argument_count} + std::size_t{header.environment_count};
  if (header.passed_count < 2 || header.passed_count > kMaxPassed || header.passed_count != passed_count ||
      header.argument_count == 0 || wanted > size ||
      !split_texts(buffer.data() + sizeof header, size - sizeof header, wanted, texts)) {
    close_all(passed, passed_count);
    reply.error = EINVAL;
    return answer(channel, reply);
  }
  std::vector<char*> argv(texts.begin() + 2, texts.begin() + 2 + header.argument_count);
  argv.push_back(nullptr);
  std::vector<char*> envp(texts.begin() + 2 + header.argument_count, texts.end());
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    reply.error = errno;
    close_all(passed, passed_count);
    return answer(channel, reply);
  }
  // The report's write end above 3: the child's duplications onto 0 to 3 never reach it.
  if (report[1] < 4) {
    const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 4);
    ::close(report[1]);
    report[1] = moved;
  }
  Fd report_read(report[0]);
  Fd report_write(report[1]);
  if (report_write.get() < 0) {
    reply.error = errno;
    close_all(passed, passed_count);
    return answer(channel, reply);
  }

  ChildPlan plan;
  plan.program = texts[0];
  plan.working_folder = texts[1][0] == '\0' ? nullptr : texts[1];
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.out_write = passed[0];
  plan.err_write = passed[1];
  plan.passed = passed_count == 3 ? passed[2] : -1;
  plan.report = report_write.get();
  plan.close_limit = descriptor_close_limit();
  plan.lowered = header.lowered != 0;
  choose_lowered_user(plan);

  const auto created = create_child(plan, true);
  // Nothing of the start stays here once the tool holds its copies.
  close_all(passed, passed_count);
  report_write = Fd();
  if (!created) {
    reply.error = created.error();
    return answer(channel, reply);
  }
  reply.pid = *created;
  reply.error = read_start_report(report_read.get());
  answer(channel, reply);
}

[[noreturn]] void run_starter(int channel, pid_t parent) {
  // It ends with the serving process, also when that ended before the signal was asked for.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != parent) ::_exit(0);
  (void)::prctl(PR_SET_NAME, "tool starter", 0, 0, 0);
  // The terminal's signals (Ctrl+C reaches the whole foreground group) do not end it before the
  // serving process has seen them; every tool clears the mask before its program starts.
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // Nothing but the null device and its end of the pair.
  const int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
  if (null < 0) ::_exit(1);
  for (int fd = 0; fd < 3; ++fd) {
    if (null != fd && ::dup2(null, fd) < 0) ::_exit(1);
  }
  if (null > 2) ::close(null);
  const bool closed = (channel == 3 || ::syscall(SYS_close_range, 3u, static_cast<unsigned>(channel) - 1, 0) == 0) &&
                      ::syscall(SYS_close_range, static_cast<unsigned>(channel) + 1, ~0u, 0) == 0;
  if (!closed) {
    const int limit = descriptor_close_limit();
    for (int fd = 3; fd < limit; ++fd) {
      if (fd != channel) ::close(fd);
    }
  }
  std::vector<char> buffer(kMaxOrder);
  for (;;) serve_order(channel, buffer);
}

// ---- the serving process's side ------------------------------------------------------------

// The channel to the starter. One start uses it at a time (`busy`); a start whose answer is
// late leaves it busy to a collector thread, which ends that tool when its answer comes.
struct StarterChannel {
  std::atomic<bool> set_up{false};
  std::mutex mutex;
  std::condition_variable turn;
  bool busy = false;
  bool ended = false;
  bool reaped = false;
  int socket = -1;
  pid_t pid = -1;
  std::uint64_t next_sequence = 1;
};

// Never destroyed: a collector thread may use it while the process ends.
StarterChannel& channel() {
  static auto* const instance = new StarterChannel;
  return *instance;
}

OsError starter_ended_error() { return OsError::with_text(OsErrorKind::Other, "the tool starter has ended"); }

OsError starter_late_error() {
  return OsError::with_text(OsErrorKind::Other, "the tool starter did not answer within 5 s");
}

// Under the channel's lock: the starter is gone; its process is reaped once it has ended.
void mark_ended(StarterChannel& c) {
  c.ended = true;
  if (c.reaped) return;
  int status = 0;
  if (::waitpid(c.pid, &status, WNOHANG) == c.pid) c.reaped = true;
}

// A tool whose run has been answered already: ended with its group and reaped (boundedly, by
// ChildLife); one that failed to start is only reaped.
void settle_late(const Answer& late) {
  if (late.pid <= 0) return;
  const ChildLife life(static_cast<std::uint32_t>(late.pid));
}

// Reads answers until the one for `sequence`, settling older ones; waits until `deadline` (none:
// for as long as the starter lives). Gives the answer, nothing at the deadline, or the error of
// an ended starter. Called by the start that holds the turn, without the lock.
std::expected<std::optional<Answer>, OsError> await_answer(int socket, std::uint64_t sequence,
                                                           std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::optional<Answer>{};
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60000));
    }
    pollfd ready{socket, POLLIN, 0};
    const int polled = ::poll(&ready, 1, wait_ms);
    if (polled < 0 && errno != EINTR) return std::unexpected(starter_ended_error());
    if (polled <= 0) continue;
    Answer got{};
    const ssize_t n = ::recv(socket, &got, sizeof got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n != static_cast<ssize_t>(sizeof got)) return std::unexpected(starter_ended_error());
    if (got.sequence == sequence) return std::optional<Answer>{got};
    settle_late(got);
  }
}

void give_turn_back(StarterChannel& c, bool ended) {
  const std::lock_guard lock(c.mutex);
  if (ended) mark_ended(c);
  c.busy = false;
  c.turn.notify_one();
}

// Waits, on a thread of its own, for the answer of a start that was already answered with an
// error, and ends that tool; the turn stays taken meanwhile. Without a thread, the next start
// settles the answer instead.
void collect_late(StarterChannel& c, int socket, std::uint64_t sequence) {
  try {
    std::thread([&c, socket, sequence] {
      const auto got = await_answer(socket, sequence, std::nullopt);
      if (got && *got) settle_late(**got);
      give_turn_back(c, !got);
    }).detach();
  } catch (const std::system_error&) {
    give_turn_back(c, false);
  }
}

std::expected<void, OsError> send_order(int socket, const StarterOrder& order, std::uint64_t sequence) {
  OrderHeader header{};
  header.sequence = sequence;
  header.lowered = order.lowered ? 1 : 0;
  header.argument_count = static_cast<std::uint32_t>(order.arguments.size());
  header.environment_count = static_cast<std::uint32_t>(order.environment.size());
  std::vector<char> bytes(sizeof header);
  const auto add = [&bytes](const std::string& text) {
    if (text.find('\0') != std::string::npos) return false;
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back('\0');
    return bytes.size() <= kMaxOrder;
  };
  bool fits = add(order.program) && add(order.working_folder);
  for (const auto& text : order.arguments) fits = fits && add(text);
  for (const auto& text : order.environment) fits = fits && add(text);
  if (!fits || order.arguments.size() > kMaxOrder || order.environment.size() > kMaxOrder) {
    return std::unexpected(OsError::from_errno(E2BIG));
  }
  int passed[kMaxPassed] = {order.out_write, order.err_write, order.passed};
  header.passed_count = order.passed >= 0 ? 3 : 2;
  std::memcpy(bytes.data(), &header, sizeof header);

  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)]{};
  iovec part{bytes.data(), bytes.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = CMSG_SPACE(sizeof(int) * header.passed_count);
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * header.passed_count);
  std::memcpy(CMSG_DATA(c), passed, sizeof(int) * header.passed_count);
  for (;;) {
    if (::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::unexpected(starter_late_error());  // orders are queued it has not taken
    if (errno == EMSGSIZE || errno == ENOBUFS || errno == ENOMEM) return std::unexpected(OsError::last());
    return std::unexpected(starter_ended_error());
  }
}

}  // namespace

bool tool_starter_set_up() { return channel().set_up.load(); }

std::expected<pid_t, OsError> start_through_starter(const StarterOrder& order) {
  auto& c = channel();
  const auto deadline = std::chrono::steady_clock::now() + kStarterAnswerBound;
  int socket;
  std::uint64_t sequence;
  {
    std::unique_lock lock(c.mutex);
    if (!c.turn.wait_until(lock, deadline, [&c] { return !c.busy || c.ended; })) {
      return std::unexpected(starter_late_error());
    }
    if (c.ended) {
      mark_ended(c);
      return std::unexpected(starter_ended_error());
    }
    c.busy = true;
    socket = c.socket;
    sequence = c.next_sequence++;
  }
  if (auto sent = send_order(socket, order, sequence); !sent) {
    give_turn_back(c, sent.error() == starter_ended_error());
    return std::unexpected(sent.error());
  }
  auto got = await_answer(socket, sequence, deadline);
  if (!got) {
    give_turn_back(c, true);
    return std::unexpected(got.error());
  }
  if (!*got) {
    collect_late(c, socket, sequence);
    return std::unexpected(starter_late_error());
  }
  give_turn_back(c, false);
  const Answer& reply = **got;
  if (reply.error == 0 && reply.pid > 0) return reply.pid;
  settle_late(reply);  // a tool that failed its start has ended: it is reaped
  return std::unexpected(OsError::from_errno(reply.error != 0 ? reply.error : EIO));
}

}  // namespace posix

std::expected<void, OsError> start_tool_starter() {
  auto& c = posix::channel();
  if (c.set_up.load()) return {};
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(OsError::last());
  // Both ends above the standard three, which the starter points at the null device.
  for (int& end : pair) {
    if (end > 2) continue;
    const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(end);
    end = moved;
    if (moved < 0) {
      posix::close_all(pair, 2);
      return std::unexpected(OsError::from_errno(saved));
    }
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int saved = errno;
    posix::close_all(pair, 2);
    return std::unexpected(OsError::from_errno(saved));
  }
  if (pid == 0) posix::run_starter(pair[1], parent);
  ::close(pair[1]);
  const std::lock_guard lock(c.mutex);
  c.socket = pair[0];
  c.pid = pid;
  c.set_up.store(true);
  return {};
}

}  // namespace kavel_lib::platform
