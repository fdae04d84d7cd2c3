// The built PolvaneService, run as a program: the console road as root and as an
// unprivileged user (refused and accepted elevation through a stand-in helper), the shell
// start's fallback, and the service road under a stand-in for systemd's notification socket
// with SIGTERM as the stop, also when it comes before the listener's socket exists or while a
// tool runs.
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ipc/client.h"
#include "ipc/messages.h"
#include "service/program_runner.h"
#include "support/notify_socket.h"
#include "support/loop_mount.h"
#include "support/process_watch.h"
#include "support/stalled_fuse.h"
#include "support/test_env.h"

namespace kavel_lib::service {
namespace {

using kavel_test::NotifySocket;
using kavel_test::ProgramRun;
using kavel_test::ScopedEnv;
using kavel_test::StallingFuse;
using kavel_test::TempDir;
using namespace std::chrono_literals;

// Whether the process's main thread has ended (the process gone, or only threads that the
// kernel holds left of it), polled within the limit.
bool main_thread_ends(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return true;
    const char state = line[close + 2];
    if (state == 'Z' || state == 'X') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// ---- the service's processes, seen through /proc -----------------------------------------

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
  std::optional<uid_t> uid;  // the real user; nothing when it could not be read
};

// Every process /proc shows now, read with stdio (a process that ends meanwhile is skipped).
std::vector<ProcessEntry> all_processes() {
  std::vector<ProcessEntry> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    ProcessEntry entry;
    entry.pid = static_cast<pid_t>(std::stol(name));
    entry.state = line[close + 2];
    entry.parent = static_cast<pid_t>(std::strtol(line.c_str() + close + 4, nullptr, 10));
    std::ifstream status(it->path() / "status");
    for (std::string field; std::getline(status, field);) {
      if (field.starts_with("Uid:")) {
        entry.uid = static_cast<uid_t>(std::strtoul(field.c_str() + 4, nullptr, 10));
        break;
      }
    }
    found.push_back(entry);
  }
  return found;
}

// The processes below `root` (its children, theirs...), as they are now.
std::vector<ProcessEntry> descendants_of(pid_t root) {
  const auto processes = all_processes();
  std::vector<ProcessEntry> below;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const auto& entry : processes) {
      if (entry.parent == parent && entry.pid != root) {
        below.push_back(entry);
        parents.push_back(entry.pid);
      }
    }
  }
  return below;
}

// The service's descendants that run as root (or whose user cannot be read).
std::vector<pid_t> root_descendants(pid_t root) {
  std::vector<pid_t> found;
  for (const auto& entry : descendants_of(root)) {
    if (entry.state != 'Z' && entry.state != 'X' && entry.uid.value_or(0) == 0) found.push_back(entry.pid);
  }
  return found;
}

// The service's children that ended and were not reaped.
std::size_t zombie_children(pid_t root) {
  std::size_t count = 0;
  for (const auto& entry : all_processes()) {
    if (entry.parent == root && entry.state == 'Z') ++count;
  }
  return count;
}

// The threads of the process and of every process below it; nothing once it is gone.
std::optional<std::size_t> tree_thread_count(pid_t root) {
  auto count = kavel_test::thread_count(static_cast<std::uint32_t>(root));
  if (!count) return std::nullopt;
  for (const auto& entry : descendants_of(root)) {
    *count += kavel_test::thread_count(static_cast<std::uint32_t>(entry.pid)).value_or(0);
  }
  return count;
}

// Whether `condition` holds within the limit, polled.
template <class Condition>
bool comes_within(std::chrono::milliseconds limit, Condition&& condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A call made as another user, on a thread of its own: the thread takes the user's identity
// (the raw system calls change only the calling thread, not the test's others) and connects, so
// the service sees that user as its peer. The reply's data as compact JSON, or "error: " and
// why. The thread waits for as long as the service holds the connection; the object joins it,
// so it must end after the service.
class CallAs {
 public:
  CallAs(uid_t user, gid_t group, ipc::IpcRequest request)
      : thread_([this, user, group, request = std::move(request)] {
          std::string text;
          if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, group, group, group) != 0 ||
              ::syscall(SYS_setresuid, user, user, user) != 0) {
            text = std::string("error: cannot become the user: ") + std::strerror(errno);
          } else {
            const auto reply = ipc::ipc_call(request, 60s);
            text = reply ? reply->data.dump() : "error: " + reply.error().display();
          }
          const std::lock_guard lock(mutex_);
          reply_ = std::move(text);
          answered_.notify_all();
        }) {}

  // The reply, once it came within the limit.
  std::optional<std::string> reply_within(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    answered_.wait_for(lock, limit, [this] { return reply_.has_value(); });
    return reply_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<std::string> reply_;
  std::jthread thread_;  // last: joined before the rest goes
};

// How long a wait for the program's next step may take before the test gives up: long, since a
// sanitizer build on a busy machine starts a program slowly; a passing run never waits it out.
constexpr auto kLimit = 60s;

const std::string kBannerFalse =
    "Polvane Service is running (elevated=false). Keep this window open while using the app.\n";
const std::string kBannerTrue =
    "Polvane Service is running (elevated=true). Keep this window open while using the app.\n";
const std::string kPipeLine = "Pipe: \\\\.\\pipe\\PolvaneService\n";
const std::string kAsking =
    "Polvane Service needs administrator for raw volume access.\nRequesting elevation (UAC)\u2026\n";
const std::string kFallback =
    "Not started as Windows Service (The service process could not connect to the service controller. "
    "(0x80070427)); running IPC server in console mode.\n";

class ServiceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = kavel_test::program_path("PolvaneService").string();
    // Open to the unprivileged user too: it makes the socket folder and the log folder here.
    ::chmod(dir_.path().c_str(), 0777);
    pipe_env_ = std::make_unique<ScopedEnv>("KAVEL_PIPE_DIR", pipe_dir().string());
  }

  [[nodiscard]] std::filesystem::path pipe_dir() const { return dir_ / "pipe"; }
  [[nodiscard]] std::filesystem::path socket_path() const { return pipe_dir() / "PolvaneService"; }
  [[nodiscard]] std::filesystem::path data_dir() const { return dir_ / "data"; }
  [[nodiscard]] std::filesystem::path helper_runs() const { return dir_ / "helper-runs"; }

  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    more.push_back("KAVEL_PIPE_DIR=" + pipe_dir().string());
    more.push_back("XDG_DATA_HOME=" + data_dir().string());
    return more;
  }

  std::unique_ptr<ProgramRun> start(std::vector<std::string> arguments, const std::vector<std::string>& environment,
                                    bool unprivileged = false, const std::string& output = "output") {
    std::vector<std::string> command;
    if (unprivileged) {
      command = {"setpriv", "--reuid=" + std::to_string(kavel_test::kUnprivilegedUid),
                 "--regid=" + std::to_string(kavel_test::kUnprivilegedGid), "--clear-groups"};
    }
    command.push_back(program_);
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto run = std::make_unique<ProgramRun>(command, environment, dir_ / output);
    EXPECT_TRUE(run->started());
    return run;
  }

  // A stand-in for sudo: logs each run's arguments; answers the prompt with `prompt_status`;
  // runs the elevated copy in its own place (so its number is the copy's), noting the number.
  std::string helper(int prompt_status) {
    const auto path = kavel_test::write_script(dir_ / "helper", "echo \"$*\" >> '" + helper_runs().string() +
                                                                  "'\n"
                                                                  "if [ \"$1\" = \"-v\" ]; then exit " +
                                                                  std::to_string(prompt_status) +
                                                                  "; fi\n"
                                                                  "echo $$ > '" +
                                                                  (dir_ / "copy-pid").string() +
                                                                  "'\n"
                                                                  "exec \"$@\"");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  // Why the unprivileged user cannot run the program here, or nothing.
  std::optional<std::string> unprivileged_missing() {
    if (auto why = kavel_test::setpriv_missing()) return why;
    const auto probe = kavel_test::run_command("setpriv --reuid=" + std::to_string(kavel_test::kUnprivilegedUid) +
                                               " --regid=" + std::to_string(kavel_test::kUnprivilegedGid) +
                                               " --clear-groups test -x " + kavel_test::shell_quote(program_));
    if (probe.status != 0) return "the unprivileged user cannot run " + program_;
    return std::nullopt;
  }

  // Pings until the service answers; gives whether it did within `limit`.
  static bool answers_ping(std::chrono::milliseconds limit = kLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      const auto reply = ipc::ipc_call(ipc::IpcRequest{ipc::IpcRequest::Ping{}}, 200ms);
      if (reply) return reply->data == nlohmann::json::parse(R"({"pong":true,"protocolVersion":1})");
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  static std::optional<bool> reported_elevation() {
    const auto reply = ipc::ipc_call(ipc::IpcRequest{ipc::IpcRequest::Status{}}, 3s);
    if (!reply) return std::nullopt;
    const auto status = ipc::service_status_from_value(reply->data);
    if (!status) return std::nullopt;
    return status->elevated;
  }

  // Runs the program from the folder bin under `folder`, which only the test's user may change,
  // as the service asks of the path of a tool it runs beside itself; gives that bin folder.
  std::filesystem::path run_from(const std::filesystem::path& folder) {
    ::chmod(folder.c_str(), 0755);
    const auto bin = folder / "bin";
    std::filesystem::create_directories(bin);
    std::error_code linked;
    std::filesystem::create_hard_link(program_, bin / "PolvaneService", linked);
    if (linked) std::filesystem::copy_file(program_, bin / "PolvaneService");
    program_ = (bin / "PolvaneService").string();
    return bin;
  }

  [[nodiscard]] std::string log_text() const { return kavel_test::read_file(data_dir() / "Polvane" / "log" / "app.log"); }

  TempDir dir_;
  std::string program_;
  std::unique_ptr<ScopedEnv> pipe_env_;
};

// ---- console road --------------------------------------------------------------------------

TEST_F(ServiceProgram, ConsoleAsRootServesElevatedWithoutAsking) {
  if (auto why = kavel_test::root_missing()) GTEST_SKIP() << *why;
  auto run = start({"--console"}, env());
  ASSERT_TRUE(run->wait_output(kPipeLine, kLimit)) << run->output();
  ASSERT_TRUE(answers_ping());
  EXPECT_EQ(reported_elevation(), std::optional<bool>(true));
  // No title escape either: the output is a file, not a terminal.
  EXPECT_EQ(run->output(), kBannerTrue + kPipeLine);
  EXPECT_NE(log_text().find("[PolvaneService] PolvaneService IPC listening (console mode, elevated=true)"),
            std::string::npos)
      << log_text();
  // Of root's capabilities it holds the unit's four (CAP_DAC_READ_SEARCH, CAP_KILL, CAP_SETGID,
  // CAP_SETUID), in every set but the inheritable one, which holds none.
  const std::string status = kavel_test::read_file("/proc/" + std::to_string(run->pid()) + "/status");
  for (const char* set : {"CapPrm:\t00000000000000e4\n", "CapEff:\t00000000000000e4\n", "CapBnd:\t00000000000000e4\n",
                          "CapInh:\t0000000000000000\n", "CapAmb:\t0000000000000000\n"}) {
    EXPECT_NE(status.find(set), std::string::npos) << set << status;
  }
  // Console mode keeps the default SIGTERM: the process simply ends.
  run->signal(SIGTERM);
  EXPECT_TRUE(kavel_test::killed_by(run->wait(kLimit), SIGTERM));
}

TEST_F(ServiceProgram, ShellStartWithoutSystemdFallsBackToConsole) {
  if (auto why = kavel_test::root_missing()) GTEST_SKIP() << *why;
  // No switch at all, and a switch in another case, which is no switch.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, std::vector<std::string>{"--Console"}}) {
    SCOPED_TRACE(arguments.empty() ? "no switch" : arguments[0]);
    auto run = start(arguments, env());
    ASSERT_TRUE(run->wait_output(kPipeLine, kLimit)) << run->output();
    EXPECT_EQ(run->output(), kFallback + kBannerTrue + kPipeLine);
    EXPECT_TRUE(answers_ping());
    run->signal(SIGTERM);
    EXPECT_TRUE(kavel_test::killed_by(run->wait(kLimit), SIGTERM));
  }
}

TEST_F(ServiceProgram, UnprivilegedRefusedElevationServesUnelevated) {
  if (auto why = unprivileged_missing()) GTEST_SKIP() << *why;
  auto run = start({"--console"}, env({"KAVEL_ELEVATE=" + helper(1)}), true);
  ASSERT_TRUE(run->wait_output(kPipeLine, kLimit)) << run->output();
  EXPECT_EQ(run->output(), kAsking +
                               "UAC elevation failed: ShellExecuteEx runas failed: The operation was canceled by "
                               "the user. (0x800704C7)\n" +
                               kBannerFalse + kPipeLine);
  ASSERT_TRUE(answers_ping());
  EXPECT_EQ(reported_elevation(), std::optional<bool>(false));
  // The prompt was asked for once, and no copy was started.
  EXPECT_EQ(kavel_test::read_file(helper_runs()), "-v\n");
  run->signal(SIGTERM);
  EXPECT_TRUE(kavel_test::killed_by(run->wait(kLimit), SIGTERM));
}

