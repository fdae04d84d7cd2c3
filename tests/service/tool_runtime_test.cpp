// Tool runs with small shell scripts as tools and short time-outs.
#include "service/tool_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <fstream>
#include <thread>

#include "support/process_watch.h"
#include "support/test_env.h"
#include "system/child_processes.h"

namespace kavel_lib::service {
namespace {

using namespace std::chrono_literals;
using kavel_test::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Sixty seconds: a run given kLong that ends far sooner ended for the reason under test (a cap,
// the tool's exit, a refused write), not by time-out.
constexpr auto kLong = 60s;  // a time-out no healthy run here comes near

// Copies each byte into a char as it is, with no decoding, so expectations can compare raw output
// as text.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The service starts its tools as nobody when it runs as root: the scripts' folder lets every
// user in and write there (the scripts note their process numbers beside themselves).
class ToolScripts {
 public:
  // Sets read, write and execute for owner, group and others on the temporary folder, so a tool
  // started as another user can still create its number files beside the script.
  ToolScripts() { std::filesystem::permissions(dir_.path(), std::filesystem::perms::all); }
  // Writes the script under `name` (default "t") and adds read and execute for others to whatever
  // bits write_script set; the name in the returned LocatedTool is the one the error texts quote,
  // as in "icat failed (...)".
  LocatedTool make(const std::string& body, const std::string& name = "t") {
    const auto path = kavel_test::write_script(dir_ / name, body);
    std::filesystem::permissions(path, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    return LocatedTool{path, name};
  }
  // Only builds the path, creating nothing, so tests hand it to scripts as a place for them to
  // write.
  [[nodiscard]] std::filesystem::path path(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
};

// Appends every write to `data` and counts the calls; it never fails, so the file-variant tests
// can compare its contents with what the in-memory runs return.
class MemorySink final : public OutputSink {
 public:
  std::expected<void, platform::OsError> write_all(std::span<const std::uint8_t> bytes) override {
    data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ++writes;
    return {};
  }
  std::string data;
  int writes = 0;
};

// Takes `allowed` bytes, then refuses as a full disk would.
class FullSink final : public OutputSink {
 public:
  explicit FullSink(std::size_t allowed) : allowed_(allowed) {}
  std::expected<void, platform::OsError> write_all(std::span<const std::uint8_t> bytes) override {
    // Refuses a whole write rather than taking part of it: with allowed 20000 and writes of 8192
    // bytes, two are taken (16384) and the third, which would make 24576, is refused, so `taken`
    // stays at or under the limit.
    if (taken + bytes.size() > allowed_) return std::unexpected(platform::OsError::from_code(112));
    taken += bytes.size();
    return {};
  }
  std::size_t taken = 0;

 private:
  std::size_t allowed_;
};

// Takes its first write, then holds every later one until released, as a file system whose
// daemon stopped answering holds a writer.
class StalledSink final : public OutputSink {
 public:
  // The first call returns at once, so the run has delivered data; each later call sets held_,
  // wakes wait_held and blocks until release().
  std::expected<void, platform::OsError> write_all(std::span<const std::uint8_t>) override {
    std::unique_lock lock(mutex_);
    if (++writes_ == 1) return {};
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return {};
  }
  // Returns false if no second write arrived within `limit`, letting the test fail instead of
  // hanging.
  bool wait_held(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return held_; });
  }
  // Sets released_ under the lock before notifying, so a writer checking its predicate cannot miss
  // the release; a second call changes nothing.
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int writes_ = 0;
  bool held_ = false;
  bool released_ = false;
};

// Waits up to 10 s for the script's line; on an empty line it records a failure and returns 0
// instead of letting stoul throw.
std::uint32_t read_pid(const std::filesystem::path& file) {
  const auto line = kavel_test::wait_file_line(file, 10s);
  EXPECT_FALSE(line.empty()) << file;
  return line.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(line));
}

// ---- preview ---------------------------------------------------------------------------

TEST(ToolRunPreview, CapReachedReturnsExactlyTheCapWithoutWaiting) {
  ToolScripts tools;
  // The tool writes exactly 5000 bytes and then sleeps; with the cap equal to that count, the
  // preview must return when the cap is reached, not after the sleep or the 60 s time-out.
  const auto tool = tools.make("head -c 5000 /dev/zero | tr '\\0' a; sleep 300");
  const auto start = std::chrono::steady_clock::now();
  const auto preview = run_tool_preview(tool, {}, 5000, kLong);
  ASSERT_TRUE(preview) << preview.error().display();
  EXPECT_EQ(text(*preview), std::string(5000, 'a'));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the time-out's 60 s
}

TEST(ToolRunPreview, EndlessOutputGivesItsFirstBytes) {
  ToolScripts tools;
  const auto tool = tools.make("exec yes abcdefg");
  // The cap of 100003 is not a multiple of the 8-byte line "abcdefg\n": 12500 whole lines make
  // 100000 bytes and the last three are "abc", so the preview must cut mid-line.
  const auto preview = run_tool_preview(tool, {}, 100'003, kLong);
  ASSERT_TRUE(preview);
  std::string expected;
  while (expected.size() < 100'003) expected += "abcdefg\n";
  expected.resize(100'003);
  EXPECT_EQ(text(*preview), expected);
}

TEST(ToolRunPreview, TimeOutReturnsWhatWasRead) {
  ToolScripts tools;
  const auto tool = tools.make("printf 0123456789; sleep 300");
  // The 300 ms time-out fires during the sleep; the ten bytes already read come back as a success,
  // not as a time-out error.
  const auto preview = run_tool_preview(tool, {}, 65536, 300ms);
  ASSERT_TRUE(preview) << preview.error().display();
  EXPECT_EQ(text(*preview), "0123456789");
}

TEST(ToolRunPreview, NothingReadIsAnError) {
  ToolScripts tools;
  // Two ways to an empty preview: a tool that writes nothing, and below, a cap of 0 that reads
  // nothing from a tool that does write; both give the same error with the tool's name.
  const auto silent = tools.make("exit 0", "icat");
  auto preview = run_tool_preview(silent, {}, 65536, kLong);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().display(), "icat produced no preview data");

  const auto talker = tools.make("echo hello", "talker");
  preview = run_tool_preview(talker, {}, 0, kLong);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().display(), "talker produced no preview data");
}

TEST(ToolRunPreview, ArgumentsAndFolder) {
  ToolScripts tools;
  // pwd shows the run starts in the script's own folder (compared through canonical, which
  // resolves links in the temporary path), and the |-separated printf shows each argument arrives
  // whole, backslashes and surrounding spaces kept.
  const auto tool = tools.make("pwd; printf '%s|' \"$@\"");
  const std::vector<std::string> args = {"-f", "ntfs", "\\\\.\\E:", " 5-128-1 "};
  const auto preview = run_tool_preview(tool, args, 1 << 20, kLong);
  ASSERT_TRUE(preview);
  EXPECT_EQ(text(*preview), std::filesystem::canonical(tool.path.parent_path()).string() +
                                "\n-f|ntfs|\\\\.\\E:| 5-128-1 |");
}

TEST(ToolRunPreview, GrandchildEndsWithTheTool) {
  ToolScripts tools;
  const auto pid_file = tools.path("grandchild");
  // The script backgrounds a sleep and writes its number to the file; once the run fails on
  // time-out with no data, that grandchild must end too, so the whole tree is stopped, not only
  // the tool.
  const auto tool = tools.make("sleep 300 & echo $! > \"$1\"; sleep 300");
  const auto preview = run_tool_preview(tool, std::vector<std::string>{pid_file.string()}, 100, 500ms);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().display(), "t produced no preview data");
  EXPECT_TRUE(kavel_test::wait_process_ended(read_pid(pid_file), 10s));
}

TEST(ToolRunPreview, StartFailure) {
  // The path does not exist, so the run fails at start, and the message joins the tool's name with
  // the OS error text.
  const LocatedTool tool{"/nonexistent/icat", "icat"};
  const auto preview = run_tool_preview(tool, {}, 10, kLong);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().display(),
            "failed to start icat: The system cannot find the file specified. (os error 2)");
}

// ---- checked -----------------------------------------------------------------------------

TEST(ToolRunChecked, SuccessIgnoresStandardError) {
  ToolScripts tools;
  // A zero exit succeeds although standard error is not empty; stderr is still captured,
  // untrimmed.
  const auto tool = tools.make("printf data; echo warning >&2; exit 0");
  const auto output = run_tool_checked(tool, {}, kLong);
  ASSERT_TRUE(output) << output.error().display();
  EXPECT_EQ(output->status, std::optional<std::uint32_t>(0));
  EXPECT_EQ(text(output->stdout), "data");
  EXPECT_EQ(text(output->stderr), "warning\n");
}

TEST(ToolRunChecked, NonZeroExitGivesTheTrimmedStandardError) {
  ToolScripts tools;
  // The failure message trims the leading spaces and the trailing newline of stderr and shows the
  // exit code as Some(2).
  const auto tool = tools.make("printf '  bad inode\\n' >&2; exit 2", "icat");
  const auto output = run_tool_checked(tool, {}, kLong);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().display(), "icat failed (code Some(2)): bad inode");

