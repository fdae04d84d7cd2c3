#include "platform/posix/loop_driver_questions.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/acting_identity.h"

namespace kavel_lib::platform::posix {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAnswerBound = std::chrono::seconds(1);

// One question out: its answer once the helper has it.
struct Question {
  std::mutex mutex;
  std::condition_variable answered_cv;
  bool answered = false;
  std::optional<LoopStatus> status;
  Clock::time_point deadline;
};

// Every question out, by device, and what each asker has out.
struct Board {
  std::mutex mutex;
  std::condition_variable ended_cv;  // a question came back: a place is free
  std::map<LoopQuestionKey, std::shared_ptr<Question>> out;
  std::map<uid_t, std::size_t> per_user;
  std::size_t total = 0;
};

// Never destroyed: a helper that comes back during or after the process's exit still finds it.
Board& board() {
  static auto* const instance = new Board;
  return *instance;
}

// Takes the question off the board (the lock held) and frees its asker's place.
void take_off(Board& b, const LoopQuestionKey& key, const std::shared_ptr<Question>& question, uid_t asker) {
  if (const auto it = b.out.find(key); it != b.out.end() && it->second == question) b.out.erase(it);
  --b.total;
  if (const auto it = b.per_user.find(asker); it != b.per_user.end() && --it->second == 0) b.per_user.erase(it);
  b.ended_cv.notify_all();
}

}  // namespace

LoopQuestionKey loop_question_key(dev_t device) {
  LoopQuestionKey key{device, 0};
  if (const auto text = read_sysfs_attribute(block_sysfs_folder(device) + "/diskseq")) {
    if (const auto sequence = parse_decimal_number(*text)) key.diskseq = *sequence;
  }
  return key;
}

uid_t loop_question_asker() {
  if (const auto identity = current_acting_identity()) return static_cast<uid_t>(identity->uid);
  return ::geteuid();
}

std::optional<LoopStatus> ask_loop_driver(const LoopQuestionKey& key, uid_t asker,
                                          std::move_only_function<std::optional<LoopStatus>()> question) {
  Board& b = board();
  const auto deadline = Clock::now() + kAnswerBound;
  std::shared_ptr<Question> pending;
  {
    std::unique_lock lock(b.mutex);
    for (;;) {
      if (const auto it = b.out.find(key); it != b.out.end()) {
        pending = it->second;  // the question out for this device answers this asker too
        break;
      }
      const auto user = b.per_user.find(asker);
      const std::size_t mine = user == b.per_user.end() ? 0 : user->second;
      if (b.total < kMaxQuestions && mine < kMaxQuestionsPerUser) break;
      if (b.ended_cv.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
    if (!pending) {
      pending = std::make_shared<Question>();
      pending->deadline = deadline;
      b.out.emplace(key, pending);
      ++b.total;
      ++b.per_user[asker];
      try {
        // The helper holds the question's state and the question itself (with its descriptor);
        // the board lives for good. Nothing it touches goes away while it may still run.
        std::thread([key, asker, pending, work = std::move(question)]() mutable {
          auto status = work();
          work = nullptr;
          {
            const std::lock_guard board_lock(board().mutex);
            take_off(board(), key, pending, asker);
          }
          {
            const std::lock_guard answer_lock(pending->mutex);
            pending->status = status;
            pending->answered = true;
          }
          pending->answered_cv.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        take_off(b, key, pending, asker);
        return std::nullopt;
      }
    }
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->answered_cv.wait_until(lock, pending->deadline, [&] { return pending->answered; })) {
    return std::nullopt;
  }
  return pending->status;
}

}  // namespace kavel_lib::platform::posix
