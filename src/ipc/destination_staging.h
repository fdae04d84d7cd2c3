// A client's destination written through a working file beside it: what the writing requests
// (icat_to_file and the exports) share.
//
// An existing destination is opened (as the client, never through a link, a regular file only)
// and checked before anything is written; the request's bytes go into a new working file in the
// destination's folder that only the client can read, registered from its creation so that a
// stop of the service removes it (system/partial_files). Only a complete write takes the
// destination's place: an existing destination gets the working file's content in place, once
// the space for all of it is held there (it keeps its inode and mode); a new one is the working
// file itself, given a new file's mode and renamed to the destination's name through the folder
// it was made in, only while nothing has that name: a file made there meanwhile is left as it is
// and the request fails with "The file exists". A failed or empty write removes the working file
// and leaves the destination as it was (or absent).
//
// Once the write is done, the request never waits without bound on the destination's file
// system (a user's FUSE mount may stop answering): the copy or rename, the closes and the
// removal run on threads of their own, and the reply waits for them within a bound; work still
// stuck then is left to its thread and logged. Everything that holds one of the request's files
// holds its WritingToken too (writing_requests.h), so the user's place is given back only when
// the last of them ends.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "ipc/writing_requests.h"
#include "platform/acting_identity.h"
#include "platform/file_ops.h"
#include "service/one_shot_channel.h"
#include "system/partial_files.h"

namespace kavel_lib::ipc {

// How long the reply waits for the working file's removal after a failed write.
inline constexpr std::chrono::seconds kWorkingRemovalBound{3};
// How long the reply waits for a new destination's rename (with the working file's close).
inline constexpr std::chrono::seconds kRenameBound{10};

// A working file, the folder that holds it (through which it is renamed or removed), its
// registration for the stop and the request's place. The writer, the request and its clean-up
// share it: whichever lets it go last closes it, and that is never the request's own thread (a
// close asks the file system too).
struct WorkingFile {
  platform::OpenedFolder folder;
  std::filesystem::path name;
  platform::DestinationFile file;
  std::optional<system::PartialFile> partial;
  WritingToken token;
};

// Runs `work` on a thread of its own, which keeps what it needs, and waits for its outcome at
// most `bound`: nothing when it did not come by then (the thread goes on alone). The work is
// handed to the thread only once the thread exists, so that it is never lost with a thread that
// could not be started: then it runs here, on the request's own thread, and only this request
// waits for it (a working file is still removed rather than left behind).
template <class Work>
std::optional<std::string> off_the_reply_path(Work&& work, std::chrono::seconds bound) {
  using Job = std::decay_t<Work>;
  auto job = std::make_unique<Job>(std::forward<Work>(work));
  auto [handing, taking] = service::one_shot_channel<std::unique_ptr<Job>>();
  auto [sender, receiver] = service::one_shot_channel<std::string>();
  try {
    std::thread([sender = std::move(sender), taking = std::move(taking)]() mutable {
      // Handed over (or the request gone) right after this thread's start.
      std::optional<std::unique_ptr<Job>> mine;
      if (taking.receive_for(std::chrono::hours(1), mine) != service::Received::Value) return;
      sender.send((**mine)());
    }).detach();
  } catch (const std::system_error&) {
    return (*job)();
  }
  handing.send(std::move(job));
  std::optional<std::string> outcome;
  if (receiver.receive_for(bound, outcome) != service::Received::Value) return std::nullopt;
  return outcome;
}

// One request's staged destination, from the checks before the write to the replacement after.
// Made and used on the request's thread while it acts as the client.
class StagedDestination {
 public:
  // Opens and checks an existing destination, and creates and registers the working file
  // ("<prefix><16 hex digits>.part") beside the destination. `request` names the request in the
  // log. Gives the error text of the reply otherwise (nothing is left behind).
  static std::expected<StagedDestination, std::string> begin(const std::filesystem::path& destination,
                                                             std::string_view prefix, std::string_view request,
                                                             WritingToken token);

  StagedDestination(StagedDestination&&) noexcept = default;
  StagedDestination& operator=(StagedDestination&&) = delete;
  StagedDestination(const StagedDestination&) = delete;
  StagedDestination& operator=(const StagedDestination&) = delete;
  ~StagedDestination();

  // The working file, shared (for a writer that may outlive the request).
  [[nodiscard]] const std::shared_ptr<WorkingFile>& working() const { return working_; }

  // After a failed write: removes the working file on a thread of its own (waited for within
  // kWorkingRemovalBound, else logged) and gives `message` back.
  std::string fail(std::string message);

  // After a complete write: puts the working file's content in the destination's place, on a
  // thread of its own. With `empty_text`, a working file of no bytes (or whose length cannot be
  // read) is a failure with that text. An existing destination's copy is waited for within
  // `copy_bound`, a new one's rename within kRenameBound. Gives nothing on success, the failure's
  // text, or `timed_out_text` when the bound passed (logged; the thread goes on alone).
  std::optional<std::string> finish(std::chrono::seconds copy_bound, std::optional<std::string_view> empty_text,
                                    std::string timed_out_text);

 private:
  StagedDestination(std::filesystem::path destination, std::string_view request, platform::DestinationFile existing,
                    std::shared_ptr<WorkingFile> working, WritingToken token);
  void log_stuck(std::string_view step) const;

  std::filesystem::path destination_;
  std::string request_;
  platform::DestinationFile existing_;  // not open: the destination is new
  std::shared_ptr<WorkingFile> working_;
  WritingToken token_;
  std::optional<platform::FileIdentity> client_;
  std::optional<std::uint32_t> client_mask_;
};

}  // namespace kavel_lib::ipc