TEST_F(ServiceProgram, UnprivilegedAcceptedElevationHandsOverToTheCopy) {
  if (auto why = unprivileged_missing()) GTEST_SKIP() << *why;
  auto run = start({"--console"}, env({"KAVEL_ELEVATE=" + helper(0), "KAVEL_TEST_MARK=a b;c"}), true);
  // The copy prints the banner; this copy printed only its request.
  ASSERT_TRUE(run->wait_output(kPipeLine, kLimit)) << run->output();
  EXPECT_EQ(run->output(), kAsking + kBannerFalse + kPipeLine);
  ASSERT_TRUE(answers_ping());
  // The stand-in helper cannot really raise rights: the copy runs as the same user.
  EXPECT_EQ(reported_elevation(), std::optional<bool>(false));

  const std::string runs = kavel_test::read_file(helper_runs());
  EXPECT_TRUE(runs.starts_with("-v\n/usr/bin/env ")) << runs;
  EXPECT_NE(runs.find(" KAVEL_PIPE_DIR=" + pipe_dir().string() + " "), std::string::npos) << runs;
  EXPECT_NE(runs.find(" KAVEL_TEST_MARK=a b;c "), std::string::npos) << runs;
  EXPECT_EQ(runs.find("XDG_DATA_HOME"), std::string::npos) << runs;
  EXPECT_TRUE(runs.ends_with(" " + program_ + " --console --elevated-console\n")) << runs;

  // The first copy waits for the elevated one, then exits 0.
  EXPECT_TRUE(run->still_running_after(300ms));
  const std::string copy = kavel_test::wait_file_line(dir_ / "copy-pid", kLimit);
  ASSERT_FALSE(copy.empty());
  const pid_t copy_pid = std::stoi(copy);
  ASSERT_NE(copy_pid, run->pid());
  ::kill(copy_pid, SIGTERM);
  EXPECT_TRUE(kavel_test::exited_with(run->wait(kLimit), 0)) << run->output();
}

TEST_F(ServiceProgram, ElevatedConsoleSkipsTheElevationTest) {
  if (auto why = unprivileged_missing()) GTEST_SKIP() << *why;
  // Both orders of the two switches.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--elevated-console"}, std::vector<std::string>{"--elevated-console", "--console"},
        std::vector<std::string>{"--console", "--elevated-console"}}) {
    SCOPED_TRACE(arguments.size());
    auto run = start(arguments, env({"KAVEL_ELEVATE=" + helper(1)}), true);
    ASSERT_TRUE(run->wait_output(kPipeLine, kLimit)) << run->output();
    EXPECT_EQ(run->output(), kBannerFalse + kPipeLine);
    ASSERT_TRUE(answers_ping());
    EXPECT_EQ(reported_elevation(), std::optional<bool>(false));
    EXPECT_FALSE(std::filesystem::exists(helper_runs()));
    run->signal(SIGTERM);
    EXPECT_TRUE(kavel_test::killed_by(run->wait(kLimit), SIGTERM));
  }
}

TEST_F(ServiceProgram, ConsoleEndRemovesItsOwnSocketButNeverAnotherCopys) {
  if (auto why = kavel_test::root_missing()) GTEST_SKIP() << *why;
  // Each of the console's ends takes the socket file with it.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    auto run = start({"--console"}, env(), false, "output-" + std::to_string(signal));
    ASSERT_TRUE(run->wait_output(kPipeLine, kLimit)) << run->output();
    ASSERT_TRUE(answers_ping());
    ASSERT_TRUE(std::filesystem::is_socket(socket_path()));
    run->signal(signal);
    EXPECT_TRUE(kavel_test::killed_by(run->wait(kLimit), signal));
    EXPECT_FALSE(std::filesystem::exists(socket_path()));
  }

  // A copy whose socket file was taken away and replaced by a second copy's leaves the second
  // copy's socket in place when it ends.
  auto first = start({"--console"}, env(), false, "output-first");
  ASSERT_TRUE(first->wait_output(kPipeLine, kLimit)) << first->output();
  ASSERT_TRUE(std::filesystem::remove(socket_path()));
  auto second = start({"--console"}, env(), false, "output-second");
  ASSERT_TRUE(second->wait_output(kPipeLine, kLimit)) << second->output();
  first->signal(SIGTERM);
  EXPECT_TRUE(kavel_test::killed_by(first->wait(kLimit), SIGTERM));
  EXPECT_TRUE(std::filesystem::is_socket(socket_path()));
  EXPECT_TRUE(answers_ping());
  second->signal(SIGTERM);
  EXPECT_TRUE(kavel_test::killed_by(second->wait(kLimit), SIGTERM));
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

// ---- where it does not serve ----------------------------------------------------------------

TEST_F(ServiceProgram, SecondCopyOnALivePipeSaysSoAndEndsNonZero) {
  if (auto why = kavel_test::root_missing()) GTEST_SKIP() << *why;
  auto first = start({"--console"}, env());
  ASSERT_TRUE(first->wait_output(kPipeLine, kLimit)) << first->output();
  ASSERT_TRUE(answers_ping());

  // No banner, no "listening": the reason, on the console and in the log, and exit code 1.
  auto second = start({"--console"}, env(), false, "output-second");
  EXPECT_TRUE(kavel_test::exited_with(second->wait(kLimit), 1)) << second->output();
  EXPECT_EQ(second->output(), "Polvane Service stopped: another Polvane Service already serves \\\\.\\pipe\\PolvaneService\n");
  const std::string log = log_text();
  EXPECT_NE(log.find("[ERROR][kavel_lib::ipc::server::win] another Polvane Service already serves "
                     "\\\\.\\pipe\\PolvaneService\n"),
            std::string::npos)
      << log;
  // Only the first copy said it listens.
  EXPECT_EQ(log.find("IPC listening"), log.rfind("IPC listening")) << log;
  EXPECT_EQ(log.find("Polvane Service listening on"), log.rfind("Polvane Service listening on")) << log;
  EXPECT_TRUE(answers_ping());
  first->signal(SIGTERM);
  EXPECT_TRUE(kavel_test::killed_by(first->wait(kLimit), SIGTERM));
}