  // run_tool_output hands back the same run whatever its code.
  const auto raw = run_tool_output(tool, {}, kLong);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, std::optional<std::uint32_t>(2));
  EXPECT_EQ(text(raw->stderr), "  bad inode\n");
}

TEST(ToolRunChecked, ToolEndedBySignalFails) {
  ToolScripts tools;
  // The shell sends itself SIGKILL, so there is no exit code: the status reads None, and the
  // stderr written before the kill still makes up the message.
  const auto tool = tools.make("echo partial; echo dying >&2; kill -9 $$");
  const auto output = run_tool_checked(tool, {}, kLong);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().display(), "t failed (code None): dying");
}

TEST(ToolRunChecked, InvalidUtf8InStandardErrorIsReplaced) {
  ToolScripts tools;
  // Byte 0377 is not valid UTF-8, so the message carries the replacement character U+FFFD, encoded
  // as EF BF BD, in its place.
  const auto tool = tools.make("printf 'bad \\377 byte\\n' >&2; exit 255");
  const auto output = run_tool_checked(tool, {}, kLong);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().display(), "t failed (code Some(255)): bad \xEF\xBF\xBD byte");
}

TEST(ToolRunChecked, TimeOutEndsTheTreeAndReturnsAtOnce) {
  ToolScripts tools;
  const auto pid_file = tools.path("pids");
  // The script writes its own number and the background sleep's on one line; after the 500 ms
  // time-out both must end, and the tool's number must no longer be tracked.
  const auto tool = tools.make("sleep 300 & echo $$ $! > \"$1\"; sleep 300");
  const auto output = run_tool_checked(tool, std::vector<std::string>{pid_file.string()}, 500ms);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().display(), "t timed out");
  std::ifstream in(pid_file);
  std::uint32_t tool_pid = 0;
  std::uint32_t grandchild = 0;
  in >> tool_pid >> grandchild;
  ASSERT_NE(tool_pid, 0u);
  // Checked right after the call returns, so the run must drop its registry entry before
  // returning.
  EXPECT_EQ(system::tracked_count(tool_pid), 0u);
  EXPECT_TRUE(kavel_test::wait_process_ended(tool_pid, 10s));
  EXPECT_TRUE(kavel_test::wait_process_ended(grandchild, 10s));
}

