// Inside the backend: questions to the loop driver, each asked on a helper thread of its own and
// waited for at most a second.
//
// The loop driver answers some questions by asking the file its loop device reads (what it is,
// LOOP_GET_STATUS64 does so through the file's file system), and the open and last close of a
// loop device take the driver's lock, which another question may hold. A file on a user's FUSE
// mount is answered for by that user's daemon, which may never answer; sysfs names such a file
// by its path inside the mount, and once the mount is detached that path may name any file
// outside it. So no request, start or stop asks the driver itself: the question (open, ask,
// close) runs on a helper thread, and the asker takes the answer only when it came within the
// bound. A helper that never comes back is left where it is, detached: nothing waits for it,
// the stop and the process exit included, and it holds what it uses itself.
//
// One question may be out per loop device, known by its number and the disk sequence number the
// kernel gives each attachment (sysfs diskseq, 0 where the kernel has none): an asker who finds
// one out waits for that one's answer, within that question's own second, so that a device
// whose question never came back is refused at once from then on, and is asked again only once
// that question has come back. At most kMaxQuestionsPerUser questions are out for one asking user and
// kMaxQuestions service-wide; an asker past either waits, within the second, for one to end.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/posix/loop_device.h"

namespace kavel_lib::platform::posix {

inline constexpr std::size_t kMaxQuestionsPerUser = 8;
inline constexpr std::size_t kMaxQuestions = 64;

// The loop device a question is about: its number and the kernel's sequence number of what is
// attached to it.
struct LoopQuestionKey {
  dev_t device = 0;
  std::uint64_t diskseq = 0;
  friend auto operator<=>(const LoopQuestionKey&, const LoopQuestionKey&) = default;
};

// The key of the loop device with this number now.
LoopQuestionKey loop_question_key(dev_t device);

// Asks `question` on a helper thread, charged to `asker` (the user whose request asks; the
// service's own user for what the service asks for itself), and gives its answer when that came
// within the bound; nothing when it did not, when the helper could not be started, or when the
// question itself answered nothing. `question` owns everything it uses, the loop device's
// descriptor included, and closes that before it returns.
std::optional<LoopStatus> ask_loop_driver(const LoopQuestionKey& key, uid_t asker,
                                          std::move_only_function<std::optional<LoopStatus>()> question);

// The user a question asked now is charged to: the client this thread acts for
// (acting_identity.h), else the service's own user.
uid_t loop_question_asker();

}  // namespace kavel_lib::platform::posix