TEST_F(ServiceProgram, PipePathOrFolderItMayNotUseEndsTheProgram) {
  if (auto why = kavel_test::root_missing()) GTEST_SKIP() << *why;
  std::filesystem::create_directories(pipe_dir());
  ::chmod(pipe_dir().c_str(), 0755);

  // A service run as an ordinary user whose pipe folder is root's (mode 0755) may not make its
  // socket there: on every road it says so, naming the folder and what to do, and ends with
  // exit code 1 at once rather than trying again. It logs into a data folder of its own.
  if (!unprivileged_missing()) {
    const auto user_data = dir_ / "user-data";
    const auto user_env = [&](std::vector<std::string> more) {
      more.push_back("KAVEL_PIPE_DIR=" + pipe_dir().string());
      more.push_back("XDG_DATA_HOME=" + user_data.string());
      return more;
    };
    const std::string no_permission = "cannot make the socket in " + pipe_dir().string() +
                                      ": permission denied; run the service as root, or set KAVEL_PIPE_DIR to a "
                                      "folder of yours";
    const std::string refused_elevation =
        kAsking + "UAC elevation failed: ShellExecuteEx runas failed: The operation was canceled by the user. "
                  "(0x800704C7)\n";
    struct Road {
      std::string name;
      std::vector<std::string> arguments;
      std::vector<std::string> environment;
      std::string before;
    };
    const std::vector<Road> roads = {
        {"console", {"--console"}, user_env({"KAVEL_ELEVATE=" + helper(1)}), refused_elevation},
        {"elevated-console", {"--elevated-console"}, user_env({}), ""},
        {"service", {}, user_env({"INVOCATION_ID=8f1c2d3e4b5a69788796a5b4c3d2e1f0"}), ""},
    };
    for (const auto& road : roads) {
      SCOPED_TRACE(road.name);
      const auto started = std::chrono::steady_clock::now();
      auto refused = start(road.arguments, road.environment, true, "output-user-" + road.name);
      EXPECT_TRUE(kavel_test::exited_with(refused->wait(kLimit), 1)) << refused->output();
      EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
      EXPECT_EQ(refused->output(), road.before + "Polvane Service stopped: " + no_permission + "\n");
    }
    EXPECT_TRUE(std::filesystem::is_empty(pipe_dir()));
    const std::string log = kavel_test::read_file(user_data / "Polvane" / "log" / "app.log");
    EXPECT_NE(log.find("[ERROR][kavel_lib::ipc::server::win] " + no_permission + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("listening"), std::string::npos) << log;
  }

  // Something that is not a socket at the pipe's path: left as it is.
  kavel_test::write_file(socket_path(), "data");
  auto run = start({"--console"}, env());
  EXPECT_TRUE(kavel_test::exited_with(run->wait(kLimit), 1)) << run->output();
  const std::string not_a_socket = socket_path().string() +
                                   " is not a socket, so \\\\.\\pipe\\PolvaneService cannot be served there";
  EXPECT_EQ(run->output(), "Polvane Service stopped: " + not_a_socket + "\n");
  EXPECT_NE(log_text().find("[ERROR][kavel_lib::ipc::server::win] " + not_a_socket + "\n"), std::string::npos)
      << log_text();
  EXPECT_EQ(kavel_test::read_file(socket_path()), "data");
  std::filesystem::remove(socket_path());

  // A pipe folder that others may write to, on the service road too: nothing is made in it.
  ::chmod(pipe_dir().c_str(), 0777);
  const std::string unsafe = "the pipe folder " + pipe_dir().string() +
                             " is not safe: it must be a folder, not a link, owned by root or the service's user, "
                             "and neither group nor others may write to it";
  for (const bool service_road : {false, true}) {
    SCOPED_TRACE(service_road ? "service road" : "console road");
    auto refused = service_road ? start({}, env({"INVOCATION_ID=8f1c2d3e4b5a69788796a5b4c3d2e1f0"}), false, "output-service")
                                : start({"--console"}, env(), false, "output-console");
    EXPECT_TRUE(kavel_test::exited_with(refused->wait(kLimit), 1)) << refused->output();
    EXPECT_EQ(refused->output(), "Polvane Service stopped: " + unsafe + "\n");
    EXPECT_FALSE(std::filesystem::exists(socket_path()));
  }
  EXPECT_NE(log_text().find("[ERROR][kavel_lib::ipc::server::win] " + unsafe + "\n"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("listening"), std::string::npos) << log_text();
}

// A drive table it cannot read ends the program on both roads with exit code 1 and the table's
// own text on its console and in its log, before anything is served; the copy an ordinary user
// starts says so before it asks for elevation. A trailing ';' and spaces around entries are read.
TEST_F(ServiceProgram, DriveTableItCannotReadEndsTheProgram) {
  if (auto why = kavel_test::root_missing()) GTEST_SKIP() << *why;
  const std::string bogus = "KAVEL_DRIVES: entry \"bogus\" is not NAME=PATH";
  const std::string table = "KAVEL_DRIVES=E=/nonexistent/e.img;bogus";
  for (const bool service_road : {false, true}) {
    SCOPED_TRACE(service_road ? "service road" : "console road");
    auto refused = service_road
                       ? start({}, env({table, "INVOCATION_ID=8f1c2d3e4b5a69788796a5b4c3d2e1f0"}), false, "output-service")
                       : start({"--console"}, env({table}), false, "output-console");
    EXPECT_TRUE(kavel_test::exited_with(refused->wait(kLimit), 1)) << refused->output();
    EXPECT_EQ(refused->output(), "Polvane Service stopped: " + bogus + "\n");
    EXPECT_FALSE(std::filesystem::exists(socket_path()));
  }
  EXPECT_NE(log_text().find("[ERROR][PolvaneService] " + bogus + "\n"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("listening"), std::string::npos) << log_text();

  if (!unprivileged_missing()) {
    auto user = start({"--console"}, env({table, "KAVEL_ELEVATE=" + helper(0)}), true, "output-user");
    EXPECT_TRUE(kavel_test::exited_with(user->wait(kLimit), 1)) << user->output();
    EXPECT_EQ(user->output(), "Polvane Service stopped: " + bogus + "\n");
    EXPECT_FALSE(std::filesystem::exists(helper_runs()));
  }

  auto served = start({"--console"}, env({"KAVEL_DRIVES= E=/nonexistent/e.img ; "}), false, "output-served");
  ASSERT_TRUE(served->wait_output(kPipeLine, kLimit)) << served->output();
  served->signal(SIGTERM);
  EXPECT_TRUE(kavel_test::killed_by(served->wait(kLimit), SIGTERM));
}

// A service run as an ordinary user serves its drives to that user only. Another user (root, the
// test) is answered access denied for open_device, whichever process it names (the service's own
// included, which the service could reach), and for the exports and icat_to_file, with a warning
// in the log each; ping and status stay open.
TEST_F(ServiceProgram, ServiceRunAsAnOrdinaryUserServesThatUserOnly) {
  if (auto why = unprivileged_missing()) GTEST_SKIP() << *why;
  TempDir images;
  ::chmod(images.path().c_str(), 0755);
  const auto image = images / "e.img";
  kavel_test::write_file(image, std::string(65536, 'E'));
  ::chmod(image.c_str(), 0644);
  auto run = start({"--elevated-console"}, env({"KAVEL_DRIVES=E=" + image.string()}), true);
  ASSERT_TRUE(run->wait_output(kPipeLine, kLimit)) << run->output();
  ASSERT_TRUE(answers_ping());
  EXPECT_EQ(reported_elevation(), std::optional<bool>(false));

  const auto text = [](const ipc::IpcRequest& request) {
    auto reply = ipc::ipc_call(request, 3s);
    if (!reply) return "error: " + reply.error().display();
    return reply->data.dump();
  };
  for (const auto pid : {static_cast<std::uint32_t>(run->pid()), static_cast<std::uint32_t>(::getpid())}) {
    EXPECT_EQ(text(ipc::IpcRequest::OpenDevice{"\\\\.\\E:", pid}),
              "error: OPEN: OpenProcess(" + std::to_string(pid) + ") failed: Access is denied. (0x80070005)");
  }
  const auto dest = (dir_ / "out.bin").string();
  EXPECT_EQ(text(ipc::IpcRequest::ExportNtfsFrn{"E", 5, dest}), "error: EXPORT: Access is denied. (os error 5)");
  EXPECT_EQ(text(ipc::IpcRequest::IcatToFile{"ntfs", "\\\\.\\E:", "5", 0, dest, false, 0}),
            "error: ICAT: Access is denied. (os error 5)");
  EXPECT_FALSE(std::filesystem::exists(dest));
  const std::string log = log_text();
  const std::string refused = "Request open_device from user 0 (process " + std::to_string(::getpid()) +
                              ") refused: this service runs as user " + std::to_string(kavel_test::kUnprivilegedUid) +
                              " and serves that user only";
  EXPECT_NE(log.find(refused), std::string::npos) << log;
  EXPECT_NE(log.find("Request export_ntfs_frn from user 0"), std::string::npos) << log;
  EXPECT_NE(log.find("Request icat_to_file from user 0"), std::string::npos) << log;
  EXPECT_TRUE(answers_ping());
  run->signal(SIGTERM);
  EXPECT_TRUE(kavel_test::killed_by(run->wait(kLimit), SIGTERM));
}

// A loop drive over a file on a user's ntfs-3g mount, the file kept at the path of a root file
// that exists outside the mount: once the user detaches the mount lazily and stops its daemon,
// sysfs names the loop device's file by that root path, and the loop driver, asked what the
// device reads, asks the stopped daemon. Neither another user's export from another drive nor
// the start of a service waits on it: the export is answered within 10 s, and a service started
// then answers ping within 10 s. However the test ends, the daemon is killed and its connection
// ended (every request still waiting on it then fails), and the loop device is detached.
TEST_F(ServiceProgram, ALoopDriveOverAStoppedUsersMountHoldsNoRequestAndNoStart) {
  namespace fs = std::filesystem;
  if (auto why = kavel_test::root_missing()) GTEST_SKIP() << *why;
  if (auto why = unprivileged_missing()) GTEST_SKIP() << *why;
  for (const char* program : {"ntfs-3g", "mkntfs", "useradd", "timeout"}) {
    if (auto why = kavel_test::program_missing(program)) GTEST_SKIP() << *why;
  }
  const auto exporter = kavel_test::program_path("polvane_export");
  if (!fs::exists(exporter)) GTEST_SKIP() << "polvane_export is not built";
  // ntfs-3g mounts only for a user it can name.
  constexpr const char* kUserName = "kavel-fuse-a";
  if (kavel_test::run_command(std::string("id -u ") + kUserName + " >/dev/null 2>&1").status != 0) {
    (void)kavel_test::run_command(std::string("useradd -r -M -N -g nogroup -s /usr/sbin/nologin ") + kUserName +
                                  " >/dev/null 2>&1");
  }
  const auto user_text = kavel_test::run_command(std::string("id -u ") + kUserName + " 2>/dev/null");
  if (user_text.status != 0) GTEST_SKIP() << "no user " << kUserName << " can be made";
  const std::string user = user_text.output.substr(0, user_text.output.find('\n'));
  const std::string as_user = "setpriv --reuid=" + user + " --regid=" + std::to_string(kavel_test::kUnprivilegedGid) +
                              " --clear-groups ";
  std::string root_file;
  for (const char* candidate : {"/etc/hostname", "/etc/passwd"}) {
    struct stat st {};
    if (::stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0) {
      root_file = candidate;
      break;
    }
  }
  ASSERT_FALSE(root_file.empty());

  // The user's NTFS image and mount point, in a folder of the user's own.
  TempDir place;
  ::chmod(place.path().c_str(), 0755);
  const auto home = place / "home";
  const auto image = home / "u.img";
  const auto mount_point = home / "m";
  fs::create_directories(mount_point);
  kavel_test::write_file(image, "");
  ASSERT_EQ(::truncate(image.c_str(), 16 << 20), 0);
  ASSERT_EQ(kavel_test::run_command("mkntfs -F -q -f " + kavel_test::shell_quote(image.string()) + " >/dev/null 2>&1")
                .status,
            0);
  ASSERT_EQ(kavel_test::run_command("chown -R " + user + ":nogroup " + kavel_test::shell_quote(home.string())).status,
            0);
  // The other drive, and where the other user's export goes.
  const auto other = place / "e.img";
  kavel_test::write_file(other, std::string(65536, 'E'));
  ::chmod(other.c_str(), 0644);
  const auto dest = dir_ / "b-out.bin";

  // Declared so that they end in the reverse order: the daemon first (killing it ends its
  // connection, which lets every request waiting on it fail), then the loop device, then the
  // services.
  std::unique_ptr<ProgramRun> first;
  std::unique_ptr<ProgramRun> second;
  std::optional<kavel_test::LoopDevice> loop;
  struct ConnectionEnd {
    std::optional<unsigned> connection;
    ~ConnectionEnd() {
      if (!connection) return;
      std::ofstream abort("/sys/fs/fuse/connections/" + std::to_string(*connection) + "/abort");
      if (abort) abort << "1\n";
    }
  } connection_end;
  auto daemon = std::make_unique<ProgramRun>(
      std::vector<std::string>{"setpriv", "--reuid=" + user, "--regid=" + std::to_string(kavel_test::kUnprivilegedGid),
                               "--clear-groups", "ntfs-3g", "-o", "no_detach", image.string(), mount_point.string()},
      std::vector<std::string>{}, dir_ / "ntfs-3g-output");
  ASSERT_TRUE(daemon->started());
  const auto mounted = [&] {
    struct stat at {};
    struct stat above {};
    return ::stat(mount_point.c_str(), &at) == 0 && ::stat(home.c_str(), &above) == 0 && at.st_dev != above.st_dev;
  };
  const auto mount_deadline = std::chrono::steady_clock::now() + kLimit;
  while (!mounted() && std::chrono::steady_clock::now() < mount_deadline) std::this_thread::sleep_for(20ms);
  if (!mounted()) GTEST_SKIP() << "ntfs-3g did not mount for " << kUserName << ": " << daemon->output();
  {
    struct stat at {};
    ASSERT_EQ(::stat(mount_point.c_str(), &at), 0);
    connection_end.connection = minor(at.st_dev);
  }
  // The file at the root file's path inside the mount, and a loop device over it.
  const auto inside = mount_point / fs::path(root_file).relative_path();
  const std::string fill = "mkdir -p " + kavel_test::shell_quote(inside.parent_path().string()) +
                           " && head -c 1048576 /dev/zero > " + kavel_test::shell_quote(inside.string());
  ASSERT_EQ(kavel_test::run_command(as_user + "sh -c " + kavel_test::shell_quote(fill)).status, 0);
  auto attached = kavel_test::LoopDevice::attach(inside, kavel_test::LoopSetup{0, 0, true});
  if (!attached) GTEST_SKIP() << attached.error();
  loop.emplace(std::move(*attached));

  const auto drives = "KAVEL_DRIVES=L=" + loop->node() + ";E=" + other.string();
  first = start({"--console"}, env({drives}), false, "output-first");
  ASSERT_TRUE(first->wait_output(kPipeLine, kLimit)) << first->output();
  ASSERT_TRUE(answers_ping());

  // The user detaches the mount and stops the daemon; sysfs now names the root file.
  ASSERT_EQ(::umount2(mount_point.c_str(), MNT_DETACH), 0);
  daemon->signal(SIGSTOP);
  const auto backing = "/sys/block/" + fs::path(loop->node()).filename().string() + "/loop/backing_file";
  ASSERT_EQ(kavel_test::read_file(backing), root_file + "\n");

  // The other user's export from the other drive: answered (whatever the answer), in time. The
  // exporter is killed after a generous bound, should it get no answer.
  const auto asked = std::chrono::steady_clock::now();
  const auto exported =
      kavel_test::run_command("timeout -s KILL 60 setpriv --reuid=" + std::to_string(kavel_test::kUnprivilegedUid) +
                              " --regid=" + std::to_string(kavel_test::kUnprivilegedGid) + " --clear-groups " +
                              kavel_test::shell_quote(exporter.string()) + " E 5 " +
                              kavel_test::shell_quote(dest.string()) + " 2>&1");
  const auto export_took = std::chrono::steady_clock::now() - asked;
  EXPECT_NE(exported.status, 128 + SIGKILL) << exported.output;
  EXPECT_LT(export_took, 10s) << exported.output;
  std::cout << "export answered after " << std::chrono::duration_cast<std::chrono::milliseconds>(export_took).count()
            << " ms: " << exported.output;

  // A service started now: its pinning of the loop drive holds nothing, and it refuses the drive.
  first->signal(SIGTERM);
  EXPECT_TRUE(main_thread_ends(first->pid(), kLimit)) << first->output();
  (void)first->wait(kLimit);
  const auto started = std::chrono::steady_clock::now();
  second = start({"--console"}, env({drives}), false, "output-second");
  EXPECT_TRUE(answers_ping());
  const auto ping_took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(ping_took, 10s) << second->output();
  std::cout << "a service started then answered ping after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(ping_took).count() << " ms\n";
  EXPECT_NE(log_text().find("reads a file the service cannot ask about"), std::string::npos) << log_text();
}

// ---- service road --------------------------------------------------------------------------


TEST_F(ServiceProgram, ServiceRoadReportsReadyAndStopsOnSigterm) {
  NotifySocket notify(dir_ / "notify");
  ASSERT_TRUE(notify.bound());
  auto run = start({}, env({"NOTIFY_SOCKET=" + notify.address()}));
  EXPECT_EQ(notify.receive(kLimit), "READY=1");
  ASSERT_TRUE(answers_ping());
  if (!kavel_test::root_missing()) {
    EXPECT_EQ(reported_elevation(), std::optional<bool>(true));
  }

  run->signal(SIGTERM);
  // Once from the stop control, once when the listener has returned.
  EXPECT_EQ(notify.receive(kLimit), "STOPPING=1");
  EXPECT_EQ(notify.receive(kLimit), "STOPPING=1");
  EXPECT_TRUE(kavel_test::exited_with(run->wait(kLimit), 0)) << run->output();
  // Nothing printed on this road; the log tells the road taken.
  EXPECT_EQ(run->output(), "");
  EXPECT_NE(log_text().find("[PolvaneService] PolvaneService SCM worker running"), std::string::npos) << log_text();
  // The wake-up ping was read and answered like any request: no connection error was logged.
  EXPECT_EQ(log_text().find("IPC connection error"), std::string::npos) << log_text();
  EXPECT_EQ(notify.receive(100ms), std::nullopt);
}

TEST_F(ServiceProgram, ServiceRoadWithAnAbstractNotifySocket) {
  auto notify = NotifySocket::abstract("kavel-program-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(notify.bound());
  auto run = start({}, env({"NOTIFY_SOCKET=" + notify.address()}));
  EXPECT_EQ(notify.receive(kLimit), "READY=1");
  ASSERT_TRUE(answers_ping());
  run->signal(SIGTERM);
  EXPECT_EQ(notify.receive(kLimit), "STOPPING=1");
  EXPECT_TRUE(kavel_test::exited_with(run->wait(kLimit), 0)) << run->output();
}

TEST_F(ServiceProgram, ServiceRoadWithoutNotifySocketStillTakesTheStop) {
  // A unit that is not Type=notify: systemd sets only INVOCATION_ID.
  auto run = start({}, env({"INVOCATION_ID=8f1c2d3e4b5a69788796a5b4c3d2e1f0"}));
  ASSERT_TRUE(answers_ping());
  run->signal(SIGTERM);
  EXPECT_TRUE(kavel_test::exited_with(run->wait(kLimit), 0)) << run->output();
  EXPECT_EQ(run->output(), "");
}

TEST_F(ServiceProgram, StopEndsRunningToolsAndRemovesTheirPartialFiles) {
  // The program runs from a folder of its own with a stand-in icat beside it, which starts a
  // child of its own, notes both numbers (in dir_, which nobody, as whom icat runs, may write),
  // writes a little and then runs on. The folder is one
  // that only the test's user may change, as the service asks of the path of a tool it runs
  // (dir_ is open to all).
  kavel_test::TempDir program_dir;
  const auto bin = run_from(program_dir.path());
  const auto pids = dir_ / "pids";
  const auto environment_file = dir_ / "icat-environment";
  kavel_test::write_script(bin / "icat", "tr '\\0' '\\n' < /proc/$$/environ > '" + environment_file.string() +
                                             "'\nsleep 1000 &\necho \"$! $$\" > '" + pids.string() +
                                             "'\nprintf partial\nwait");
  ::chmod((bin / "icat").c_str(), 0755);  // the service starts icat as nobody

  // The service road's stop, and the console's end (as root: no elevation is asked), which
  // keeps its default outcome, the process ended by the signal.
  struct Road {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
  };
  std::vector<Road> roads{{"service", {}, {"INVOCATION_ID=8f1c2d3e4b5a69788796a5b4c3d2e1f0"}}};
  if (!kavel_test::root_missing()) roads.push_back({"console", {"--console"}, {}});
  kavel_test::TempDir images;
  ::chmod(images.path().c_str(), 0755);
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    std::filesystem::remove(pids);
    const auto out = dir_ / ("out-" + road.name);
    std::filesystem::create_directories(out);
    const auto partial_files = [](const std::filesystem::path& folder) {
      int count = 0;
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(".icat-")) ++count;
      }
      return count;
    };

    // Declared before the program: should the test stop early, the program is ended first,
    // which lets the client's call return before the thread is joined.
    std::jthread client;
    auto environment = road.environment;
    // The drive must be there: the service opens it before icat runs. Its folder is one that
    // only root may change, as the service asks of a drive's path (dir_ is open to all).
    const auto image = images.path() / "e.img";
    kavel_test::write_file(image, "image e\n");
    environment.push_back("KAVEL_DRIVES=E=" + image.string());
    auto run = start(road.arguments, env(environment), false, "output-" + road.name);
    ASSERT_TRUE(answers_ping());
    client = std::jthread([&out] {
      (void)ipc::ipc_call(ipc::IpcRequest{ipc::IpcRequest::IcatToFile{"ntfs", "\\\\.\\E:", "5", 0,
                                                                      (out / "a.bin").string(), false, 0}},
                          3s);
    });
    const std::string numbers = kavel_test::wait_file_line(pids, kLimit);
    ASSERT_FALSE(numbers.empty()) << run->output();
    const auto space = numbers.find(' ');
    const auto grandchild = static_cast<std::uint32_t>(std::stoul(numbers.substr(0, space)));
    const auto icat = static_cast<std::uint32_t>(std::stoul(numbers.substr(space + 1)));
    // Whatever happens below, nothing of the stand-in outlives the test.
    const std::shared_ptr<void> reap(nullptr, [icat](void*) {
      if (!kavel_test::process_ended(icat)) ::kill(-static_cast<pid_t>(icat), SIGKILL);
    });
    EXPECT_EQ(partial_files(out), 1);
    // The tool's environment is a fixed one, whatever the service's holds (its drive table, its
    // socket folder...).
    EXPECT_EQ(kavel_test::read_file(environment_file), "PATH=/usr/bin:/bin\nLC_ALL=C\n");
    // The folder is swapped during the run: the partial file goes from the folder it was made
    // in, and nothing is removed from the folder now at the old path.
    const auto moved = dir_ / ("moved-" + road.name);
    std::filesystem::rename(out, moved);
    std::filesystem::create_directories(out);

    run->signal(SIGTERM);
    const auto ended = run->wait(kLimit);
    if (road.name == "service") {
      EXPECT_TRUE(kavel_test::exited_with(ended, 0)) << run->output();
    } else {
      EXPECT_TRUE(kavel_test::killed_by(ended, SIGTERM)) << run->output();
    }
    client.join();
    // The tool's whole process group ended with the service, and its partial file is gone.
    EXPECT_TRUE(kavel_test::wait_process_ended(icat, kLimit));
    EXPECT_TRUE(kavel_test::wait_process_ended(grandchild, kLimit));
    EXPECT_EQ(partial_files(moved), 0);
    EXPECT_EQ(partial_files(out), 0);
    EXPECT_FALSE(std::filesystem::exists(out / "a.bin"));
    EXPECT_FALSE(std::filesystem::exists(moved / "a.bin"));
  }
}

// A destination whose file system stops answering holds neither road's stop: with icat's
// output stuck in a write that a FUSE daemon took and never answers, SIGTERM ends the
// program's main thread within 10 s, the working file that could not be removed is named in the
// log, and only the thread the kernel holds is left until the file system goes.
TEST_F(ServiceProgram, StopIsNotHeldByADestinationThatStopsAnswering) {
  if (auto why = kavel_test::root_missing()) GTEST_SKIP() << *why;
  if (!std::filesystem::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
  kavel_test::TempDir program_dir;
  const auto bin = run_from(program_dir.path());
  kavel_test::write_script(bin / "icat", "printf partial\nexec sleep 1000");
  ::chmod((bin / "icat").c_str(), 0755);  // the service starts icat as nobody
  kavel_test::TempDir images;
  ::chmod(images.path().c_str(), 0755);
  const auto image = images.path() / "e.img";
  kavel_test::write_file(image, "image e\n");

  struct Road {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
  };
  for (const auto& road : {Road{"service", {}, {"INVOCATION_ID=8f1c2d3e4b5a69788796a5b4c3d2e1f0"}},
                           Road{"console", {"--console"}, {}}}) {
    SCOPED_TRACE(road.name);
    std::filesystem::remove_all(data_dir());
    // Declared in this order so that, should the test stop early, the file system is ended
    // first (which frees the program's held thread), then the program, then the client.
    std::jthread client;
    auto environment = road.environment;
    environment.push_back("KAVEL_DRIVES=E=" + image.string());
    auto run = start(road.arguments, env(environment), false, "output-stall-" + road.name);
    StallingFuse fuse(dir_ / ("fuse-" + road.name));
    if (!fuse.mounted()) GTEST_SKIP() << fuse.why();
    ASSERT_TRUE(answers_ping());
    const auto dest = dir_ / ("fuse-" + road.name) / "a.bin";
    client = std::jthread([dest] {
      (void)ipc::ipc_call(ipc::IpcRequest{ipc::IpcRequest::IcatToFile{"ntfs", "\\\\.\\E:", "5", 0, dest.string(),
                                                                      false, 0}},
                          3s);
    });
    ASSERT_TRUE(fuse.wait_stalled(kLimit)) << run->output();

    const auto signalled = std::chrono::steady_clock::now();
    run->signal(SIGTERM);
    EXPECT_TRUE(main_thread_ends(run->pid(), 10s)) << run->output();
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_LT(took, 10s);
    EXPECT_FALSE(std::filesystem::exists(socket_path()));
    EXPECT_NE(log_text().find("was left behind"), std::string::npos) << log_text();
    std::cout << road.name << ": main thread ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after SIGTERM\n";

    // The file system gone, the held thread is let go and the process is reaped.
    fuse.end();
    const auto ended = run->wait(kLimit);
    if (road.name == "service") {
      EXPECT_TRUE(kavel_test::exited_with(ended, 0)) << run->output();
    } else {
      EXPECT_TRUE(kavel_test::killed_by(ended, SIGTERM)) << run->output();
    }
  }
}

// A user's own file system that holds the writes and flushes of the service's first tool run
// holds neither another user's run nor the stop: the first tool start is user A's icat_to_file
// into A's FUSE mount, whose daemon answers the first write and then holds every write and
// flush; user B's icat_to_file into a plain folder is answered, whole, within 20 s. Nor do A's
// runs pile up: two rounds of 64 more (without and with max_bytes, into A's two such mounts)
// leave at most 64 more threads in the service's process tree, every tool reaped, and B served.
// After SIGTERM no process the service started is left as root, and once A's file systems are
// gone the service is too.
TEST_F(ServiceProgram, AUsersStalledFileSystemHoldsNeitherAnotherUsersRunNorTheStop) {
  if (auto why = kavel_test::root_missing()) GTEST_SKIP() << *why;
  if (!std::filesystem::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
  constexpr uid_t kUserA = 47301;
  constexpr uid_t kUserB = 47302;
  kavel_test::TempDir program_dir;
  const auto bin = run_from(program_dir.path());
  // 64 KiB: more than the first write the daemon answers.
  kavel_test::write_script(bin / "icat", "i=0\nwhile [ $i -lt 1024 ]; do printf '%063d\\n' $i; i=$((i+1)); done");
  ::chmod((bin / "icat").c_str(), 0755);  // the service starts icat as nobody
  std::string expected;
  for (int i = 0; i < 1024; ++i) expected += fmt::format("{:063d}\n", i);
  kavel_test::TempDir images;
  ::chmod(images.path().c_str(), 0755);
  const auto image = images.path() / "e.img";
  kavel_test::write_file(image, "image e\n");
  kavel_test::TempDir places;
  ::chmod(places.path().c_str(), 0755);
  const auto b_folder = places / "b";
  std::filesystem::create_directories(b_folder);
  ASSERT_EQ(::chown(b_folder.c_str(), kUserB, kUserB), 0);
  ::chmod(b_folder.c_str(), 0700);
  const auto icat_to = [](const std::filesystem::path& dest, std::uint64_t max_bytes = 0) {
    return ipc::IpcRequest{
        ipc::IpcRequest::IcatToFile{"ntfs", "\\\\.\\E:", "5", 0, dest.string(), false, max_bytes}};
  };

  // Declared in this order so that, should the test stop early, the file systems are ended
  // first (which frees the program's held threads), then the program, then the clients.
  std::unique_ptr<CallAs> a_call;
  std::unique_ptr<CallAs> b_call;
  std::vector<std::unique_ptr<CallAs>> a_rounds;
  auto run = start({"--console"}, env({"KAVEL_DRIVES=E=" + image.string()}), false, "output-users");
  const kavel_test::StallingFuseOptions holding{.owner = kUserA, .group = kUserA, .answered_writes = 1, .keep_serving = true};
  StallingFuse fuse(places / "a", holding);
  if (!fuse.mounted()) GTEST_SKIP() << fuse.why();
  StallingFuse second(places / "a2", holding);
  ASSERT_TRUE(second.mounted()) << second.why();
  ASSERT_TRUE(answers_ping());
  const auto a_dest = places / "a" / "a.bin";
  a_call = std::make_unique<CallAs>(kUserA, kUserA, icat_to(a_dest));
  ASSERT_TRUE(fuse.wait_holding(kLimit)) << run->output() << log_text();

  const auto asked = std::chrono::steady_clock::now();
  b_call = std::make_unique<CallAs>(kUserB, kUserB, icat_to(b_folder / "b.bin"));
  const auto b_reply = b_call->reply_within(20s);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(b_reply, std::optional<std::string>(R"({"ok":true})")) << log_text();
  EXPECT_LT(took, 20s);
  const auto b_bytes = kavel_test::read_file(b_folder / "b.bin");
  EXPECT_EQ(b_bytes.size(), expected.size());
  EXPECT_TRUE(b_bytes == expected) << "B's file differs from what icat wrote";
  std::cout << "B answered " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after asking; A's file system holds " << fuse.held_writes() << " write(s) and "
            << fuse.held_flushes() << " flush(es); the service runs "
            << kavel_test::thread_count(static_cast<std::uint32_t>(run->pid())).value_or(0)
            << " threads and has " << zombie_children(run->pid()) << " unreaped children\n";

  // A's further runs, a round without max_bytes into the first mount and one with it into the
  // second, interleaved, each run's write held as its first: at most 16 of A's writing requests
  // may be running or waiting on their destinations (the first run holds one place), and every
  // other one is refused at once. Sent 16 at a time, so that A's connections stay under the
  // per-user cap while the held ones wait.
  const auto threads_before = tree_thread_count(run->pid());
  ASSERT_TRUE(threads_before.has_value());
  constexpr int kRound = 64;
  constexpr std::size_t kHeldAtMost = 15;
  const auto replies = [&] {
    std::size_t refused = 0;
    std::size_t other = 0;
    for (const auto& call : a_rounds) {
      if (const auto reply = call->reply_within(0ms)) {
        ++(reply->find("16 of your requests that write files are still running") != std::string::npos ? refused : other);
      }
    }
    return std::pair{refused, other};
  };
  for (int i = 0; i < kRound; ++i) {
    a_rounds.push_back(std::make_unique<CallAs>(kUserA, kUserA, icat_to(places / "a" / fmt::format("r{}.bin", i))));
    a_rounds.push_back(
        std::make_unique<CallAs>(kUserA, kUserA, icat_to(places / "a2" / fmt::format("p{}.bin", i), 32768)));
    if (a_rounds.size() % 16 != 0) continue;
    ASSERT_TRUE(comes_within(kLimit, [&] {
      const auto [refused, other] = replies();
      return refused + other + kHeldAtMost >= a_rounds.size();
    })) << "more of A's runs than the bound are held; log: " << log_text();
  }
  // Every tool ended and was reaped whatever its output's destination does, while the runs it
  // wrote for still wait on it (none is answered before its time-out): nothing below the service
  // but the starter.
  EXPECT_TRUE(comes_within(kLimit, [&] { return descendants_of(run->pid()).size() == 1; }))
      << zombie_children(run->pid()) << " unreaped children";
  EXPECT_EQ(zombie_children(run->pid()), 0U);
  const auto [refused, other] = replies();
  EXPECT_EQ(other, 0U) << "a run of A's was answered otherwise than refused while its file systems hold";
  EXPECT_GE(refused, a_rounds.size() - kHeldAtMost);
  const auto threads_after = tree_thread_count(run->pid());
  ASSERT_TRUE(threads_after.has_value());
  EXPECT_LE(*threads_after, *threads_before + 64);
  // Said once in the log, when A reached the bound, not at every refusal.
  const std::string log = log_text();
  std::size_t said = 0;
  for (auto at = log.find("requests that write files, still running"); at != std::string::npos;
       at = log.find("requests that write files, still running", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1U) << log;
  const auto b_again = std::make_unique<CallAs>(kUserB, kUserB, icat_to(b_folder / "b2.bin"));
  EXPECT_EQ(b_again->reply_within(20s), std::optional<std::string>(R"({"ok":true})")) << log_text();
  EXPECT_TRUE(kavel_test::read_file(b_folder / "b2.bin") == expected) << "B's second file differs from what icat wrote";
  std::cout << "A's rounds: " << refused << " of " << a_rounds.size() << " refused at once; the service's process tree went from "
            << *threads_before << " to " << *threads_after << " threads\n";

  const auto signalled = std::chrono::steady_clock::now();
  run->signal(SIGTERM);
  EXPECT_TRUE(main_thread_ends(run->pid(), 10s)) << run->output();
  const auto main_ended = std::chrono::steady_clock::now() - signalled;
  std::vector<pid_t> left;
  const bool none_as_root = comes_within(15s, [&] {
    left = root_descendants(run->pid());
    return left.empty();
  });
  EXPECT_TRUE(none_as_root) << "processes the service started still run as root: " << testing::PrintToString(left);
  std::cout << "main thread ended " << std::chrono::duration_cast<std::chrono::milliseconds>(main_ended).count()
            << " ms after SIGTERM; root processes below the service: " << left.size() << "\n";

  // A's connections aborted, nothing holds the service any more.
  const auto aborted = std::chrono::steady_clock::now();
  fuse.end();
  second.end();
  const auto ended = run->wait(2s);
  const auto gone = std::chrono::steady_clock::now() - aborted;
  EXPECT_TRUE(ended.has_value()) << run->output();
  EXPECT_TRUE(kavel_test::killed_by(ended, SIGTERM)) << run->output();
  std::cout << "service gone " << std::chrono::duration_cast<std::chrono::milliseconds>(gone).count()
            << " ms after A's file system was aborted\n";
}

TEST_F(ServiceProgram, SigtermBeforeTheListenerSocketExistsStillStops) {
  NotifySocket notify(dir_ / "notify");
  ASSERT_TRUE(notify.bound());
  // The listener starts 2 s after the ready report: the stop lands before its socket exists.
  auto run = start({}, env({"NOTIFY_SOCKET=" + notify.address(), "KAVEL_TEST_START_DELAY_MS=2000"}));
  ASSERT_EQ(notify.receive(kLimit), "READY=1");
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
  run->signal(SIGTERM);
  EXPECT_EQ(notify.receive(kLimit), "STOPPING=1");
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
  // The listener, once it starts, finds the flag cleared and returns: the program ends.
  EXPECT_TRUE(kavel_test::exited_with(run->wait(kLimit), 0)) << run->output();
  EXPECT_EQ(notify.receive(kLimit), "STOPPING=1");
}

}  // namespace
}  // namespace kavel_lib::service