TEST(ToolRunChecked, BothPipesAreDrainedTogether) {
  ToolScripts tools;
  // A megabyte on standard error before anything on standard output: a reader of only one pipe
  // would leave the tool blocked.
  const auto tool = tools.make("head -c 1000000 /dev/zero >&2; head -c 3000000 /dev/zero; exit 1");
  // run_tool_output is used because the exit code is 1, which the checked run would turn into an
  // error; all 3000000 stdout bytes are kept while stderr is cut to kStderrKept.
  const auto output = run_tool_output(tool, {}, kLong);
  ASSERT_TRUE(output) << output.error().display();
  EXPECT_EQ(output->stdout.size(), 3'000'000u);
  EXPECT_EQ(output->stderr.size(), kStderrKept);  // only the last 64 KiB are kept
}

TEST(ToolRunChecked, FailureMessageKeepsTheEndOfStandardError) {
  ToolScripts tools;
  // 200000 x's and then END on stderr: the message keeps only the last kStderrKept bytes, so END
  // survives, preceded by kStderrKept - 3 x's.
  const auto tool = tools.make("head -c 200000 /dev/zero | tr '\\0' x >&2; printf END >&2; exit 1");
  const auto output = run_tool_checked(tool, {}, kLong);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().display(), "t failed (code Some(1)): " + std::string(kStderrKept - 3, 'x') + "END");
}

TEST(ToolRunChecked, StartFailure) {
  ToolScripts tools;
  const auto path = tools.path("plain");
  // The file holds plain text and is not made executable here, so starting it fails, and the
  // message names the tool rather than the file.
  kavel_test::write_file(path, "not a program");
  const auto output = run_tool_checked(LocatedTool{path, "icat"}, {}, kLong);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().display(), "failed to start icat: Access is denied. (os error 5)");
}

// ---- the registry during runs --------------------------------------------------------------

