#include "ipc/destination_staging.h"

#include <fmt/format.h>

#include <random>

#include "ipc/request_checks.h"
#include "ipc/server.h"
#include "logging/logging.h"

namespace kavel_lib::ipc {

namespace {

// Names tried for the working file before giving up.
constexpr int kTemporaryNameAttempts = 16;

// A new file with an unused name in the destination's folder.
std::expected<WorkingFile, platform::OsError> create_temporary_beside(const std::filesystem::path& destination,
                                                                      std::string_view prefix) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  auto folder = platform::OpenedFolder::open(destination.parent_path());
  if (!folder) return std::unexpected(folder.error());
  std::optional<platform::OsError> last;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::filesystem::path name = fmt::format("{}{:016x}.part", prefix, random());
    auto file = folder->create_new(name);
    if (file) return WorkingFile{std::move(*folder), std::move(name), std::move(*file), std::nullopt, nullptr};
    if (file.error().code() != platform::win::ERROR_FILE_EXISTS) return std::unexpected(file.error());
    last = file.error();
  }
  return std::unexpected(*last);
}

// Removes the working file (as the client) and forgets it.
void remove_working(WorkingFile& working, const std::optional<platform::FileIdentity>& client) {
  const platform::ScopedActingIdentity acting(client);
  (void)working.folder.remove(working.name);
  working.partial.reset();
}

std::string aborted_text() {
  return io_error_to_string(platform::OsError::from_code(platform::win::ERROR_OPERATION_ABORTED));
}

}  // namespace

StagedDestination::StagedDestination(std::filesystem::path destination, std::string_view request,
                                     platform::DestinationFile existing, std::shared_ptr<WorkingFile> working,
                                     WritingToken token)
    : destination_(std::move(destination)),
      request_(request),
      existing_(std::move(existing)),
      working_(std::move(working)),
      token_(std::move(token)),
      client_(platform::current_acting_identity()),
      client_mask_(platform::current_creation_mask()) {}

std::expected<StagedDestination, std::string> StagedDestination::begin(const std::filesystem::path& destination,
                                                                       std::string_view prefix,
                                                                       std::string_view request, WritingToken token) {
  // An existing destination is checked now, before anything is written; a missing one is made
  // only once there is something to put in it.
  auto opened = platform::DestinationFile::open_existing(destination);
  if (!opened && opened.error().code() != platform::win::ERROR_FILE_NOT_FOUND) {
    return std::unexpected(io_error_to_string(opened.error()));
  }
  platform::DestinationFile existing = opened ? std::move(*opened) : platform::DestinationFile();
  // The working file is registered from its creation until it is renamed or removed, so that a
  // stop of the service removes it rather than leave it behind; a stop that has begun already
  // refuses the request.
  // Where the request ends here, the staging made so far still closes the existing destination
  // off this thread.
  auto partial = system::PartialFile::reserve();
  if (!partial) {
    StagedDestination unused(destination, request, std::move(existing), nullptr, token);
    return std::unexpected(aborted_text());
  }
  auto created = create_temporary_beside(destination, prefix);
  if (!created) {
    StagedDestination unused(destination, request, std::move(existing), nullptr, token);
    return std::unexpected(io_error_to_string(created.error()));
  }
  auto working = std::make_shared<WorkingFile>(std::move(*created));
  working->partial = std::move(partial);
  working->token = token;
  StagedDestination staged(destination, request, std::move(existing), working, std::move(token));
  if (!working->partial->track(working->folder, working->name,
                               (destination.parent_path() / working->name).string())) {
    (void)staged.fail("");
    return std::unexpected(aborted_text());
  }
  return staged;
}

StagedDestination::~StagedDestination() {
  if (working_) (void)fail("");
  // The existing destination's close is a request to its file system too (a FUSE flush): it is
  // closed on a thread of its own, which holds the request's place, so that no reply waits for it.
  if (!existing_.is_open()) return;
  try {
    std::thread([file = std::move(existing_), token = token_]() mutable { (void)file.close(); }).detach();
  } catch (const std::system_error&) {
    // No thread: closed here.
  }
}

void StagedDestination::log_stuck(std::string_view step) const {
  logging::warn(kServerLogTarget,
                "{} into {}: its file system did not answer the {} in time; the request was answered "
                "without it, and the thread doing it goes on alone",
                request_, destination_.string(), step);
}

std::string StagedDestination::fail(std::string message) {
  if (!working_) return message;
  const auto removed = off_the_reply_path(
      [working = std::move(working_), client = client_]() mutable {
        remove_working(*working, client);
        return std::string();
      },
      kWorkingRemovalBound);
  working_.reset();
  if (!removed) log_stuck("removal of the working file");
  return message;
}

std::optional<std::string> StagedDestination::finish(std::chrono::seconds copy_bound,
                                                     std::optional<std::string_view> empty_text,
                                                     std::string timed_out_text) {
  if (!working_) return aborted_text();
  const bool replacing = existing_.is_open();
  auto done = off_the_reply_path(
      [working = std::move(working_), existing = std::move(existing_), client = client_, mask = client_mask_,
       name = destination_.filename(), empty = std::optional<std::string>(empty_text)]() mutable {
        const platform::ScopedActingIdentity acting(client);
        const platform::ScopedCreationMask creation(mask);
        const auto failed = [&](std::string text) {
          remove_working(*working, client);
          return text;
        };
        if (empty) {
          const auto length = working->file.length();
          if (!length || *length == 0) return failed(*empty);
        }
        if (existing.is_open()) {
          if (auto replaced = existing.replace_content_from(working->file); !replaced) {
            return failed(io_error_to_string(replaced.error()));
          }
          if (auto closed = existing.close(); !closed) return failed(io_error_to_string(closed.error()));
          return failed(std::string());
        }
        // The working file becomes the destination: a new file's mode, every byte stored (a
        // failed close is a failed write), then its name, only while nothing else has it.
        if (auto moded = working->file.give_new_file_mode(); !moded) return failed(io_error_to_string(moded.error()));
        if (auto closed = working->file.close(); !closed) return failed(io_error_to_string(closed.error()));
        if (auto renamed = working->folder.rename_new(working->name, name); !renamed) {
          return failed(io_error_to_string(renamed.error()));
        }
        working->partial.reset();
        return std::string();
      },
      replacing ? copy_bound : kRenameBound);
  working_.reset();
  if (!done) {
    log_stuck(replacing ? "copy into the destination" : "rename into the destination");
    return timed_out_text;
  }
  if (done->empty()) return std::nullopt;
  return done;
}

}  // namespace kavel_lib::ipc