TEST(ToolRunRegistry, HoldsTheNumberOnlyWhileTheRunLasts) {
  ToolScripts tools;
  const auto pid_file = tools.path("pid");
  const auto release = tools.path("release");
  // The tool records its number and then loops until the release file exists, so the test can
  // inspect the registry while the run is surely still going.
  const auto tool = tools.make("echo $$ > \"$1\"; while [ ! -e \"$2\" ]; do sleep 0.02; done; echo done");
  for (const bool checked : {true, false}) {
    // Both files are removed before each round so that the number or release file left by the
    // checked round cannot satisfy the preview round.
    std::filesystem::remove(pid_file);
    std::filesystem::remove(release);
    std::thread run([&] {
      const std::vector<std::string> args = {pid_file.string(), release.string()};
      if (checked) {
        EXPECT_TRUE(run_tool_checked(tool, args, kLong));
      } else {
        EXPECT_TRUE(run_tool_preview(tool, args, 1000, kLong));
      }
    });
    const auto pid = read_pid(pid_file);
    // The tool may write its number before the starting thread has recorded it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (system::tracked_count(pid) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(system::tracked_count(pid), 1u);
    kavel_test::write_file(release, "");
    run.join();
    // After join the call has returned, so the entry must already be gone, not merely going.
    EXPECT_EQ(system::tracked_count(pid), 0u);
  }
}

TEST(ToolRunRegistry, PreviewTimeOutForgetsTheNumber) {
  ToolScripts tools;
  const auto pid_file = tools.path("pid");
  const auto tool = tools.make("echo $$ > \"$1\"; printf x; sleep 300");
  // The single x never reaches the cap of 10, so the preview ends by time-out and still succeeds;
  // afterwards the number must be untracked and the process already ended, checked once without
  // waiting.
  const auto preview = run_tool_preview(tool, std::vector<std::string>{pid_file.string()}, 10, 300ms);
  ASSERT_TRUE(preview);
  const auto pid = read_pid(pid_file);
  EXPECT_EQ(system::tracked_count(pid), 0u);
  EXPECT_TRUE(kavel_test::process_ended(pid));
}

// ---- concurrency -------------------------------------------------------------------------

TEST(ToolRunConcurrency, SixteenRunsAtOnceAllFinish) {
  // Each tool lists the descriptors it holds: a pipe of a concurrent run leaking into it would
  // show there (and would hold that run until this tool ends).
  const LocatedTool sh{"/bin/sh", "sh"};
  // sh -c sleeps 0.2 s so that the sixteen runs overlap, then lists its descriptors, which must
  // equal the listing of a child holding no other run's pipes.
  const std::vector<std::string> args = {"-c", std::string("sleep 0.2; ") + kavel_test::kListDescriptorsCommand};
  const auto expected = kavel_test::expected_descriptor_listing();
  std::vector<std::thread> runs;
  // Counted only when a thread reaches its end; a failing ASSERT_TRUE returns from the lambda
  // early, so a failed run leaves good below 16.
  std::atomic<int> good{0};
  for (int i = 0; i < 16; ++i) {
    runs.emplace_back([&, i] {
      // Even threads use the checked run and odd ones the preview run, so both kinds start
      // children at the same time.
      if (i % 2 == 0) {
        const auto output = run_tool_checked(sh, args, 30s);
        ASSERT_TRUE(output) << output.error().display();
        EXPECT_EQ(text(output->stdout), expected);
      } else {
        const auto preview = run_tool_preview(sh, args, 1 << 16, 30s);
        ASSERT_TRUE(preview) << preview.error().display();
        EXPECT_EQ(text(*preview), expected);
      }
      ++good;
    });
  }
  for (auto& run : runs) run.join();
  EXPECT_EQ(good.load(), 16);
}

// ---- file-writing variants ------------------------------------------------------------------

TEST(ToolRunToFile, WritesExactlyWhatTheMemoryRunsReturn) {
  ToolScripts tools;
  const auto tool = tools.make("seq 1 100000");
  // Caps of 1 and 12345 cut the output of seq, while 2^40 exceeds it, so the file variant must
  // match the memory variant both when cut and when whole, including the byte count it returns.
  for (const std::uint64_t cap : {std::uint64_t{1}, std::uint64_t{12345}, std::uint64_t{1} << 40}) {
    const auto memory = run_tool_preview(tool, {}, cap, kLong);
    ASSERT_TRUE(memory);
    auto sink = std::make_shared<MemorySink>();
    const auto written = run_tool_preview_to_file(tool, {}, cap, kLong, sink);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, memory->size());
    EXPECT_EQ(sink->data, text(*memory));
  }
  const auto memory = run_tool_checked(tool, {}, kLong);
  ASSERT_TRUE(memory);
  auto sink = std::make_shared<MemorySink>();
  const auto written = run_tool_checked_to_file(tool, {}, kLong, sink);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->stdout_length, memory->stdout.size());
  EXPECT_EQ(sink->data, text(memory->stdout));
  EXPECT_EQ(written->status, std::optional<std::uint32_t>(0));
}

TEST(ToolRunToFile, ToolFailuresKeepTheirTexts) {
  ToolScripts tools;
  auto sink = std::make_shared<MemorySink>();
  // The stdout written before the failing exit stays in the sink, and the error text is trimmed as
  // in the in-memory checked run.
  const auto failing = tools.make("printf partial; printf ' bad inode ' >&2; exit 2", "icat");
  const auto checked = run_tool_checked_to_file(failing, {}, kLong, sink);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(), "icat failed (code Some(2)): bad inode");
  EXPECT_EQ(sink->data, "partial");  // written stays written

  const auto silent = tools.make("exit 0", "icat2");
  const auto preview = run_tool_preview_to_file(silent, {}, 100, kLong, sink);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().display(), "icat2 produced no preview data");

  const auto slow = tools.make("printf 0123456789; sleep 300", "slow");
  auto slow_sink = std::make_shared<MemorySink>();
  // The checked file variant treats the time-out as an error, while the preview file variant below
  // returns the 10 bytes it wrote.
  const auto timed = run_tool_checked_to_file(slow, {}, 300ms, slow_sink);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().display(), "slow timed out");
  auto preview_sink = std::make_shared<MemorySink>();
  const auto partial = run_tool_preview_to_file(slow, {}, 100, 300ms, preview_sink);
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, 10u);
  EXPECT_EQ(preview_sink->data, "0123456789");
}

TEST(ToolRunToFile, RefusedWriteEndsTheToolAndIsReported) {
  ToolScripts tools;
  const auto endless = tools.make("exec yes");
  // yes does not stop on its own, so only the refused write can end the run; both variants must
  // report the sink's own error, with the OsError kept as the cause.
  auto full = std::make_shared<FullSink>(20000);
  const auto checked = run_tool_checked_to_file(endless, {}, kLong, full);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(), "There is not enough space on the disk. (os error 112)");
  EXPECT_TRUE(std::holds_alternative<platform::OsError>(checked.error().cause));
  EXPECT_LE(full->taken, 20000u);

  auto full_preview = std::make_shared<FullSink>(20000);
  const auto preview = run_tool_preview_to_file(endless, {}, 1 << 30, kLong, full_preview);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().display(), "There is not enough space on the disk. (os error 112)");
}

// A write the destination never answers holds neither run past its time-out: both answer
// "timed out" within a second or so of it, and the stuck write is left to itself.
TEST(ToolRunToFile, StuckWriteDoesNotHoldTheTimeOut) {
  ToolScripts tools;
  // Two writes at least: the second is held.
  const auto tool = tools.make("printf first; sleep 1; printf second; exec sleep 300", "icat");
  for (const bool preview : {false, true}) {
    auto sink = std::make_shared<StalledSink>();
    // The run goes on its own thread because a held write would otherwise block the test thread
    // itself.
    auto run = std::async(std::launch::async, [&] {
      const auto start = std::chrono::steady_clock::now();
      std::string error = "no error";
      if (preview) {
        if (auto r = run_tool_preview_to_file(tool, {}, 1 << 20, 3s, sink); !r) error = r.error().display();
      } else {
        if (auto r = run_tool_checked_to_file(tool, {}, 3s, sink); !r) error = r.error().display();
      }
      return std::make_pair(error, std::chrono::steady_clock::now() - start);
    });
    // Gone before the run's future, whose end waits for the run.
    const std::shared_ptr<void> release(nullptr, [&](void*) { sink->release(); });
    ASSERT_TRUE(sink->wait_held(30s)) << preview;
    // Bounded: on failure the held write is released so that the run, and the test, end.
    if (run.wait_for(30s) != std::future_status::ready) {
      sink->release();
      ADD_FAILURE() << "the run waited for the stuck write (preview " << preview << ")";
      run.wait();
      continue;
    }
    const auto [error, took] = run.get();
    EXPECT_EQ(error, "icat timed out") << preview;
    // The 3 s time-out plus 5 s of slack; a run that waited for the held write could not finish
    // before release and would have failed the 30 s wait above instead.
    EXPECT_LT(took, 3s + 5s) << preview;
  }
}

}  // namespace
}  // namespace kavel_lib::service
